#include "platform/interrupt.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/interrupt_hook.h"
#include "platform/win32/console_modes.h"

namespace kiv::platform {
namespace {

std::atomic<bool> g_termination_too{false};

// One event per slot (reset by hand), never closed: the handler may set it
// at any moment.
constexpr int kWakeSlots = 64;
std::array<std::atomic<HANDLE>, kWakeSlots> g_wake_events{};

// Windows ends the process as soon as the handler returns from a close,
// log-off or shutdown event, and at the latest 5 s after the event: the
// handler waits for the clean ending of the listeners it stopped within
// less than that. A listener's wait ends at its slot's wake event, and its
// ending (ready removed, registry row withdrawn, held messages spooled,
// TERMINATED printed) takes milliseconds.
constexpr auto kCleanEndingBound = std::chrono::milliseconds(4500);

// The console runs the handler on a thread of its own.
BOOL WINAPI on_console_event(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool termination =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !(termination && g_termination_too.load())) return FALSE;
  const std::uint64_t raised = interrupt_hook::raise_taken_flags();
  if (termination) {
    (void)interrupt_hook::released_within(raised, kCleanEndingBound);
    // No exit handler runs once the process is ended from outside.
    win32::restore_console_modes();
  }
  return TRUE;
}

}  // namespace

namespace interrupt_hook {

bool install() { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }

void remove() { (void)::SetConsoleCtrlHandler(on_console_event, FALSE); }

std::intptr_t quiet_wake_handle(int index) {
  if (index < 0 || index >= kWakeSlots) return -1;
  HANDLE event = g_wake_events[index].load();
  if (event == nullptr) {
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return -1;
    g_wake_events[index].store(event);
  }
  (void)::ResetEvent(event);
  return reinterpret_cast<std::intptr_t>(event);
}

void wake(int index) {
  if (index < 0 || index >= kWakeSlots) return;
  if (HANDLE event = g_wake_events[index].load()) (void)::SetEvent(event);
}

}  // namespace interrupt_hook

void also_interrupt_on_termination() { g_termination_too.store(true); }

// GenerateConsoleCtrlEvent would reach every process on the console (and
// fails where there is none), so the hook is run as the console runs it: on
// a new thread. With no listener holding a slot, Ctrl-C ends the process,
// as the console's default handler does.
void raise_interrupt() {
  if (!interrupt_hook::any_taken()) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  std::thread console_thread([] { (void)on_console_event(CTRL_C_EVENT); });
  console_thread.join();
}

// As the console closes: the handler on a new thread; unanswered, the
// default handler ends the process.
void raise_termination() {
  std::thread console_thread([] {
    if (!on_console_event(CTRL_CLOSE_EVENT)) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  });
  console_thread.join();
}

}  // namespace kiv::platform
