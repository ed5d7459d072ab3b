// The writing end of a pipe for the output test of deliver_event; the test
// reads the other end and creates SEEN once the first line has arrived.
//   event_print_helper event SEEN          prints one message EVENT
//   event_print_helper line-buffered SEEN  makes stdout line-buffered, prints a line
// It then waits (at most 10 s) for SEEN and says whether it came.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "murl/events.h"
#include "platform/program.h"

namespace {

void await_reader(const std::filesystem::path& seen) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("%s\n",
              std::filesystem::exists(seen) ? "the reader had the line" : "the reader saw nothing");
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  const std::filesystem::path seen = argv[2];
  if (mode == "event") {
    kiv::deliver_event("y", "x", "hello");
  } else if (mode == "line-buffered") {
    kiv::make_stdout_line_buffered();
    std::printf("a plain line\n");
  } else {
    return 64;
  }
  await_reader(seen);
  return 0;
}
