// Appends alarms to a pulse file from a process of its own, so that tests can
// race writers of several processes: alarm_writer_helper <murl_id> <count> <tag>
// [offset] adds <count> alarms with the messages "<tag>-0", "<tag>-1", ... to
// the home named by KIV_HOME, due an hour and i seconds from now, or, with an
// offset, all due at now + offset seconds. Exits 1 when an alarm could not be written, 64 on bad
// arguments, 70 on a fatal error.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "base/error.h"
#include "common/exit_codes.h"
#include "murl/new_alarm.h"
#include "platform/program.h"

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: alarm_writer_helper <murl_id> <count> <tag> [offset]\n");
    return kiv::kExitUsage;
  }
  const std::string murl_id = argv[1];
  const std::string tag = argv[3];
  int count = 0;
  std::optional<long long> offset;
  try {
    count = std::stoi(argv[2]);
    if (argc == 5) offset = std::stoll(argv[4]);
  } catch (const std::exception&) {
    std::fprintf(stderr, "bad count or offset\n");
    return kiv::kExitUsage;
  }
  try {
    for (int i = 0; i < count; ++i) {
      const std::string message = tag + "-" + std::to_string(i);
      const std::int64_t epoch = offset ? kiv::now_secs() + *offset : kiv::now_secs() + 3600 + i;
      auto written = kiv::try_create_alarm(murl_id, epoch, message);
      if (!written) {
        std::fprintf(stderr, "%s: %s\n", message.c_str(), written.error().c_str());
        return kiv::kExitFailure;
      }
    }
  } catch (const kiv::FatalError& e) {
    std::fprintf(stderr, "%s: %s\n", e.message().c_str(), e.description().c_str());
    return kiv::kExitFatal;
  }
  return kiv::kExitOk;
}
