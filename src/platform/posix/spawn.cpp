#include "platform/spawn.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/exec_vectors.h"

extern char** environ;

namespace kiv::platform {
namespace {

// The first descriptor after standard input, output and error.
constexpr int kFirstUnsharedFd = 3;
// Shells report a child ended by signal n as 128 + n; so does the launch.
constexpr int kSignalExitBase = 128;

std::string spawn_error(const char* step, int err) {
  return std::string(step) + " failed (err=" + std::to_string(err) +
         "): " + std::generic_category().message(err);
}

// File actions that close every descriptor above standard error in the
// child. Closing them explicitly keeps the child clean even where a
// descriptor of this process lacks close-on-exec (one opened by a library
// through fopen, say).
class FileActions {
 public:
  FileActions() { init_error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (init_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  Result<void, std::string> close_unshared() {
    if (init_error_ != 0) return Err(spawn_error("posix_spawn_file_actions_init", init_error_));
    const int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstUnsharedFd);
    if (err != 0) return Err(spawn_error("posix_spawn_file_actions_addclosefrom_np", err));
    return {};
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int init_error_ = 0;
};

// Spawn attributes that give the child the default handling of SIGPIPE: the
// listener program ignores it for itself, and an ignored signal would
// otherwise pass to every program it starts.
class SpawnAttributes {
 public:
  SpawnAttributes() { init_error_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (init_error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  Result<void, std::string> default_broken_pipe() {
    if (init_error_ != 0) return Err(spawn_error("posix_spawnattr_init", init_error_));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    int err = ::posix_spawnattr_setsigdefault(&attr_, &signals);
    if (err == 0) err = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
    if (err != 0) return Err(spawn_error("posix_spawnattr_setsigdefault", err));
    return {};
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int init_error_ = 0;
};

// Waits for `pid` to end. A wait that fails for another reason than a signal
// (the child was reaped elsewhere, SIGCHLD ignored) gives 0: the child is
// gone and its code can no longer be told.
int wait_for_exit_code(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return 0;
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 0;
}

}  // namespace

Result<int, std::string> spawn_and_wait(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::vector<EnvVar>>& env) {
  FileActions actions;
  if (auto closing = actions.close_unshared(); !closing) return Err(closing.error());
  SpawnAttributes attributes;
  if (auto defaults = attributes.default_broken_pipe(); !defaults) return Err(defaults.error());

  std::vector<std::string> argv_texts = posix::argument_texts(exe.string(), args);
  std::vector<char*> argv = posix::null_terminated(argv_texts);
  std::vector<std::string> env_texts =
      posix::environment_texts(env.value_or(std::vector<EnvVar>{}));
  std::vector<char*> envp = posix::null_terminated(env_texts);

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, exe.c_str(), actions.get(), attributes.get(), argv.data(),
                                env ? envp.data() : environ);
  if (err != 0) return Err(spawn_error("posix_spawn", err));
  return wait_for_exit_code(pid);
}

Result<int, std::string> run_in_place(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv_texts = posix::argument_texts(exe.string(), args);
  std::vector<char*> argv = posix::null_terminated(argv_texts);
  struct sigaction default_handling {};
  default_handling.sa_handler = SIG_DFL;
  sigemptyset(&default_handling.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGPIPE, &default_handling, &before);
  ::execv(exe.c_str(), argv.data());
  const int err = errno;
  ::sigaction(SIGPIPE, &before, nullptr);
  return Err(spawn_error("execv", err));
}

}  // namespace kiv::platform
