// Prints what a snapshot of the process table says about this process and
// its parent, and the host process that find_host_pid finds:
//   self <pid> <parent pid> <name>
//   parent <pid> <parent pid> <name>
//   host <pid or none>
#include <cstdio>
#include <string>

#include "common/process_tree.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace {

void print_entry(const char* label, const kiv::platform::ProcessTable& table, std::uint32_t pid) {
  const auto it = table.find(pid);
  if (it == table.end()) {
    std::printf("%s %u missing\n", label, pid);
    return;
  }
  std::printf("%s %u %u %s\n", label, pid, it->second.parent_pid, it->second.name.c_str());
}

}  // namespace

int main() {
  const auto table = kiv::platform::process_table_snapshot();
  if (!table) {
    std::printf("no snapshot\n");
    return 1;
  }
  const std::uint32_t self = kiv::platform::current_pid();
  print_entry("self", *table, self);
  const auto self_entry = table->find(self);
  if (self_entry != table->end()) print_entry("parent", *table, self_entry->second.parent_pid);
  const auto host = kiv::find_host_pid();
  std::printf("host %s\n", host ? std::to_string(*host).c_str() : "none");
  return 0;
}
