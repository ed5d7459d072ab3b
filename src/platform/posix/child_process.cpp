/*
 * Starts a child process with posix_spawn and then waits for it, signals it and reads its output.
 * start() turns the options into file actions, attributes, argument texts and environment texts,
 * and hands the pid and the read end of an optional pipe to the ChildProcess it returns. process_
 * holds the pid only while the child is unreaped. wait_for() reaps the child, sets process_ to -1
 * and keeps the exit code, after which the signalling methods do nothing. The output pipe has its
 * own lifetime, so what is left in it can still be read after the child was reaped.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/posix/exec_vectors.h"

extern char** environ;

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The first descriptor after standard input, output and error.
constexpr int kFirstUnsharedFd = 3;
// A child ended by signal n gives 128 + n, as in a shell.
constexpr int kSignalExitBase = 128;
// How often a time-limited wait looks whether the child has ended where
// the kernel gives no process descriptor to wait on.
constexpr auto kWaitStep = std::chrono::milliseconds(2);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kNullDevice = "/dev/null";

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
std::string failure(const char* step, int err) {
  return std::string(step) + " failed (err=" + std::to_string(err) +
         "): " + std::generic_category().message(err);
}

// The spawn's file actions: the three standard streams where the options
// say, and nothing else open in the child.
class FileActions {
 public:
  FileActions() {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    initialised_ = error_ == 0;
  }
  ~FileActions() {
    // Destroying an object whose init failed is undefined, hence the flag apart from error_, which
    // later steps also set.
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // The first error sticks: after it, further calls add no action, so the caller can queue
  // everything and ask status() once.
  void open(int fd, const std::filesystem::path& path, int flags) {
    if (error_ == 0)
      error_ = ::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644);
    step_ = "posix_spawn_file_actions_addopen";
  }
  // dup2 clears close-on-exec on the target, so the child keeps its copy of a pipe end that was
  // opened with O_CLOEXEC.
  void dup(int from, int to) {
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, from, to);
    step_ = "posix_spawn_file_actions_adddup2";
  }
  void chdir(const std::filesystem::path& dir) {
    if (error_ == 0) error_ = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    step_ = "posix_spawn_file_actions_addchdir_np";
  }
  void close_unshared() {
    if (error_ == 0)
      error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstUnsharedFd);
    step_ = "posix_spawn_file_actions_addclosefrom_np";
  }
  Result<void, std::string> status() const {
    if (error_ != 0) return Err(failure(step_, error_));
    return {};
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialised_ = false;
  int error_ = 0;
  const char* step_ = "posix_spawn_file_actions_init";
};

// The spawn's attributes: none unless asked for, so that the child starts
// as a plain fork and exec would start it.
class SpawnAttributes {
 public:
  SpawnAttributes() = default;
  ~SpawnAttributes() {
    if (initialised_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A group of its own, whose id is the child's pid.
  void own_process_group() {
    if (!initialised_) {
      error_ = ::posix_spawnattr_init(&attributes_);
      initialised_ = error_ == 0;
      step_ = "posix_spawnattr_init";
    }
    if (error_ == 0) error_ = ::posix_spawnattr_setpgroup(&attributes_, 0);
    if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
    step_ = "posix_spawnattr_setpgroup";
  }
  Result<void, std::string> status() const {
    if (error_ != 0) return Err(failure(step_, error_));
    return {};
  }
  // Null makes posix_spawn use its default attributes.
  const posix_spawnattr_t* get() const { return initialised_ ? &attributes_ : nullptr; }

 private:
  posix_spawnattr_t attributes_{};
  bool initialised_ = false;
  int error_ = 0;
  const char* step_ = "posix_spawnattr_init";
};

// Removes every entry of that name before appending, so the child sees one value. With A=1 and A=2
// present, setting A to 3 leaves only A=3, at the end.
void set_variable(EnvList& env, const std::string& name, const std::string& value) {
  const auto same = [&](const auto& var) { return var.first == name; };
  env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
  env.emplace_back(name, value);
}

EnvList own_environment() {
  EnvList env;
  for (char** entry = environ; entry && *entry; ++entry) {
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry without
    // '=' is dropped.
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    env.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)),
                     std::string(eq + 1));
  }
  return env;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137, which a child that itself exits with 137
// gives too.
int exit_code_of(int status) {
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps a program that another thread starts meanwhile from inheriting the write
  // end, which would hold back the end of the output.
  if (options.stdout_to_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Err(failure("pipe2", errno));
  }
  // Sets each end to -1 once closed, so it can run after the write end has already gone.
  const auto close_pipe = [&] {
    for (int& fd : pipe_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  FileActions actions;
  actions.open(STDIN_FILENO, options.stdin_path.value_or(kNullDevice), O_RDONLY);
  if (options.stdout_to_pipe) {
    actions.dup(pipe_fds[1], STDOUT_FILENO);
  } else {
    actions.open(STDOUT_FILENO, options.stdout_path.value_or(kNullDevice),
                 O_WRONLY | O_CREAT | O_TRUNC);
  }
  actions.open(STDERR_FILENO, options.stderr_path.value_or(kNullDevice),
               O_WRONLY | O_CREAT | O_TRUNC);
  // File actions run in the order added: relative stream paths are opened from the parent's
  // directory, whereas a relative program path is looked up after the change, from cwd.
  if (options.cwd) actions.chdir(*options.cwd);
  // Has to come after the dup, since it closes the pipe's original descriptors in the child.
  actions.close_unshared();
  if (auto ok = actions.status(); !ok) {
    close_pipe();
    return Err(ok.error());
  }

  std::vector<std::string> argv_texts =
      posix::argument_texts(options.program.string(), options.args);
  std::vector<char*> argv = posix::null_terminated(argv_texts);

  // options.env replaces the inherited environment as a whole; extra_env is then laid over
  // whichever was chosen and wins on equal names.
  EnvList env = options.env.value_or(own_environment());
  for (const auto& [name, value] : options.extra_env) set_variable(env, name, value);
  std::vector<std::string> env_texts = posix::environment_texts(env);
  std::vector<char*> envp = posix::null_terminated(env_texts);

  SpawnAttributes attributes;
  if (options.own_process_group) attributes.own_process_group();
  if (auto ok = attributes.status(); !ok) {
    close_pipe();
    return Err(ok.error());
  }

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(),
                                argv.data(), envp.data());
  // The parent must drop its write end, or read_output() would never see the end of the output.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  pipe_fds[1] = -1;
  if (err != 0) {
    close_pipe();
    return Err(failure("posix_spawn", err));
  }
  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.process_ = pid;
  child.output_ = pipe_fds[0];
  return child;
}

void ChildProcess::close_all() {
  if (process_ >= 0) {
    // The kill comes first so that the wait is short; the wait reaps the child, which would
    // otherwise stay a zombie.
    kill();
    (void)wait_for(std::chrono::hours(1));
  }
  if (output_ >= 0) ::close(static_cast<int>(output_));
  output_ = -1;
}

// A descriptor of the child that becomes readable the moment it ends, so
// that a wait ends then and not at its next look; -1 where the kernel has
// none (before Linux 5.3).
class ProcessDescriptor {
 public:
  // Called through syscall(): this glibc's wrapper is declared without C
  // linkage.
  explicit ProcessDescriptor(pid_t pid)
      : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessDescriptor(const ProcessDescriptor&) = delete;
  ProcessDescriptor& operator=(const ProcessDescriptor&) = delete;

  // Waits until the child has ended or `limit` has passed.
  void wait(Clock::duration limit) const {
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(limit, kWaitStep));
      return;
    }
    // Rounded up, so that 0.3 ms left polls for 1 ms instead of spinning with 0. One poll lasts at
    // most 1000 ms; with 2500 ms left the caller's loop simply comes back for the rest.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    pollfd entry{fd_, POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
  }

 private:
  int fd_;
};

// Gives none when the limit passes with the child still running; the call can then be repeated.
// Once known, the code is returned at once on every later call.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (exit_code_ || process_ < 0) return exit_code_;
  const auto deadline = Clock::now() + limit;
  const ProcessDescriptor descriptor(static_cast<pid_t>(process_));
  for (;;) {
    int status = 0;
    // Looked at before the deadline, so a limit of zero still reaps a child that has already
    // ended.
    const pid_t waited = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    if (waited == static_cast<pid_t>(process_)) {
      process_ = -1;
      exit_code_ = exit_code_of(status);
      return exit_code_;
    }
    if (waited < 0 && errno != EINTR) {
      // Reaped elsewhere: the child is gone and its code cannot be told.
      process_ = -1;
      // Stored like a real code, so later calls give -1 too and no signal goes to a pid that may
      // have been reused.
      exit_code_ = -1;
      return exit_code_;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    descriptor.wait(deadline - now);
  }
}

void ChildProcess::kill() {
  // Only an unreaped child: its pid cannot have been given to another yet.
  if (process_ >= 0) (void)::kill(static_cast<pid_t>(process_), SIGKILL);
}

// wait_for() does not report a stopped child: it counts as running until the limit passes.
void ChildProcess::suspend() {
  if (process_ >= 0) (void)::kill(static_cast<pid_t>(process_), SIGSTOP);
}

void ChildProcess::resume() {
  if (process_ >= 0) (void)::kill(static_cast<pid_t>(process_), SIGCONT);
}

// True means that the signal was sent, not that the child has ended: it may handle or ignore
// SIGTERM, so wait_for() has to tell.
bool ChildProcess::request_termination() {
  return process_ >= 0 && ::kill(static_cast<pid_t>(process_), SIGTERM) == 0;
}

void ChildProcess::close_output() {
  if (output_ >= 0) ::close(static_cast<int>(output_));
  output_ = -1;
}

// Gives at most one chunk of up to 64 KiB per call, or an empty PipeRead when nothing came within
// the limit. Callers repeat it until the result is marked as ended.
Result<PipeRead, std::string> ChildProcess::read_output(std::chrono::milliseconds limit) {
  if (output_ < 0) return Err(std::string("the child has no output pipe"));
  const int fd = static_cast<int>(output_);
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Err(failure("poll", errno));
  if (ready == 0) return PipeRead{};
  std::string data(kReadChunk, '\0');
  ssize_t got;
  do {
    got = ::read(fd, data.data(), data.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err(failure("read", errno));
  data.resize(static_cast<std::size_t>(got));
  // A read of 0 bytes after poll reported the pipe means that every write end is closed, including
  // those held by processes the child started.
  const bool ended = got == 0;
  return PipeRead{std::move(data), ended};
}

}  // namespace kiv::platform
