// Three processes for the test of a stopped child whose starter's process
// group is left without a link to its session, as a test run's group is when
// the shell that started it ends. Each role is the same program:
//
//   orphaned_group_helper starter DIR own|shared
//     Makes a process group of its own, starts the stopper in it, waits until DIR/stopped
//     exists (at most 20 s), then ends with 0 (1 when it never came). Its
//     end leaves the stopper's group with no link to the session.
//   orphaned_group_helper stopper DIR own|shared
//     Ignores hang-ups, as a run started under nohup does, starts the
//     sleeper through ChildProcess (in a group of its own for "own"),
//     suspends it, writes its pid to DIR/stopped, waits until DIR/done
//     exists (at most 20 s), then ends, which kills the sleeper.
//   orphaned_group_helper sleeper DIR
//     Waits until DIR/done exists (at most 20 s).

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr auto kLongestWait = std::chrono::seconds(20);

bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int starter(const std::string& self, const fs::path& dir, const std::string& mode) {
  // A group of its own, which the starter's end leaves without a link.
  if (::setpgid(0, 0) != 0) return 2;
  std::string program = self;
  std::string role = "stopper";
  std::string dir_text = dir.string();
  std::string mode_text = mode;
  char* argv[] = {program.data(), role.data(), dir_text.data(), mode_text.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return 2;
  return wait_for_file(dir / "stopped") ? 0 : 1;
}

int stopper(const std::string& self, const fs::path& dir, const std::string& mode) {
  ::signal(SIGHUP, SIG_IGN);
  kiv::platform::ChildOptions options;
  options.program = self;
  options.args = {"sleeper", dir.string()};
  options.own_process_group = mode == "own";
  auto sleeper = kiv::platform::ChildProcess::start(options);
  if (!sleeper) return 2;
  sleeper->suspend();
  { std::ofstream(dir / "stopped.partial") << sleeper->pid(); }
  fs::rename(dir / "stopped.partial", dir / "stopped");
  return wait_for_file(dir / "done") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string_view role = argv[1];
  const fs::path dir = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  const auto self = kiv::platform::current_exe_path();
  if (!self) return 2;
  if (role == "starter") return starter(self->string(), dir, mode);
  if (role == "stopper") return stopper(self->string(), dir, mode);
  if (role == "sleeper") return wait_for_file(dir / "done") ? 0 : 1;
  return 64;
}
