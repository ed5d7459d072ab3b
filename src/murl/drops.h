// drops: the project drop files that an agent leaves for its companion.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murl/poll.h"

namespace kiv {

// An agent leaves a note for its companion by dropping "<murl_id>-commune.md"
// or "<murl_id>-signoff.md" into the project's ".claude" directory. Each new
// drop is forwarded once to "<murl_id>-psyche"; a signoff also stops the
// listener.

inline constexpr std::string_view kCommuneKind = "commune";
inline constexpr std::string_view kSignoffKind = "signoff";

/// One drop file: its kind and its path as text (canonical when possible,
/// forward slashes, no verbatim prefix).
struct Drop {
  std::string kind;
  std::string path;
  /// Why the file does not count as a drop, or empty when it does. A project
  /// folder may be written by others, or come from a cloned repository: only
  /// a regular file or a directory of the user's own, whose canonical path
  /// lies in the drop directory, counts (a link to ~/.bashrc does not). The
  /// path of such a file is the one it was found at.
  std::string refused;
  bool operator==(const Drop&) const = default;
};

/// A drop file that a listener looks for: its kind and where it would be.
struct DropFile {
  std::string_view kind;
  std::filesystem::path path;
};

/// Where the drop files of `murl_id` would be under `drop_root`/.claude,
/// commune first.
std::vector<DropFile> drop_files_of(const std::filesystem::path& drop_root,
                                    std::string_view murl_id);

/// Those of `files` that exist, in order, each with why it does not count
/// when it does not (Drop::refused). A directory named like a drop file
/// counts.
std::vector<Drop> scan_drops(const std::vector<DropFile>& files);

/// The drop files of `murl_id` that exist under `drop_root`/.claude, commune
/// first.
std::vector<Drop> scan_drops(const std::filesystem::path& drop_root, std::string_view murl_id);

/// The drops not seen before, in order. `seen` forgets the paths that are no
/// longer dropped, so a file that went away and came back is new again, as
/// is one that turned from a refused file into one that counts, or back.
std::vector<Drop> take_new_drops(std::set<std::string>& seen, const std::vector<Drop>& drops);

/// The identity of the companion agent that drops are forwarded to.
std::string companion_id(std::string_view murl_id);

/// Main-cycle step 2: forwards each new drop to the companion; a signoff
/// then ends the run. A new drop that does not count is not forwarded and
/// ends nothing: a warn line says why, once each time it appears.
Step handle_drops(ListenerRun& run);

}  // namespace kiv
