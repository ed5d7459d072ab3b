#include "platform/interrupt.h"

#include <signal.h>

#include <array>
#include <mutex>

namespace kiv::platform {
namespace {

constexpr int kSlots = 64;

// Flags live in a fixed table rather than in the listeners, so the handler
// never touches memory that a finished listener has given back.
std::array<std::atomic<bool>, kSlots> g_flags{};
std::array<std::atomic<bool>, kSlots> g_taken{};

std::mutex g_install_mutex;  // guards the fields below; never taken by the handler
int g_holders = 0;
bool g_termination_too = false;
struct SavedAction {
  int signal;
  struct sigaction action;
};
std::array<SavedAction, 3> g_saved{};
int g_saved_count = 0;

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free flags");

void on_interrupt(int) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_taken[i].load()) g_flags[i].store(true);
  }
}

bool install_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_saved_count = 0;
  const int term_signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int count = g_termination_too ? 3 : 1;
  for (int i = 0; i < count; ++i) {
    SavedAction& saved = g_saved[g_saved_count];
    saved.signal = term_signals[i];
    if (sigaction(saved.signal, &action, &saved.action) != 0) {
      for (int j = 0; j < g_saved_count; ++j) {
        sigaction(g_saved[j].signal, &g_saved[j].action, nullptr);
      }
      g_saved_count = 0;
      return false;
    }
    ++g_saved_count;
  }
  return true;
}

void restore_handler() {
  for (int i = 0; i < g_saved_count; ++i) {
    sigaction(g_saved[i].signal, &g_saved[i].action, nullptr);
  }
  g_saved_count = 0;
}

}  // namespace

std::optional<InterruptSlot> InterruptSlot::acquire() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_taken[i].load()) {
      g_flags[i].store(false);
      if (!g_taken[i].compare_exchange_strong(expected, true)) continue;
      if (g_holders == 0 && !install_handler()) {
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
  if (--g_holders == 0) restore_handler();
  index_ = -1;
}

bool InterruptSlot::interrupted() const { return g_flags[index_].load(); }

std::atomic<bool>& InterruptSlot::flag() const { return g_flags[index_]; }

void also_interrupt_on_termination() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_termination_too = true;
}

void raise_interrupt() { ::raise(SIGINT); }

}  // namespace kiv::platform
