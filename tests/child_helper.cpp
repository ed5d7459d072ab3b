// A child process for the launch and hand-off tests: it reports what it was
// started with and ends the way it is told.
//
//   child_helper [--out FILE] [--fds] [--cwd] [--stdin] [--stderr TEXT]
//                [--fill N] [--exit N] [--kill-self SIGNAL] [ARG...]
//
// Report lines, in this order:
//   ARG <text>          every argument, argv[0] first
//   ENV <name=value>    every environment entry, in the order received
//   FD <n> <target>     with --fds: every open descriptor and what it names
//   CWD <path>          with --cwd: the working directory
//   IN <text>           with --stdin: the whole standard input
// The report goes to FILE when --out is given, else to standard output.
// Then it writes TEXT to standard error (--stderr) and N bytes "x" to
// standard output (--fill). Then it raises SIGNAL (a number) when
// --kill-self is given, else exits with N (default 0). Unknown arguments are
// only reported.
//
// A hand-off starts its successor with fixed arguments, so the helper can be
// told the same through its environment; an option on the command line wins.
//   CHILD_HELPER_OUT=FILE        as --out; FILE is replaced whole (written
//                                beside it, then renamed), so a reader never
//                                sees half a report
//   CHILD_HELPER_EXIT=N          as --exit
//   CHILD_HELPER_KILL_SELF=SIG   as --kill-self
//   CHILD_HELPER_WAIT_FOR=FILE   after the report, wait until FILE exists
//                                (at most 20 s)
//   CHILD_HELPER_MOVE_FROM=A and CHILD_HELPER_MOVE_TO=B
//                                before ending, rename A onto B when A exists,
//                                and then exit with CHILD_HELPER_MOVED_EXIT
//                                (default 0) in place of N

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/program.h"

namespace {
namespace fs = std::filesystem;

constexpr auto kLongestWait = std::chrono::seconds(20);

struct Options {
  std::string out;
  bool fds = false;
  bool cwd = false;
  bool input = false;
  std::string error_text;
  std::size_t fill = 0;
  int exit_code = 0;
  int kill_signal = 0;
  std::string wait_for;
  std::string move_from;
  std::string move_to;
  int moved_exit_code = 0;
};

std::string env_text(const char* name) { return kiv::platform::get_env(name).value_or(""); }

int env_number(const char* name, int fallback) {
  const auto value = kiv::platform::get_env(name);
  return value ? std::atoi(value->c_str()) : fallback;
}

Options options_from_environment() {
  Options options;
  options.out = env_text("CHILD_HELPER_OUT");
  options.exit_code = env_number("CHILD_HELPER_EXIT", 0);
  options.kill_signal = env_number("CHILD_HELPER_KILL_SELF", 0);
  options.wait_for = env_text("CHILD_HELPER_WAIT_FOR");
  options.move_from = env_text("CHILD_HELPER_MOVE_FROM");
  options.move_to = env_text("CHILD_HELPER_MOVE_TO");
  options.moved_exit_code = env_number("CHILD_HELPER_MOVED_EXIT", 0);
  return options;
}

Options parse_options(int argc, char** argv) {
  Options options = options_from_environment();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--out" && has_value) {
      options.out = argv[++i];
    } else if (arg == "--exit" && has_value) {
      options.exit_code = std::atoi(argv[++i]);
    } else if (arg == "--kill-self" && has_value) {
      options.kill_signal = std::atoi(argv[++i]);
    } else if (arg == "--fds") {
      options.fds = true;
    } else if (arg == "--cwd") {
      options.cwd = true;
    } else if (arg == "--stdin") {
      options.input = true;
    } else if (arg == "--stderr" && has_value) {
      options.error_text = argv[++i];
    } else if (arg == "--fill" && has_value) {
      options.fill = static_cast<std::size_t>(std::atoll(argv[++i]));
    }
  }
  return options;
}

// Open descriptors as the kernel lists them. The listing's own descriptor
// shows up too, naming the listed directory.
void report_fds(std::string& report) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    report += "FD " + it->path().filename().string() + " " + target.string() + "\n";
  }
}

void write_report(const std::string& out, const std::string& report) {
  if (out.empty()) {
    std::cout << report << std::flush;
    return;
  }
  const fs::path partial = out + ".partial";
  std::ofstream(partial, std::ios::binary) << report;
  std::error_code ec;
  fs::rename(partial, out, ec);
}

void wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Renames move_from onto move_to; whether it did.
bool move_file(const Options& options) {
  if (options.move_from.empty() || !fs::exists(options.move_from)) return false;
  std::error_code ec;
  fs::rename(options.move_from, options.move_to, ec);
  return !ec;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  const Options options = parse_options(argc, argv);
  // Everything is gathered before the output file is opened, so that the
  // report's own descriptor is not among those listed.
  std::string report;
  for (int i = 0; i < argc; ++i) report += std::string("ARG ") + argv[i] + "\n";
  for (const auto& [name, value] : kiv::platform::environment()) {
    report += "ENV " + name + "=" + value + "\n";
  }
  if (options.fds) report_fds(report);
  if (options.cwd) report += "CWD " + fs::current_path().string() + "\n";
  if (options.input) {
    std::ostringstream input;
    input << std::cin.rdbuf();
    report += "IN " + input.str() + "\n";
  }
  write_report(options.out, report);
  std::cerr << options.error_text << std::flush;
  std::cout << std::string(options.fill, 'x') << std::flush;

  if (!options.wait_for.empty()) wait_for_file(options.wait_for);
  const bool moved = move_file(options);
  if (options.kill_signal != 0) std::raise(options.kill_signal);
  return moved ? options.moved_exit_code : options.exit_code;
}
