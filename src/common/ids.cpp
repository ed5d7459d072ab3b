/*
 * Decides whether a text may serve as an id, and says why not. The checks return a reason, with
 * the empty text meaning that nothing is wrong. One looks at the form of a single path component,
 * one at what Windows accepts as a file name; is_valid_murl_id joins these two without touching
 * the disk. murl_id_problem puts a look at the existing perches between them, so that an exact
 * match is accepted before portability is asked about.
 */
#include "common/ids.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "common/murlery.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {

constexpr std::string_view kNotInFileNames = "<>:\"|?*";

// Folds A to Z only and ignores the locale, so bytes of multi-byte UTF-8 characters pass unchanged
// and letters such as "É" and "é" stay different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Windows takes the part of a name before its first dot, without trailing
// blanks, for the device name; the numbered ones also end in a superscript
// one, two or three.
bool is_device_name(std::string_view id) {
  // Without a dot, find gives npos and substr takes the whole id. "aux .txt" gives "aux ", then
  // "aux" once the blank is gone.
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* name : {"con", "prn", "aux", "nul"}) {
    if (equal_ignoring_ascii_case(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equal_ignoring_ascii_case(head, "com") && !equal_ignoring_ascii_case(head, "lpt")) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  // One byte must be a digit from 1 to 9, so "com0" and "com10" are ordinary names. The
  // superscripts take two bytes each in UTF-8 and are compared whole.
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Both fields can be set at once where the file system keeps "Alice" beside "alice", so a caller
// has to test `exact` first.
struct PerchMatch {
  bool exact = false;
  std::optional<std::string> case_twin;
};

// Reads the murlery's entries without creating it: an id compares against
// the names as the file system keeps them, so that a system that ignores
// case does not pass "Alice" off as the perch "alice".
PerchMatch match_existing_perches(std::string_view id) {
  PerchMatch match;
  const auto entries = platform::list_directory(murlery_path());
  // A directory that cannot be listed counts as having no perches; the id is then judged by its
  // form alone.
  if (!entries) return match;
  for (const platform::DirectoryEntry& entry : *entries) {
    const std::string name = platform::path_to_utf8(entry.name);
    if (name == id) {
      match.exact = true;
    } else if (!match.case_twin && equal_ignoring_ascii_case(name, id)) {
      match.case_twin = name;
    }
  }
  return match;
}

}  // namespace

std::string murl_id_component_problem(std::string_view id) {
  if (id.empty()) return "the id is empty";
  if (id == "." || id == "..") return "the id may not be \".\" or \"..\"";
  if (id.size() > kMaxMurlIdBytes) {
    return fmt::format("the id is {} bytes long; at most {} fit in a file name", id.size(),
                       kMaxMurlIdBytes);
  }
  if (!is_valid_utf8(id)) return "the id is not valid UTF-8";
  for (const char c : id) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the comparison with 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return "the id may not contain \"/\" or \"\\\"";
    if (u < 0x20 || u == 0x7F) return "the id may not contain control characters";
  }
  return {};
}

std::string murl_id_portability_problem(std::string_view id) {
  if (const auto at = id.find_first_of(kNotInFileNames); at != std::string_view::npos) {
    return fmt::format("the id may not contain '{}': none of {} can be in a file name on Windows",
                       id[at], kNotInFileNames);
  }
  if (!id.empty() && (id.back() == '.' || id.back() == ' ')) {
    return "the id may not end with a dot or a space: Windows drops them from file names";
  }
  if (is_device_name(id)) {
    return fmt::format(
        "\"{}\" is a device name on Windows (CON, PRN, AUX, NUL, COM1-COM9 and "
        "LPT1-LPT9 are, in any case and with any extension)",
        id.substr(0, id.find('.')));
  }
  return {};
}

bool is_valid_murl_id(std::string_view id) {
  return murl_id_component_problem(id).empty() && murl_id_portability_problem(id).empty();
}

std::string murl_id_problem(std::string_view id) {
  // The form comes first and has no exception: an id that fails here is refused even if a perch
  // has that name.
  if (std::string problem = murl_id_component_problem(id); !problem.empty()) return problem;
  const PerchMatch match = match_existing_perches(id);
  if (match.exact) return {};
  if (match.case_twin) {
    return fmt::format(
        "the id differs only in letter case from the existing perch '{}', which a file system "
        "that ignores case takes for the same one; use '{}'",
        *match.case_twin, *match.case_twin);
  }
  return murl_id_portability_problem(id);
}

}  // namespace kiv
