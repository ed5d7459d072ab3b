#include "platform/interrupt.h"

#include <array>
#include <mutex>

#include "platform/interrupt_hook.h"

namespace kiv::platform {
namespace {

constexpr int kSlots = 64;

// Flags live in a fixed table rather than in the listeners, so the handler
// never touches memory that a finished listener has given back.
std::array<std::atomic<bool>, kSlots> g_flags{};
std::array<std::atomic<bool>, kSlots> g_taken{};

std::mutex g_install_mutex;  // guards the field below; never taken by the handler
int g_holders = 0;

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free flags");

}  // namespace

namespace interrupt_hook {

void raise_taken_flags() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_taken[i].load()) g_flags[i].store(true);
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

}  // namespace kiv::platform
