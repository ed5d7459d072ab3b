#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"

namespace kiv::testing {

/// Takes every file descriptor that this process may still open (its soft
/// limit first set to 1024 through set_descriptor_limit, so that this is
/// quick) until destroyed, which gives them back and restores the limit: meanwhile every open of a
/// file or a socket in the process fails as at a real descriptor limit. Where the platform has no
/// such limit (Windows) it takes nothing, and held() is false.
class DescriptorHoard {
 public:
  DescriptorHoard();
  ~DescriptorHoard();
  DescriptorHoard(const DescriptorHoard&) = delete;
  DescriptorHoard& operator=(const DescriptorHoard&) = delete;
  /// Whether the process has no descriptor left.
  bool held() const { return held_; }

 private:
  std::vector<int> taken_;
  std::optional<std::uint64_t> soft_limit_;  // to restore
  bool held_ = false;
};

// Test fixtures whose form differs by platform by nature, named once here.

/// Whether the tests run on a POSIX system. Tests of what only POSIX has
/// (permission bits, FIFOs, signals, /proc, a shell) skip elsewhere and say
/// why.
extern const bool kIsPosix;

/// A process id that never names a running process: above the largest
/// pid_max of Linux; on Windows, which ignores the two low bits of an id, a
/// large multiple of 4.
extern const std::uint32_t kNeverRunningPid;

/// Text that is not valid where the platform hands text over (environment
/// values, file names): the byte 0xFF on POSIX; on Windows, whose
/// environment is UTF-16, an unpaired surrogate, in the WTF-8 form in which
/// the system reads it.
extern const std::string_view kNotValidText;

/// The file name `ascii_stem` followed by not valid text: the byte 0xFF on
/// POSIX, an unpaired surrogate on Windows, whose names are UTF-16.
std::filesystem::path name_not_valid_text(std::string_view ascii_stem);

/// Removes a variable of this process. Not safe to call while other threads
/// read the environment.
void unset_env(const std::string& name);

/// What separates the directories of PATH (":" on POSIX, ";" on Windows).
extern const std::string_view kPathListSeparator;

/// TZ values for the zones of the time tests: IANA names (on Windows read
/// through the zone rules that the build carries).
struct ZoneNames {
  const char* los_angeles;
  const char* phoenix;
  const char* utc;
  const char* berlin;
  const char* kolkata;
};
extern const ZoneNames kZones;

/// The executable file that process `pid` runs, or none.
std::optional<std::filesystem::path> executable_of(std::uint32_t pid);

/// The environment of another process of this user as "name=value" entries,
/// or none where the platform does not show it (Windows keeps it inside the
/// process).
std::optional<std::vector<std::string>> environment_of(std::uint32_t pid);

/// Freezes a process, or lets a frozen one go on, as SIGSTOP and SIGCONT do
/// (an error where the platform has no such signals).
std::error_code freeze_process(std::uint32_t pid);
std::error_code thaw_process(std::uint32_t pid);

/// Whether the tests run with the rights that let a user read every file and
/// signal every process (root on POSIX), which hide the permission cases.
/// False on Windows, where those cases are not tested.
bool has_superuser_rights();

/// Lets every user of the machine write the directory `path` (POSIX: the
/// group and other write bits; Windows: an access entry for Everyone).
std::error_code let_everyone_write(const std::filesystem::path& path);

/// Makes `path` belong to a user other than this process's (POSIX, as
/// root: nobody); an error where that cannot be done.
std::error_code give_to_another_user(const std::filesystem::path& path);

/// Makes a symbolic link at `link` that leads to `target` (a file or a
/// directory); std::errc::not_supported where none can be made (Wine, which
/// reports success but makes none, or Windows without the right to make one).
std::error_code make_symlink(const std::filesystem::path& target,
                             const std::filesystem::path& link);

/// Starts `program` with `args` as a process that this user may not open
/// (its access list grants nobody anything), as a process that runs
/// elevated or as another user looks to this one, and lets go of it. Its
/// process id; an error where no such process can be made (POSIX, where a
/// process of this user can always be signalled).
Result<std::uint32_t, std::error_code> start_unopenable_process(
    const std::filesystem::path& program, const std::vector<std::string>& args);

/// Makes a FIFO at `path` (an error where the platform has none).
std::error_code make_fifo(const std::filesystem::path& path);

/// The memory this process holds resident now, and the most it has held at
/// once since it started, in bytes.
struct ResidentMemory {
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
};

/// None where the platform does not tell.
std::optional<ResidentMemory> resident_memory();

/// Sets how many file descriptors this process, and the children it starts
/// from now on, may hold (within the hard limit); returns the earlier
/// limit, or none where the platform has no such limit (Windows) or it
/// cannot be set.
std::optional<std::uint64_t> set_descriptor_limit(std::uint64_t limit);

/// The processor time that process `pid` has used so far, in seconds; none
/// where the platform does not tell (Windows here).
std::optional<double> process_cpu_seconds(std::uint32_t pid);

/// The name of the local user that tests create to act as another user of
/// the machine.
inline constexpr const char* kOtherTestUser = "kivpeer";

/// `options` changed so that the child runs as a local user other than this
/// process's (kOtherTestUser, created when missing), who cannot read this
/// user's owner-only files; its output files are still opened by this user.
/// None, with the reason in `why_not`, where no such user can be had: not
/// root, no useradd or setpriv, or Windows, where tests run as one user.
std::optional<platform::ChildOptions> as_other_local_user(platform::ChildOptions options,
                                                          std::string& why_not);

}  // namespace kiv::testing
