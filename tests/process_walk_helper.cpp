// Prints what a snapshot of the process table says about this process and
// its parent, and the host process that find_host_pid finds:
//   self <pid> <parent pid> <name>
//   parent <pid> <parent pid> <name>
//   host <pid or none>
//
//   process_walk_helper [--out FILE]             the report, to FILE or stdout
//   process_walk_helper --then PROGRAM [ARG...]  runs PROGRAM ARG... as a child
//                                                and ends with its exit code
// so that a test can build a chain of processes with names of its choice
// (copies of this helper under other names).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_tree.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/program.h"

namespace {

constexpr auto kChildLimit = std::chrono::seconds(20);

std::string entry_line(const char* label, const kiv::platform::ProcessTable& table,
                       std::uint32_t pid) {
  const auto it = table.find(pid);
  if (it == table.end()) return std::string(label) + " " + std::to_string(pid) + " missing\n";
  return std::string(label) + " " + std::to_string(pid) + " " +
         std::to_string(it->second.parent_pid) + " " + it->second.name + "\n";
}

std::string walk_report() {
  const auto table = kiv::platform::process_table_snapshot();
  if (!table) return "no snapshot\n";
  const std::uint32_t self = kiv::platform::current_pid();
  std::string report = entry_line("self", *table, self);
  const auto self_entry = table->find(self);
  if (self_entry != table->end()) {
    report += entry_line("parent", *table, self_entry->second.parent_pid);
  }
  const auto host = kiv::find_host_pid();
  report += "host " + (host ? std::to_string(*host) : std::string("none")) + "\n";
  return report;
}

int run_child(int argc, char** argv, int first) {
  kiv::platform::ChildOptions options;
  options.program = argv[first];
  options.args.assign(argv + first + 1, argv + argc);
  auto child = kiv::platform::ChildProcess::start(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  return child->wait_for(kChildLimit).value_or(1);
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc >= 3 && std::string_view(argv[1]) == "--then") return run_child(argc, argv, 2);
  const std::string report = walk_report();
  if (argc >= 3 && std::string_view(argv[1]) == "--out") {
    std::ofstream(argv[2], std::ios::binary) << report;
  } else {
    std::fputs(report.c_str(), stdout);
  }
  return report.starts_with("no snapshot") ? 1 : 0;
}
