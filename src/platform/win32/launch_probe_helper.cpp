// A child process for the Windows launch tests: it reports how it was
// started, then ends with the code it is told.
//
//   launch_probe_helper   (all orders come from the environment)
//
//   LAUNCH_PROBE_OUT=FILE   the report goes to FILE, as UTF-8 lines:
//                             LINE <the command line as GetCommandLineW gives it>
//                             STD <u|-><u|-><u|->  standard input, output, error usable
//                             ENV <name=value>     every variable, in the block's order
//   LAUNCH_PROBE_EXIT=N     then exit with N, an unsigned 32-bit number (default 0)

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/win32/wide.h"

namespace {

using kiv::platform::win32::to_utf8;

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buffer, n);
}

char usable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE ? '-' : 'u';
}

std::string report() {
  std::string text = "LINE " + to_utf8(::GetCommandLineW()) + "\n";
  text += std::string("STD ") + usable(STD_INPUT_HANDLE) + usable(STD_OUTPUT_HANDLE) +
          usable(STD_ERROR_HANDLE) + "\n";
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';) {
    const std::wstring_view one(entry);
    text += "ENV " + to_utf8(one) + "\n";
    entry += one.size() + 1;
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return text;
}

}  // namespace

int main() {
  const std::wstring out = variable(L"LAUNCH_PROBE_OUT");
  if (!out.empty()) {
    const std::string text = report();
    HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok || written != text.size()) return 2;
  }
  const std::wstring code = variable(L"LAUNCH_PROBE_EXIT");
  ::ExitProcess(code.empty() ? 0 : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}
