#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kiv {

// The manual page and the shell completions are written from the command
// definitions themselves, the same ones that `murl --help` prints, so that
// the three cannot come to disagree.

/// The manual page murl(1), in roff: the program's description and
/// footer, then each visible command with its arguments, options and footer.
std::string man_page(const CLI::App& app, std::string_view version);

/// The completion script for `shell` ("bash", "zsh" or "fish"): the visible
/// commands, and each command's options; nullopt for another shell.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell);

/// The one name of `names` that `word` most likely meant: the nearest by
/// edits (a letter added, dropped, changed, or two swapped), when it is near
/// enough (one edit for a short word, up to a third of its letters for a
/// longer one) and no other name is as near; else the one name that begins
/// with `word`. Nullopt when nothing fits.
std::optional<std::string> close_match(std::string_view word,
                                       const std::vector<std::string>& names);

/// The shells completion_script knows.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

}  // namespace kiv
