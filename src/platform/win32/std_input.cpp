#include "platform/std_input.h"

#include <windows.h>

#include "platform/win32/errors.h"

namespace kiv::platform {

// Read through the system handle: no text mode, so no "\r\n" is turned into
// "\n". A pipe whose writer has closed reports ERROR_BROKEN_PIPE: its end.
Result<std::string, std::error_code> read_standard_input() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::string();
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
