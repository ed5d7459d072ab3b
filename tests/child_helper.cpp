// A child process for the launch tests: it reports what it was started with
// and ends the way it is told.
//
//   child_helper [--out FILE] [--fds] [--exit N] [--kill-self SIGNAL] [ARG...]
//
// Report lines, in this order:
//   ARG <text>          every argument, argv[0] first
//   ENV <name=value>    every environment entry, in the order received
//   FD <n> <target>     with --fds: every open descriptor and what it names
// The report goes to FILE when --out is given, else to standard output.
// Then it raises SIGNAL (a number) when --kill-self is given, else exits with
// N (default 0). Unknown arguments are only reported.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace {
namespace fs = std::filesystem;

struct Options {
  std::string out;
  bool fds = false;
  int exit_code = 0;
  int kill_signal = 0;
};

Options parse_options(int argc, char** argv) {
  Options options;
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

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Everything is gathered before the output file is opened, so that the
  // report's own descriptor is not among those listed.
  std::string report;
  for (int i = 0; i < argc; ++i) report += std::string("ARG ") + argv[i] + "\n";
  for (const auto& [name, value] : kiv::platform::environment()) {
    report += "ENV " + name + "=" + value + "\n";
  }
  if (options.fds) report_fds(report);

  if (options.out.empty()) {
    std::cout << report << std::flush;
  } else {
    std::ofstream(options.out, std::ios::binary) << report;
  }
  if (options.kill_signal != 0) std::raise(options.kill_signal);
  return options.exit_code;
}
