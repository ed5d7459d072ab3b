#include "platform/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace kiv::platform {
namespace {
using Clock = std::chrono::steady_clock;

constexpr const char* kDevNull = "/dev/null";
// Once the output has ended, the exit is looked for at this interval.
constexpr auto kExitPollStep = std::chrono::milliseconds(2);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);  // not retried: Linux releases the descriptor even on EINTR
  fd = -1;
}

// Owns what one spawn set-up needs and releases it on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Standard input and error on /dev/null, standard output on `out_fd`, no
// other descriptor, default signal handling, a process group of its own.
int prepare(SpawnSetup& s, int out_fd) {
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, kDevNull, O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, kDevNull, O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

// Starts the program with its output on a new pipe; gives the read end.
Result<pid_t, IoError> spawn_captured(const std::string& program,
                                      const std::vector<std::string>& args, int& read_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(IoError::from_errno(errno));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = prepare(setup, fds[1]);
  if (rc == 0)
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  close_fd(fds[1]);
  if (rc != 0) {
    close_fd(fds[0]);
    return Err(IoError::from_errno(rc));
  }
  read_fd = fds[0];
  return pid;
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Waits for the child; none when its status cannot be had (SIGCHLD ignored).
std::optional<int> reap(pid_t pid, int options, bool& reaped) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  reaped = r != 0;  // r < 0: nothing left to wait for
  return r > 0 ? exit_code_of(status) : std::nullopt;
}

void kill_group_and_reap(pid_t pid, bool reaped) {
  // The group id is the child's pid, which stays taken while the group lives.
  ::kill(-pid, SIGKILL);
  if (!reaped) (void)reap(pid, 0, reaped);  // the status of a killed child is of no use
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// The state of one run: the output pipe and the child.
struct Run {
  pid_t pid = -1;
  int out_fd = -1;
  bool reaped = false;
  CommandOutput result;
};

// Reads what is there; false on a read error. EOF closes the pipe.
bool read_some(Run& run) {
  char buffer[4096];
  const ssize_t n = ::read(run.out_fd, buffer, sizeof buffer);
  if (n > 0) {
    run.result.output.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    close_fd(run.out_fd);
  } else if (errno != EINTR) {
    return false;
  }
  return true;
}

enum class Step { going, done, timed_out, failed };

// One wait, at most until the deadline: for output while the pipe is open,
// then for the exit, which follows the end of the output almost at once.
Step step(Run& run, Clock::time_point deadline) {
  if (run.out_fd < 0) {
    run.result.exit_code = reap(run.pid, WNOHANG, run.reaped);
    if (run.reaped) return Step::done;
  }
  if (Clock::now() >= deadline) return Step::timed_out;
  const int left = millis_until(deadline);
  if (run.out_fd < 0) {
    ::poll(nullptr, 0, std::min(left, static_cast<int>(kExitPollStep.count())));
    return Step::going;
  }
  pollfd output{run.out_fd, POLLIN, 0};
  const int ready = ::poll(&output, 1, left);
  if (ready < 0) return errno == EINTR ? Step::going : Step::failed;
  if (ready > 0 && !read_some(run)) return Step::failed;
  return Step::going;
}

}  // namespace

Result<CommandOutput, IoError> run_command(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  Run run;
  auto pid = spawn_captured(program, args, run.out_fd);
  if (!pid) return Err(pid.error());
  run.pid = *pid;
  // Done once the output has ended and the child has been reaped; a
  // grandchild that keeps the output open holds the run to its deadline.
  Step last = Step::going;
  while (last == Step::going) last = step(run, deadline);
  const int err = errno;
  if (last != Step::done) kill_group_and_reap(run.pid, run.reaped);
  close_fd(run.out_fd);
  if (last == Step::timed_out) {
    return Err(IoError{IoErrorKind::timed_out, "program did not finish in time"});
  }
  if (last == Step::failed) return Err(IoError::from_errno(err));
  return std::move(run.result);
}

}  // namespace kiv::platform
