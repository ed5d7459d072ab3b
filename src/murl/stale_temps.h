// stale_temps: temporary files that crashed writers of the perch left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace kiv {

// A writer that dies between writing a temporary file and renaming it over
// the real one leaves the temporary behind under a name of its own, which no
// later writer reuses. The listener clears its own at start-up.

/// How old a temporary file must be to count as left behind: no writer takes
/// this long between its write and its rename.
inline constexpr std::chrono::minutes kStaleTempAge{1};

/// Whether `name` is a temporary file of the pulse file named `pulse_name`
/// ("<pulse_name>.<pid>.<number>.tmp", or the older "<pulse_name>.tmp").
bool is_pulse_temp_name(std::string_view name, std::string_view pulse_name);

/// Whether `name` is a temporary file of the record named `info_name`
/// (".<info_name>.<pid>-<n>-<number>.tmp").
bool is_info_temp_name(std::string_view name, std::string_view info_name);

/// Deletes the temporary files of the pulse file `pulse_file` (in its
/// directory) and of the record `info_file` and the status file beside it
/// (in the perch) whose last change is older than kStaleTempAge. Returns how
/// many went; failures are ignored.
int remove_stale_temporaries(const std::filesystem::path& pulse_file,
                             const std::filesystem::path& info_file);

}  // namespace kiv
