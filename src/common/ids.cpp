/*
 * Checks an id rule by rule and words the first one that fails; is_valid_murl_id runs the same
 * check and drops the wording, so the two cannot disagree.
 */
#include "common/ids.h"

#include <fmt/format.h>

#include "common/text.h"

namespace kiv {

std::string murl_id_problem(std::string_view id) {
  if (id.empty()) return "the id is empty";
  if (id == "." || id == "..") return "the id may not be \".\" or \"..\"";
  if (id.size() > kMaxMurlIdBytes) {
    return fmt::format("the id is {} bytes long; at most {} fit in a file name", id.size(),
                       kMaxMurlIdBytes);
  }
  if (!is_valid_utf8(id)) return "the id is not valid UTF-8";
  for (const char c : id) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return "the id may not contain \"/\" or \"\\\"";
    if (u < 0x20 || u == 0x7F) return "the id may not contain control characters";
  }
  return {};
}

bool is_valid_murl_id(std::string_view id) { return murl_id_problem(id).empty(); }

}  // namespace kiv
