#include "platform/interrupt.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/interrupt_hook.h"

namespace kiv::platform {
namespace {

constexpr int kSlots = 64;

// Flags live in a fixed table rather than in the listeners, so the handler
// never touches memory that a finished listener has given back.
std::array<std::atomic<bool>, kSlots> g_flags{};
std::array<std::atomic<bool>, kSlots> g_taken{};
// The wake handle of each slot, as its holder took it; written with the
// table locked.
std::array<std::intptr_t, kSlots> g_wake{};

std::mutex g_install_mutex;  // guards the field below; never taken by the handler
int g_holders = 0;

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free flags");
static_assert(kSlots <= 64, "a mask of raised slots has a bit for each");

constexpr auto kReleaseLook = std::chrono::milliseconds(10);

}  // namespace

namespace interrupt_hook {

std::uint64_t raise_taken_flags() {
  std::uint64_t raised = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (g_taken[i].load()) {
      g_flags[i].store(true);
      wake(i);
      raised |= std::uint64_t{1} << i;
    }
  }
  return raised;
}

bool released_within(std::uint64_t raised, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool still_taken = false;
    for (int i = 0; i < kSlots; ++i) {
      if ((raised >> i & 1) != 0 && g_taken[i].load()) still_taken = true;
    }
    if (!still_taken) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kReleaseLook);
  }
}

bool any_taken() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  return g_holders > 0;
}

}  // namespace interrupt_hook

std::optional<InterruptSlot> InterruptSlot::acquire() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_taken[i].load()) {
      // Quieted before the slot is taken: an interrupt that comes once it
      // is taken must still wake its holder's wait.
      g_wake[i] = interrupt_hook::quiet_wake_handle(i);
      g_flags[i].store(false);
      if (!g_taken[i].compare_exchange_strong(expected, true)) continue;
      if (g_holders == 0 && !interrupt_hook::install()) {
        g_taken[i].store(false);
        return std::nullopt;
      }
      ++g_holders;
      return InterruptSlot(i);
    }
  }
  return std::nullopt;
}

InterruptSlot::InterruptSlot(InterruptSlot&& other) noexcept : index_(other.index_) {
  other.index_ = -1;
}

InterruptSlot& InterruptSlot::operator=(InterruptSlot&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    other.index_ = -1;
  }
  return *this;
}

InterruptSlot::~InterruptSlot() { release(); }

void InterruptSlot::release() {
  if (index_ < 0) return;
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_taken[index_].store(false);
  if (--g_holders == 0) interrupt_hook::remove();
  index_ = -1;
}

bool InterruptSlot::interrupted() const { return g_flags[index_].load(); }

std::atomic<bool>& InterruptSlot::flag() const { return g_flags[index_]; }

// Written before the slot was handed out, and only by the next acquire of
// the same slot after this one is given back.
WaitHandle InterruptSlot::wait_handle() const { return g_wake[index_]; }

}  // namespace kiv::platform
