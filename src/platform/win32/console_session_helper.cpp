// Runs a program on a console of its own whose screen a test can read, for
// the tests of what the murl program shows a person at a console. There is
// no console in CI, and a console that AllocConsole makes there has no
// window to draw in; a pseudo console draws into a pipe instead.
//
//   console_session_helper DIR PAGE PROGRAM [ARG...]
//
// PROGRAM runs with the console as its standard input, output and error,
// after the console's input and output code pages were set to PAGE. What
// DIR\typed holds (UTF-8), when it exists, is typed on the console's
// keyboard. When PROGRAM has ended, DIR\screen holds what the console drew
// (UTF-8 with the console's own VT sequences), and DIR\after the console's
// state then: "pages OUTPUT INPUT" and "mode BEFORE AFTER" (the output
// mode, in hexadecimal, before PROGRAM started and after it ended). The
// exit code is PROGRAM's; 90 when it could not be started, 91 when it did
// not end within 30 s (it is then killed), 92 when no console could be had.

#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006  // the pseudo console's calls
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/win32/launch_plan.h"

namespace {

constexpr DWORD kEndWaitMs = 30000;
constexpr const wchar_t* kInside = L"--inside";

std::wstring file_in(const std::wstring& dir, const wchar_t* name) { return dir + L"\\" + name; }

std::string read_whole(const std::wstring& path) {
  std::string data;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return data;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  ::CloseHandle(file);
  return data;
}

void write_all(HANDLE handle, const std::string& data) {
  DWORD written = 0;
  for (std::size_t at = 0; at < data.size(); at += written) {
    if (!::WriteFile(handle, data.data() + at, static_cast<DWORD>(data.size() - at), &written,
                     nullptr)) {
      return;
    }
  }
}

// Runs `line` with the given standard handles and waits for its end; the
// file `started` is made once it runs.
int run_and_wait(std::wstring line, HANDLE input, HANDLE output, const std::wstring& started) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return 90;
  }
  ::CloseHandle(process.hThread);
  HANDLE mark = ::CreateFileW(started.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
  if (::WaitForSingleObject(process.hProcess, kEndWaitMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    return 91;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// On the console: set the pages, run PROGRAM on it, report what it left.
int inside(int argc, wchar_t** argv) {
  const std::wstring dir = argv[2];
  const UINT page = static_cast<UINT>(std::wcstoul(argv[3], nullptr, 10));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE output =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  DWORD mode_before = 0;
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(output, &mode_before) || !::SetConsoleOutputCP(page) ||
      !::SetConsoleCP(page)) {
    return 92;
  }
  std::wstring line = L"\"" + std::wstring(argv[4]) + L"\"";
  for (int i = 5; i < argc; ++i) line += L" " + kiv::platform::win32::quote_argument(argv[i]);
  const int code = run_and_wait(line, input, output, file_in(dir, L"started"));
  DWORD mode_after = 0;
  (void)::GetConsoleMode(output, &mode_after);
  char report[128];
  std::snprintf(report, sizeof report, "pages %u %u\nmode %lx %lx\n", ::GetConsoleOutputCP(),
                ::GetConsoleCP(), mode_before, mode_after);
  HANDLE after = ::CreateFileW(file_in(dir, L"after").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (after != INVALID_HANDLE_VALUE) {
    write_all(after, report);
    ::CloseHandle(after);
  }
  return code;
}

// Outside: make the pseudo console, run this helper on it, draw its screen
// into DIR\screen.
int outside(int argc, wchar_t** argv) {
  const std::wstring dir = argv[1];
  HANDLE keyboard_read = nullptr, keyboard = nullptr, screen_read = nullptr, screen_write = nullptr;
  if (!::CreatePipe(&keyboard_read, &keyboard, nullptr, 0) ||
      !::CreatePipe(&screen_read, &screen_write, nullptr, 0)) {
    return 92;
  }
  HPCON console = nullptr;
  if (FAILED(::CreatePseudoConsole(COORD{160, 50}, keyboard_read, screen_write, 0, &console))) {
    return 92;
  }
  HANDLE screen = ::CreateFileW(file_in(dir, L"screen").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The drawer reads until the console is closed and the pipe holds nothing
  // more. It cannot wait for the pipe's end: under Wine a process that the
  // console starts on demand (the desktop) may keep a copy of its writing end.
  std::atomic<bool> closed{false};
  std::thread drawer([&] {
    char buffer[4096];
    for (;;) {
      const bool last_look = closed.load();
      DWORD available = 0;
      if (!::PeekNamedPipe(screen_read, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        if (last_look) break;
        ::Sleep(10);
        continue;
      }
      DWORD n = 0;
      if (!::ReadFile(screen_read, buffer, std::min<DWORD>(available, sizeof buffer), &n,
                      nullptr)) {
        break;
      }
      write_all(screen, std::string(buffer, n));
    }
  });

  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + kInside;
  for (int i = 1; i < argc; ++i) line += L" " + kiv::platform::win32::quote_argument(argv[i]);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributes(size, '\0');
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  PROCESS_INFORMATION process{};
  int code = 90;
  if (::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) &&
      ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                  console, sizeof console, nullptr, nullptr) &&
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &process)) {
    ::CloseHandle(process.hThread);
    // Typed once PROGRAM runs on the console, as a person would.
    const std::wstring started = file_in(dir, L"started");
    for (int waited = 0;
         waited < 15000 && ::GetFileAttributesW(started.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 10) {
      if (::WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
    }
    write_all(keyboard, read_whole(file_in(dir, L"typed")));
    if (::WaitForSingleObject(process.hProcess, kEndWaitMs + 5000) == WAIT_OBJECT_0) {
      DWORD exit_code = 0;
      ::GetExitCodeProcess(process.hProcess, &exit_code);
      code = static_cast<int>(exit_code);
    } else {
      ::TerminateProcess(process.hProcess, 1);
      code = 91;
    }
    ::CloseHandle(process.hProcess);
  }
  ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  ::ClosePseudoConsole(console);
  ::CloseHandle(screen_write);
  closed.store(true);
  drawer.join();
  ::CloseHandle(screen);
  return code;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 64;
  if (argc >= 5 && std::wstring(argv[1]) == kInside) return inside(argc, argv);
  if (argc < 4) return 64;
  return outside(argc, argv);
}
