// murl: the listener program of one agent identity.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "murl/events.h"
#include "murl/poll.h"
#include "murl/tools.h"
#include "platform/interrupt.h"
#include "platform/program.h"

namespace {

// CLI11 writes these fields during the parse, through the references that add_poll_command hands
// it, so the object has to outlive app.parse; main keeps it on its stack. A field whose option is
// left out keeps the value set here. The two optionals stay empty then, which tells "not given"
// apart from a given 0.
struct PollOptions {
  std::string murl_id;
  std::string mode;
  bool live = false;
  bool psyche = false;
  bool force = false;
  std::uint64_t poll_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> exit_after;
  bool once = false;
};

void add_poll_command(CLI::App& app, PollOptions& options) {
  CLI::App* poll = app.add_subcommand(
      "poll",
      "Run the listener of one identity: keep its perch, fire its alarms, receive its "
      "messages and print them as EVENT lines");
  poll->add_option("murl_id", options.murl_id, "The listener's identity (one path component)")
      ->required();
  poll->add_option("mode", options.mode, "Free text recorded in the perch (e.g. listen, msg)")
      ->required();
  poll->add_flag("--live", options.live, "Run in state \"live\"");
  poll->add_flag("--psyche", options.psyche, "Run in state \"psyche\" (wins over --live)");
  poll->add_flag("--force", options.force,
                 "Take the perch over: ask a running owner to give way, then reset it");
  // 0 and anything above 2147483647, the largest signed 32-bit value, fail the parse and end as a
  // usage error. The default shown in the help is read from the field at this moment, so the 500
  // must already be in place.
  poll->add_option("--poll-ms", options.poll_ms, "Longest single wait of the cycle, in ms")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{2147483647}))
      ->capture_default_str();
  poll->add_option("--session-id", options.session_id,
                   "Session to record (default: MURL_SESSION_ID, else a new one)");
  poll->add_option("--exit-after", options.exit_after,
                   "End this many seconds after start-up with a PULSE_TRIGGER line");
  poll->add_flag("--once", options.once, "End after the first batch of delivered events");
}

struct SendOptions {
  std::string to_id;
  std::string body;
  std::optional<std::string> from_id;
};

struct AlarmOptions {
  std::string murl_id;
  std::string when;
  std::string message;
};

// For example, `murl send bob -- -hello` sends the text "-hello", while without the "--" it would
// be taken for an option.
constexpr const char* kDashNote =
    "A positional argument that begins with \"-\" (other than a number) follows \"--\".";

// The tools that take free text answer only the long help flag: a text such
// as "-hello" would otherwise read as -h, print the help and end with 0
// without sending anything. Now it is refused as an unknown option.
void take_free_text(CLI::App* tool) {
  tool->set_help_flag("--help", "Print this help message and exit");
  tool->footer(kDashNote);
}

// The body is handed on as typed: a lone "-" passes the parse as an ordinary argument, and reading
// standard input in its place is left to send_tool.
void add_send_command(CLI::App& app, SendOptions& options) {
  CLI::App* send = app.add_subcommand(
      "send",
      "Send a message to a listener: straight to its endpoint when it runs, else into "
      "its spool. Says \"delivered\" or \"spooled\" on standard error");
  send->add_option("to_id", options.to_id, "The recipient's identity")->required();
  send->add_option("body", options.body,
                   "The message text (UTF-8); \"-\" reads all of standard input instead")
      ->required();
  send->add_option("--from", options.from_id, "The sender's identity, so that it can be answered");
  take_free_text(send);
}

void add_alarm_command(CLI::App& app, AlarmOptions& options) {
  CLI::App* alarm = app.add_subcommand(
      "alarm", "Set an alarm: the listener of the identity fires it into its own spool when due");
  alarm->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  // Kept as text, since "+60" and "60" mean different times and a numeric option would lose the
  // plus sign.
  alarm
      ->add_option("when", options.when,
                   "When it is due: an epoch second (signed 64-bit), or +N seconds from now")
      ->required();
  alarm->add_option("message", options.message, "The alarm's text (UTF-8)")->required();
  take_free_text(alarm);
}

void add_peek_command(CLI::App& app, std::string& murl_id) {
  CLI::App* peek = app.add_subcommand(
      "peek",
      "List the undelivered messages of a spool without marking them: id, sender, age in "
      "seconds and body, tab-separated, with control characters escaped");
  peek->add_option("murl_id", murl_id, "The listener's identity")->required();
}

// Refuses a bad id before any setting is changed or the listener starts. FatalError and other
// exceptions pass through to main, which turns them into kExitFatal.
int run_poll(const PollOptions& options) {
  if (const std::string problem = kiv::murl_id_problem(options.murl_id); !problem.empty()) {
    std::fprintf(stderr, "murl: invalid murl_id: %s\n", problem.c_str());
    return kiv::kExitUsage;
  }
  // Both settings come before the run, so that they already hold for its first printed line and
  // for an early request to end.
  kiv::platform::also_interrupt_on_termination();
  kiv::make_stdout_line_buffered();
  // force, live and psyche are neighbouring bools: two of them swapped would still compile, so
  // keep them in the order run_listener takes them.
  const kiv::ListenerEnding ending =
      kiv::run_listener(options.murl_id, options.mode, options.force, options.live, options.psyche,
                        options.poll_ms, options.session_id, options.exit_after, options.once);
  // The ending's code counts only for the kind `exit`; every other kind ends the program with
  // kExitOk.
  return ending.kind == kiv::ListenerEnding::Kind::exit ? ending.code : kiv::kExitOk;
}

}  // namespace

// The option objects are declared before the parse and live until main returns, because the parser
// holds references to them.
int main(int argc, char** argv) {
  kiv::platform::ProgramArguments args = kiv::platform::enter_program(argc, argv);
  CLI::App app{"murl: the kiv listener and its tools"};
  app.set_version_flag("--version", std::string("murl (") + kiv::kVersionText + ")",
                       "Print the version and exit");
  // A bare `murl` therefore fails the parse and ends with kExitUsage.
  app.require_subcommand(1);
  PollOptions poll_options;
  add_poll_command(app, poll_options);
  SendOptions send_options;
  add_send_command(app, send_options);
  AlarmOptions alarm_options;
  add_alarm_command(app, alarm_options);
  std::string peek_id;
  add_peek_command(app, peek_id);
  try {
    app.parse(args.argc(), args.argv());
  } catch (const CLI::ParseError& e) {
    // Help requests end with 0, every other parse error is a usage error.
    return app.exit(e) == 0 ? kiv::kExitOk : kiv::kExitUsage;
  }
  // Kept apart from the parse, so that a failure while a command runs ends with kExitFatal and not
  // as a usage error.
  try {
    if (app.got_subcommand("poll")) return run_poll(poll_options);
    if (app.got_subcommand("send")) {
      return kiv::send_tool(send_options.to_id, send_options.body, send_options.from_id);
    }
    if (app.got_subcommand("alarm")) {
      return kiv::alarm_tool(alarm_options.murl_id, alarm_options.when, alarm_options.message);
    }
    if (app.got_subcommand("peek")) return kiv::peek_tool(peek_id);
  } catch (const kiv::FatalError& e) {
    std::fprintf(stderr, "murl: %s\n", e.what());
    return kiv::kExitFatal;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "murl: %s\n", e.what());
    return kiv::kExitFatal;
  }
  // A subcommand that is registered above but has no branch here would end with this code, without
  // a message.
  return kiv::kExitUsage;
}
