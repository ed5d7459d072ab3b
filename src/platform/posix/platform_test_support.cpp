/*
 * Gives tests direct access to system facilities: facts about processes from /proc, signals,
 * special files, a second local user and the descriptor limit. Failures come back as error codes
 * or empty optionals, so the calling test decides what they mean. Limits and environment changes
 * act on the whole test process, not just the calling thread.
 */
#include "platform/platform_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/path.h"

namespace kiv::testing {

const bool kIsPosix = true;
// One above the largest pid_max that Linux allows.
const std::uint32_t kNeverRunningPid = 4194304 + 1;
// The byte 0xff occurs nowhere in valid UTF-8.
const std::string_view kNotValidText = "\xff";
const std::string_view kPathListSeparator = ":";
const ZoneNames kZones = {"America/Los_Angeles", "America/Phoenix", "UTC", "Europe/Berlin",
                          "Asia/Kolkata"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  return std::string(ascii_stem) + std::string(kNotValidText);
}

namespace {

std::filesystem::path proc_entry(std::uint32_t pid, const char* name) {
  return std::filesystem::path("/proc") / platform::path_from_utf8(std::to_string(pid)) /
         platform::path_from_utf8(name);
}

// The pid must be that of one process: kill takes 0 to mean the caller's whole process group.
std::error_code send_signal(std::uint32_t pid, int signal) {
  if (::kill(static_cast<pid_t>(pid), signal) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

// Empty when the link cannot be read, as for a process that has ended or one the caller may not
// inspect.
std::optional<std::filesystem::path> executable_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_entry(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return target;
}

// Entries are split at NUL, so a value with line breaks stays whole. An empty list means the file
// opened but held nothing; no list means it could not be opened.
std::optional<std::vector<std::string>> environment_of(std::uint32_t pid) {
  std::ifstream in(proc_entry(pid, "environ"), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// SIGSTOP cannot be caught or ignored. Success means that the signal was sent; the target may stop
// a moment later.
std::error_code freeze_process(std::uint32_t pid) { return send_signal(pid, SIGSTOP); }
std::error_code thaw_process(std::uint32_t pid) { return send_signal(pid, SIGCONT); }

bool has_superuser_rights() { return ::geteuid() == 0; }

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// directory.
std::error_code make_symlink(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// Starts nothing and reports not_supported whatever the arguments.
Result<std::uint32_t, std::error_code> start_unopenable_process(const std::filesystem::path&,
                                                                const std::vector<std::string>&) {
  return Err(std::make_error_code(std::errc::not_supported));
}

std::error_code make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return {errno, std::generic_category()};
  return {};
}

namespace {

constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The ids are copied out because a later lookup may overwrite the entry that getpwnam returns. A
// failed lookup looks the same as a missing user.
std::optional<std::pair<uid_t, gid_t>> user_ids(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return std::nullopt;
  return std::make_pair(entry->pw_uid, entry->pw_gid);
}

}  // namespace

// Tests that run at the same time may both find the user missing; the one
// whose useradd loses the race finds it made by the other.
std::optional<platform::ChildOptions> as_other_local_user(platform::ChildOptions options,
                                                          std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "creating a second local user and running as it needs root";
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::exists(kSetpriv, ec) || !std::filesystem::exists(kUseradd, ec)) {
    why_not = "useradd or setpriv is missing";
    return std::nullopt;
  }
  auto ids = user_ids(kOtherTestUser);
  if (!ids) {
    platform::ChildOptions add;
    add.program = kUseradd;
    add.args = {"--system", "--no-create-home",  "--home-dir",  "/nonexistent",
                "--shell",  "/usr/sbin/nologin", kOtherTestUser};
    if (auto child = platform::ChildProcess::start(add)) {
      (void)child->wait_for(std::chrono::seconds(30));
    }
    // The second lookup decides, not the outcome of useradd.
    ids = user_ids(kOtherTestUser);
  }
  // A user with id 0 is refused, since the child would then keep root's rights.
  if (!ids || ids->first == 0) {
    why_not = std::string("the local user ") + kOtherTestUser + " could not be created";
    return std::nullopt;
  }
  // For ids 999 and 998 the child runs as "setpriv --reuid=999 --regid=998 --clear-groups PROGRAM
  // ARGS". Clearing the groups drops root's supplementary ones. The list must be complete before
  // options.program is overwritten below.
  std::vector<std::string> args = {"--reuid=" + std::to_string(ids->first),
                                   "--regid=" + std::to_string(ids->second), "--clear-groups",
                                   options.program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.program = kSetpriv;
  options.args = std::move(args);
  return options;
}

// The kernel's own counts, VmRSS and VmHWM of /proc/self/status, in KiB.
std::optional<ResidentMemory> resident_memory() {
  std::ifstream in("/proc/self/status");
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> peak;
  std::string name;
  std::uint64_t kib = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    // Lines whose second field is no number are skipped. "VmRSS: 2048 kB" gives 2048, stored as
    // 2097152 bytes.
    if (!(fields >> name >> kib)) continue;
    if (name == "VmRSS:") current = kib * 1024;
    if (name == "VmHWM:") peak = kib * 1024;
  }
  if (!current || !peak) return std::nullopt;
  return ResidentMemory{*current, *peak};
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

// Changes the soft limit only, capped at the hard one, and returns the former soft limit so that
// passing it back restores it. With soft 1024 and hard 4096, asking for 10000 sets 4096 and
// returns 1024.
std::optional<std::uint64_t> set_descriptor_limit(std::uint64_t limit) {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return std::nullopt;
  rlimit wanted = current;
  wanted.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(limit), current.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(current.rlim_cur);
}

// The scheduler's nanosecond count of each of the process's threads where
// the kernel keeps one (/proc/<pid>/task/*/schedstat); else fields 14 and
// 15 of /proc/<pid>/stat, user and system time in clock ticks (the command
// name before them, in parentheses, may hold blanks).
std::optional<double> process_cpu_seconds(std::uint32_t pid) {
  std::error_code ec;
  double nanoseconds = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc_entry(pid, "task"), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    // A thread that ends during the walk leaves nothing to read and adds nothing.
    if (in >> ns) nanoseconds += ns;
  }
  if (!ec && nanoseconds > 0) return nanoseconds / 1e9;
  std::ifstream in(proc_entry(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is sought because the command name may contain some itself.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  // The text now starts at field 3, so eleven fields are skipped and the next one read is field
  // 14.
  for (int k = 3; k < 14; ++k) fields >> field;
  if (!(fields >> user >> system)) return std::nullopt;
  // At 100 ticks a second, 150 user and 50 system ticks make 2.0 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::error_code let_everyone_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  // The mask drops the file type and keeps the permission and special bits: 0644 becomes 0666.
  // Unlike creation, chmod is not subject to the umask.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWGRP | S_IWOTH) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

// Changing the owner takes privileges, so an ordinary user gets an error here.
std::error_code give_to_another_user(const std::filesystem::path& path) {
  constexpr uid_t kNobody = 65534;
  if (::chown(path.c_str(), kNobody, kNobody) != 0) return {errno, std::generic_category()};
  return {};
}

// Opens /dev/null until the process has no descriptor left. With 10 open and a limit of 1024, that
// takes 1014 more.
DescriptorHoard::DescriptorHoard() {
  // Few enough to take at once, and more than a test process has open.
  constexpr std::uint64_t kHoardLimit = 1024;
  soft_limit_ = set_descriptor_limit(kHoardLimit);
  if (!soft_limit_) return;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only EMFILE shows that this process reached its own limit; after another error the hoard
      // does not count as held.
      held_ = errno == EMFILE;
      return;
    }
    taken_.push_back(fd);
  }
}

// Whatever was taken is closed, even when the hoard stopped early, and the former soft limit is
// put back if it was changed.
DescriptorHoard::~DescriptorHoard() {
  for (const int fd : taken_) ::close(fd);
  if (soft_limit_) (void)set_descriptor_limit(*soft_limit_);
}

}  // namespace kiv::testing
