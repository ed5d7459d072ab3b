#include "platform/interrupt.h"

#include <windows.h>

#include <thread>

#include "platform/interrupt_hook.h"

namespace kiv::platform {
namespace {

std::atomic<bool> g_termination_too{false};

// The console runs the handler on a thread of its own.
BOOL WINAPI on_console_event(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool termination =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !(termination && g_termination_too.load())) return FALSE;
  interrupt_hook::raise_taken_flags();
  return TRUE;
}

}  // namespace

namespace interrupt_hook {

bool install() { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }

void remove() { (void)::SetConsoleCtrlHandler(on_console_event, FALSE); }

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

}  // namespace kiv::platform
