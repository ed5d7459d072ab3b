#include "platform/interrupt.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/interrupt_hook.h"

namespace kiv::platform {
namespace {

// Read when the handler is installed, with the slot table locked.
std::atomic<bool> g_termination_too{false};
struct SavedAction {
  int signal;
  struct sigaction action;
};
// What the handler replaced; touched only with the slot table locked.
std::array<SavedAction, 3> g_saved{};
int g_saved_count = 0;

// One event descriptor per slot, never closed: the handler may write to it
// at any moment. Each holds the descriptor + 1, 0 for none yet.
constexpr int kWakeSlots = 64;
std::array<std::atomic<int>, kWakeSlots> g_wake_fds{};

void on_interrupt(int) {
  const int saved = errno;
  (void)interrupt_hook::raise_taken_flags();
  errno = saved;
}

}  // namespace

namespace interrupt_hook {

bool install() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_saved_count = 0;
  const int term_signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int count = g_termination_too.load() ? 3 : 1;
  for (int i = 0; i < count; ++i) {
    SavedAction& saved = g_saved[g_saved_count];
    saved.signal = term_signals[i];
    if (sigaction(saved.signal, &action, &saved.action) != 0) {
      // All or nothing: if the third signal fails, the first two get their old actions back.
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

std::intptr_t quiet_wake_handle(int index) {
  if (index < 0 || index >= kWakeSlots) return -1;
  int fd = g_wake_fds[index].load() - 1;
  if (fd < 0) {
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    g_wake_fds[index].store(fd + 1);
  }
  eventfd_t count = 0;
  (void)::eventfd_read(fd, &count);  // a wake left from the slot's last holder
  return fd;
}

void wake(int index) {
  if (index < 0 || index >= kWakeSlots) return;
  const int fd = g_wake_fds[index].load() - 1;
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void remove() {
  for (int i = 0; i < g_saved_count; ++i) {
    sigaction(g_saved[i].signal, &g_saved[i].action, nullptr);
  }
  g_saved_count = 0;
}

}  // namespace interrupt_hook

// Takes effect at the next install(); a handler already in place keeps its signals.
void also_interrupt_on_termination() { g_termination_too.store(true); }

void raise_interrupt() { ::raise(SIGINT); }

// The process goes on after the handler: the listener ends at its next pass.
void raise_termination() { ::raise(SIGTERM); }

}  // namespace kiv::platform
