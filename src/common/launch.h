#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "platform/trust.h"
#include "platform/user_dirs.h"

namespace kiv {

/// File name of the listener program in the toolkit's install directory.
inline const std::string kListenerProgramName = platform::executable_file_name("murl");

/// The installed listener program named by the host application's plug-in
/// record, when the record names an install directory and a program that
/// can be started exists there under the program's name, and nobody else
/// could have written it (why_program_distrusted). Reads the environment and
/// the record afresh on every call; every failure gives none. Profile
/// variables that are empty or not absolute count as unset.
std::optional<std::filesystem::path> find_listener_exe();

/// Where the host application's plug-in record would be: below the user's
/// profile directory (USERPROFILE, else the system's stand-in), or none
/// when no profile directory is set.
std::optional<std::filesystem::path> plugin_record_path();

/// The listener program that the plug-in record at `record_path` names
/// (whether or not anything is there), or none when the record names no
/// installation of this toolkit. Errors: why the record is not one that
/// names a program (unreadable, too large, not UTF-8, not JSON, an install
/// path that is not absolute), a phrase after the record's path.
Result<std::optional<std::filesystem::path>, std::string> listener_exe_named_by(
    const std::filesystem::path& record_path);

/// Where a program that someone else could have written went wrong: the
/// program itself or a directory above it, what is wrong and what mends it.
struct ProgramDistrust {
  std::filesystem::path where;
  platform::Distrust distrust;
};

/// Why the program `exe` may not be started: the program, or a directory
/// above it (on its way as written and on its canonical way), belongs to
/// someone but this user and the system, or others may write it (a
/// system-owned directory whose sticky bit keeps others from replacing what
/// they do not own counts as safe). None when nobody else could have
/// written it.
std::optional<ProgramDistrust> program_distrust(const std::filesystem::path& exe);

/// program_distrust as one text: the path, the fault and the mend.
std::optional<std::string> why_program_distrusted(const std::filesystem::path& exe);

/// The "installPath" text of the first "kiv@rostra" installation in a parsed
/// plug-in record, or none when any member is missing or of another type.
std::optional<std::string> plugin_install_path(const nlohmann::json& document);

/// Whether two paths name the same executable: equal component by component,
/// or equal in canonical form (false when either cannot be resolved).
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);

/// The installed listener program when it is not the running program, else
/// none (also when the running program's path cannot be told).
std::optional<std::filesystem::path> respawn_target_exe();

/// What a listener keeps of its last look for a successor, so that a pass
/// reads the plug-in record only when it changed. The record's path comes
/// from the profile variables once per run (nothing changes them while a
/// listener runs); an answer is reused while the record and the program it
/// names keep their stamps, and only when both were older than the look by
/// more than a file time's step, so that a change within the same step is
/// never missed.
struct ListenerExeLookup {
  bool record_known = false;
  std::optional<std::filesystem::path> record;
  std::optional<platform::FileStamp> record_stamp;
  std::optional<std::filesystem::path> exe;
  std::optional<platform::FileStamp> exe_stamp;
  std::optional<std::filesystem::path> answer;
  bool settled = false;
  /// Why the named program is not started though it could be
  /// (why_program_distrusted), or none.
  std::optional<std::string> refusal;
  /// The refusal that the listener last said, so that it says each once.
  std::optional<std::string> refusal_told;
};

/// respawn_target_exe, remembering what it found in `lookup`.
std::optional<std::filesystem::path> respawn_target_exe(ListenerExeLookup& lookup);

/// One environment variable for a child: name and value.
using EnvPair = std::pair<std::string, std::string>;

/// Runs `exe` with `args` and waits for it to end. A non-empty `env` is the
/// child's whole environment; an empty one hands on this process's
/// environment. The child shares only standard input, output and error.
/// Gives the child's exit code (128 + n when signal n ended it on POSIX; on
/// Windows -1 for the still-active code 259 and the code as a signed 32-bit
/// value otherwise) or a text saying why it could not be started.
Result<int, std::string> run_child_and_wait(const std::filesystem::path& exe,
                                            const std::vector<std::string>& args,
                                            const std::vector<EnvPair>& env);

}  // namespace kiv
