// Both ends of a pipe for the output test of deliver_event.
//   event_print_helper event SEEN          prints one message EVENT
//   event_print_helper line-buffered SEEN  makes stdout line-buffered, prints a line
//   event_print_helper relay SEEN          copies stdin to stdout, creating SEEN
//                                          once the first line has arrived
// The printing modes then wait (at most 10 s) for SEEN and say whether it came.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "murl/events.h"

namespace {

int relay(const std::filesystem::path& seen) {
  std::string line;
  bool first = true;
  while (std::getline(std::cin, line)) {
    std::cout << line << '\n';
    if (first) std::ofstream(seen).put('x');
    first = false;
  }
  return 0;
}

void await_reader(const std::filesystem::path& seen) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("%s\n",
              std::filesystem::exists(seen) ? "the reader had the line" : "the reader saw nothing");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  const std::filesystem::path seen = argv[2];
  if (mode == "relay") return relay(seen);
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
