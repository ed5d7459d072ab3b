// Gives a program a console of its own and presses Ctrl-C on it, for the
// test of the listener's console hook. There is no console in CI, and on a
// real one the event would reach every process attached to it, the test
// runner included; here the console holds only this helper and its child.
//
//   console_interrupt_helper READY_FILE PROGRAM [ARG...]
//
// It leaves its console for a new one, starts PROGRAM with ARGs on it (with
// this helper's standard handles), waits for READY_FILE to exist, then
// raises Ctrl-C on the console every 200 ms until PROGRAM ends, at most
// 30 s. Its exit code is PROGRAM's; 90 when PROGRAM could not be started,
// 91 when it did not end in time (it is then killed).

#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <string>

#include "platform/win32/launch_plan.h"

namespace {

constexpr DWORD kReadyWaitMs = 30000;
constexpr DWORD kEndWaitMs = 30000;
constexpr DWORD kPressEveryMs = 200;

bool exists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 64;
  std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
  for (int i = 3; i < argc; ++i) line += L" " + kiv::platform::win32::quote_argument(argv[i]);

  HANDLE handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                       ::GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : handles) {
    if (kiv::platform::win32::usable_handle(h)) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  ::FreeConsole();
  if (!::AllocConsole()) return 92;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles[0];
  startup.hStdOutput = handles[1];
  startup.hStdError = handles[2];
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return 90;
  }
  ::CloseHandle(process.hThread);
  // Ctrl-C reaches this helper too: it lets the event pass by.
  ::SetConsoleCtrlHandler(nullptr, TRUE);

  for (DWORD waited = 0; !exists(argv[1]) && waited < kReadyWaitMs; waited += 20) {
    if (::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) break;
  }
  DWORD result = WAIT_TIMEOUT;
  for (DWORD waited = 0; result == WAIT_TIMEOUT && waited < kEndWaitMs; waited += kPressEveryMs) {
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    result = ::WaitForSingleObject(process.hProcess, kPressEveryMs);
  }
  if (result != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    return 91;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
