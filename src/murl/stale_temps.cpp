/*
 * Deletes leftover temporary files, recognising them by name and age. remove_stale_temporaries()
 * has the parent directory of each given file scanned with a name test of its own, and
 * remove_old_entries() deletes a match only if it is a regular file at least kStaleTempAge old.
 * The name tests cut off a fixed prefix and suffix and accept only digit groups between them, so a
 * longer id that begins alike does not match.
 */
#include "murl/stale_temps.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "common/murlery.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `text` is digits, `separator`, digits, ... with exactly `groups` groups.
bool digit_groups(std::string_view text, char separator, int groups) {
  for (int group = 1; group < groups; ++group) {
    const auto end = text.find(separator);
    if (end == std::string_view::npos || !all_digits(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  // A surplus group fails here: "1.2.3" with two groups leaves "2.3", and the dot is no digit.
  return all_digits(text);
}

// What lies between `prefix` and the ".tmp" suffix of `name`, or none.
std::optional<std::string_view> middle_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
  // Prefix and suffix may share a dot: "a.json.tmp" has 10 characters, but "a.json." and ".tmp"
  // need 11. Without this check the length below would wrap around.
  if (name.size() < prefix.size() + kTempSuffix.size()) return std::nullopt;
  return name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
}

int remove_old_entries(const fs::path& dir, const std::function<bool(std::string_view)>& is_temp) {
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A directory that cannot be opened gives the end iterator, so the result is 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (!is_temp(name)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_ec);
    // A time stamp in the future gives a negative age, so that file stays.
    if (entry_ec || now - changed < kStaleTempAge) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace

bool is_pulse_temp_name(std::string_view name, std::string_view pulse_name) {
  // This form has no digit groups, so middle_of() would reject it; it is compared whole.
  if (name == std::string(pulse_name) + std::string(kTempSuffix)) return true;
  const auto middle = middle_of(name, std::string(pulse_name) + ".");
  return middle && digit_groups(*middle, '.', 2);
}

bool is_info_temp_name(std::string_view name, std::string_view info_name) {
  const auto middle = middle_of(name, "." + std::string(info_name) + ".");
  return middle && digit_groups(*middle, '-', 3);
}

int remove_stale_temporaries(const fs::path& pulse_file, const fs::path& info_file) {
  const std::string pulse_name = platform::path_to_utf8(pulse_file.filename());
  const std::string info_name = platform::path_to_utf8(info_file.filename());
  return remove_old_entries(
             pulse_file.parent_path(),
             [&](std::string_view name) { return is_pulse_temp_name(name, pulse_name); }) +
         remove_old_entries(info_file.parent_path(), [&](std::string_view name) {
           return is_info_temp_name(name, info_name) || is_info_temp_name(name, kStatusName);
         });
}

}  // namespace kiv
