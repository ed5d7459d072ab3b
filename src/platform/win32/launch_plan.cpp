#include "platform/win32/launch_plan.h"

#include <cstdint>

#include "platform/win32/wide.h"

namespace kiv::platform::win32 {
namespace {

constexpr DWORD kStillActive = 259;

}  // namespace

bool usable_handle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

LaunchPlan plan_launch(const std::array<HANDLE, 3>& std_handles, const std::filesystem::path& exe,
                       const std::vector<std::string>& args,
                       const std::optional<std::vector<EnvVar>>& env) {
  LaunchPlan plan;
  for (std::size_t i = 0; i < std_handles.size(); ++i) {
    if (!usable_handle(std_handles[i])) continue;
    plan.std_handles[i] = std_handles[i];
    plan.inherited.push_back(std_handles[i]);
  }
  plan.use_handle_list = !plan.inherited.empty();
  plan.startup_size = plan.use_handle_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  plan.startup_flags = STARTF_USESTDHANDLES;
  plan.creation_flags = CREATE_BREAKAWAY_FROM_JOB;
  if (plan.use_handle_list) plan.creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (env) {
    plan.environment = environment_block(*env);
    plan.creation_flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  plan.command_line = command_line(exe, args);
  return plan;
}

DWORD retry_flags(DWORD flags) { return flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB); }

std::wstring quote_argument(std::wstring_view argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quotation mark are doubled, or the last
  // would escape it.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// The program's own name is read back up to the next quotation mark, with
// no escapes; a path cannot hold a quotation mark.
std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + exe.native() + L"\"";
  for (const std::string& arg : args) {
    line.push_back(L' ');
    line += quote_argument(to_wide(arg));
  }
  return line;
}

std::wstring environment_block(const std::vector<EnvVar>& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += to_wide(name);
    block.push_back(L'=');
    block += to_wide(value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  // An empty list would otherwise be one NUL; the block always ends in two.
  if (env.empty()) block.push_back(L'\0');
  return block;
}

int exit_code_value(DWORD code) {
  if (code == kStillActive) return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace kiv::platform::win32
