#include "platform/std_input.h"

#include <windows.h>

#include "platform/win32/errors.h"
#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

// Ctrl-Z ends what a person types at a console, as the C runtime takes it.
constexpr wchar_t kEndOfInput = 0x1A;

// A console hands over its keystrokes as UTF-16 whatever its input code
// page (ReadFile would give them in that page, which cannot hold every
// character). Enter gives "\r\n", which is taken as "\n".
Result<std::string, std::error_code> read_console_to_end(HANDLE console) {
  std::wstring typed;
  wchar_t buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadConsoleW(console, buffer, static_cast<DWORD>(std::size(buffer)), &n, nullptr)) {
      return Err(win32::last_error_code());
    }
    if (n == 0) break;
    const std::wstring_view piece(buffer, n);
    const std::size_t end = piece.find(kEndOfInput);
    typed.append(piece.substr(0, end));
    if (end != std::wstring_view::npos) break;
  }
  std::wstring text;
  text.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (typed[i] == L'\r' && i + 1 < typed.size() && typed[i + 1] == L'\n') continue;
    text.push_back(typed[i]);
  }
  return win32::to_utf8(text);
}

}  // namespace

// Read through the system handle: no text mode, so no "\r\n" is turned into
// "\n". A pipe whose writer has closed reports ERROR_BROKEN_PIPE: its end.
Result<std::string, std::error_code> read_standard_input() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::string();
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) return read_console_to_end(input);
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return data;
      return Err(win32::error_code_of(err));
    }
    if (n == 0) return data;
    data.append(buffer, n);
  }
}

}  // namespace kiv::platform
