#include "platform/env.h"

#include <stdlib.h>
#include <windows.h>

#include "platform/win32/wide.h"

namespace kiv::platform {

// The process environment is UTF-16. Values come back as UTF-8, with a lone
// surrogate as its WTF-8 bytes so that the UTF-8 check above refuses it.
std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::to_utf8(value);
    }
    value.resize(n);  // n counts the closing NUL when the buffer was too small
  }
}

// The C runtime keeps a copy of the environment of its own (TZ is read from
// it), so both are set: the runtime's first, then the system's, which the
// runtime would otherwise drop for an empty value.
void set_env(const std::string& name, const std::string& value) {
  const std::wstring wide_name = win32::to_wide(name);
  const std::wstring wide_value = win32::to_wide(value);
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return vars;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Names of the hidden per-drive entries begin with '=' ("=C:=C:\dir").
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      vars.emplace_back(win32::to_utf8(text), std::string());
    } else {
      vars.emplace_back(win32::to_utf8(text.substr(0, eq)), win32::to_utf8(text.substr(eq + 1)));
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return vars;
}

}  // namespace kiv::platform
