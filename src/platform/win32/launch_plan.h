#pragma once

// The launch of a child process, planned before anything is started: which
// standard handles it inherits, the start-up structure's size and flags, the
// creation flags, the command line and the environment block. Planning is
// pure, so every size and flag can be checked without starting anything.

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace kiv::platform::win32 {

/// Whether a standard handle can be handed on: neither null nor the
/// invalid-handle value.
bool usable_handle(HANDLE handle);

struct LaunchPlan {
  // Standard input, output and error; null where unusable.
  std::array<HANDLE, 3> std_handles{};
  // The usable ones in that order: the handle-list attribute, 8 bytes each.
  std::vector<HANDLE> inherited;
  bool use_handle_list = false;             // attribute list attached
  DWORD startup_size = 0;                   // 112 with the attribute list, else 104
  DWORD startup_flags = 0;                  // STARTF_USESTDHANDLES
  DWORD creation_flags = 0;                 // the first attempt's
  std::wstring command_line;                // NUL-terminated by std::wstring
  std::optional<std::wstring> environment;  // the whole block, with its closing NULs
};

/// The plan for starting `exe` with `args` and `env` (none: the parent's
/// environment), given the process's standard handles.
LaunchPlan plan_launch(const std::array<HANDLE, 3>& std_handles, const std::filesystem::path& exe,
                       const std::vector<std::string>& args,
                       const std::optional<std::vector<EnvVar>>& env);

/// The creation flags of the retry after access was denied: the same without
/// CREATE_BREAKAWAY_FROM_JOB, which a job that forbids break-away refuses.
DWORD retry_flags(DWORD flags);

/// One argument quoted for the command line by the rules that the C runtime
/// and CommandLineToArgvW read it back with: in quotation marks, a quotation
/// mark inside escaped with a backslash, backslashes before one doubled.
std::wstring quote_argument(std::wstring_view argument);

/// The command line: the quoted path, then each quoted argument after one
/// blank. Plain words come out as "exe" "poll" "abc" "--live".
std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

/// The environment block: name=value and a NUL for each pair in order, then
/// one more NUL.
std::wstring environment_block(const std::vector<EnvVar>& env);

/// The exit code as the system's callers see it: -1 for the still-active
/// code 259, else the code taken as a signed 32-bit value.
int exit_code_value(DWORD code);

}  // namespace kiv::platform::win32
