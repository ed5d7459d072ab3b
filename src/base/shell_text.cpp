/*
 * Turns text into one quoted shell word: it's becomes 'it'\''s', empty text becomes ''.
 */
#include "base/shell_text.h"

namespace kiv {

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace kiv
