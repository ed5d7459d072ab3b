#include "platform/interrupt.h"

#include <windows.h>

#include <array>
#include <mutex>
#include <thread>

namespace kiv::platform {
namespace {

constexpr int kSlots = 64;

// Flags live in a fixed table rather than in the listeners, so the handler
// never touches memory that a finished listener has given back. The console
// runs the handler on a thread of its own.
std::array<std::atomic<bool>, kSlots> g_flags{};
std::array<std::atomic<bool>, kSlots> g_taken{};

std::mutex g_install_mutex;  // guards the fields below; never taken by the handler
int g_holders = 0;
std::atomic<bool> g_termination_too{false};

BOOL WINAPI on_console_event(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool termination =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !(termination && g_termination_too.load())) return FALSE;
  for (int i = 0; i < kSlots; ++i) {
    if (g_taken[i].load()) g_flags[i].store(true);
  }
  return TRUE;
}

}  // namespace

std::optional<InterruptSlot> InterruptSlot::acquire() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_taken[i].load()) {
      g_flags[i].store(false);
      if (!g_taken[i].compare_exchange_strong(expected, true)) continue;
      if (g_holders == 0 && !::SetConsoleCtrlHandler(on_console_event, TRUE)) {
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
  if (--g_holders == 0) (void)::SetConsoleCtrlHandler(on_console_event, FALSE);
  index_ = -1;
}

bool InterruptSlot::interrupted() const { return g_flags[index_].load(); }

std::atomic<bool>& InterruptSlot::flag() const { return g_flags[index_]; }

void also_interrupt_on_termination() { g_termination_too.store(true); }

// GenerateConsoleCtrlEvent would reach every process on the console (and
// fails where there is none), so the hook is run as the console runs it: on
// a new thread. With no listener holding a slot, Ctrl-C ends the process,
// as the console's default handler does.
void raise_interrupt() {
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    installed = g_holders > 0;
  }
  if (!installed) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  std::thread console_thread([] { (void)on_console_event(CTRL_C_EVENT); });
  console_thread.join();
}

}  // namespace kiv::platform
