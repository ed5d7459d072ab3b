// murl: the listener program of one agent identity, and the tools around it.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/bridge_options.h"
#include "cli/alarm_time.h"
#include "cli/alarm_tools.h"
#include "cli/bridge_command.h"
#include "cli/command_words.h"
#include "cli/docs.h"
#include "cli/doctor.h"
#include "cli/mcp.h"
#include "cli/perch_tools.h"
#include "cli/tools.h"
#include "common/env_text.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/perch_owner.h"
#include "common/relay.h"
#include "murl/console.h"
#include "murl/events.h"
#include "murl/poll.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/std_output.h"

namespace {

// Turns a command line into one call of a tool function and that call's result into the exit code.
// The add functions bind CLI11 options to variables that main owns; parsing fills them, and the
// lambda of the chosen command reads them afterwards. Before CLI11 parses anything,
// refuse_unknown_words compares the raw words with the same definitions, so the definitions have
// to be made first. Bad input returns through kiv::usage_error, while a command's own result
// leaves through end_process. A line that names an ordinary command gets only that command
// defined, so code that walks the list of commands has to run where all of them are.
constexpr const char* kWordsBelowTheHome =
    "  perch       a listener's directory, murlery/<id> under the home: its ready\n"
    "              marker, info.json, status file and spool\n"
    "  spool       spool.db in the perch: messages wait there, in order, until the\n"
    "              listener prints them to its agent\n"
    "  pulse file  pulses/<id>.json under the home: the id's pending alarms\n"
    "  mode        free text that a listener records about itself (e.g. listen)\n"
    "  live        the state of a listener beside an agent at work in a project;\n"
    "              the perch records the project's directory\n"
    "  psyche      the state of a companion listener\n"
    "  companion   <id>-psyche: the listener that the project drop files of <id>\n"
    "              are forwarded to\n";

// The words of the main help; where the home lies is the system's.
std::string words() {
  // Only this first line goes through fmt. The constant is appended after formatting, so a brace
  // added to it needs no doubling.
  return fmt::format("Words:\n  home        where murl keeps its files: {}\n",
                     kiv::platform::help_terms().home) +
         kWordsBelowTheHome;
}

// Stands in both the main help and the footer of poll. The blank line at its end separates it from
// the text of command_footer that follows in both.
constexpr const char* kColours =
    "Colours: status lines on standard error are coloured where it is a\n"
    "terminal. NO_COLOR set (to anything) leaves the colours out; else\n"
    "CLICOLOR_FORCE set to anything but \"\" or \"0\" puts them in, into a file\n"
    "or a pipe too.\n\n";

// A summary across the commands for the main help. Each command's footer has its own narrower
// list, so a changed exit code has to be changed in both places.
constexpr const char* kExitCodes =
    "0 done; 1 nothing to act on (no listener runs, no alarm\n"
    "matches) or another listener owns the perch; 64 bad input (nothing is\n"
    "written then); 70 the work could not be done; 75 murl send could not\n"
    "confirm that the listener took the message, or with --wait it is still\n"
    "queued. murl poll also ends with 2 and 42 (hand-off signals) or a\n"
    "successor's own code.\n";

// How a listener stops; the keys a person presses are the system's.
std::string stops() {
  // Here the whole text is the format string, unlike in words(): a literal brace added to it would
  // have to be doubled.
  return fmt::format(
      "How a listener stops (each ends it with 0 at its next pass):\n"
      "  {}; murl stop <id>;\n"
      "  deleting its ready file in the perch; a signoff drop file,\n"
      "  .claude/<id>-signoff.md in its working directory (a leftover one stops\n"
      "  every start there, until it is deleted); --exit-after; --once, after the\n"
      "  first batch of messages it prints.\n",
      kiv::platform::help_terms().stop_keys);
}

// CLI11 keeps references to the fields of options and writes them during app.parse, so the struct
// must outlive the parsing and holds only defaults before it. The same goes for the parameters of
// the other add functions.
void add_poll_command(CLI::App& app, kiv::ListenerOptions& options) {
  CLI::App* poll = app.add_subcommand("poll", "Run the listener of one identity");
  poll->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  poll->add_option("mode", options.mode, "Free text recorded in the perch (listen)")->required();
  poll->add_flag("--live", options.live, "Run in state \"live\"");
  poll->add_flag("--psyche", options.psyche, "Run in state \"psyche\" (wins over --live)");
  poll->add_flag("--force", options.force,
                 "Take the perch over: ask a running owner\nto give way, then reset it");
  // The default shown in the help is the value that poll_ms holds when capture_default_str runs,
  // so a default changed after this call would not show. Zero is refused by the range.
  poll->add_option("--poll-ms", options.poll_ms,
                   "Longest wait between two full looks at the perch,\nin ms (at most a minute "
                   "is waited)")
      ->check(kiv::plain_decimal(1, kiv::kMaxPollMs))
      ->capture_default_str();
  poll->add_option("--session-id", options.session_id,
                   "Session to record (default: $MURL_SESSION_ID,\nelse a new one)");
  // The check looks at the word as text before CLI11 converts it, so a number beyond 64 bits is
  // refused instead of wrapped. Zero passes. No default is captured, because leaving the option
  // out is a case of its own.
  poll->add_option("--exit-after", options.exit_after_secs,
                   "End this many seconds after start-up,\nwith a PULSE_TRIGGER line")
      ->check(kiv::plain_decimal(0, UINT64_MAX));
  poll->add_flag("--once", options.single_delivery, "End after the first batch of messages");
  poll->add_flag("--strict-peers", options.strict_peers,
                 "Refuse senders that cannot prove they are this user's");
  poll->footer(
      "Run the listener of one identity: keep its perch, fire its alarms,\n"
      "receive its messages and print them as EVENT lines.\n\n" +
      stops() + "\n" + kColours +
      kiv::command_footer("  murl poll alice listen --live\n",
                          "0 it ended as asked (see above); 1 another listener owns\n"
                          "the perch, the endpoint cannot be bound or a successor cannot be\n"
                          "started; 2 and 42 hand-off signals, or a successor's own code; 64 bad\n"
                          "input; 70 the listener could not keep its files.\n"));
}

// The optional fields keep "not given" apart from a given value. With --wait 0, wait_secs holds 0
// and run_send passes on a wait of zero seconds; without --wait it passes on no wait at all.
struct SendOptions {
  std::string to_id;
  std::string body;
  std::optional<std::string> from_id;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> wait_secs;
  kiv::ToolOutput output;
};

// One pair of flags for send and alarm, so that both fill a ToolOutput in the same way. The texts
// are parameters because the two commands print different JSON keys.
void add_output_flags(CLI::App& command, kiv::ToolOutput& output, std::string_view json_text,
                      std::string_view empty_text) {
  command.add_flag("--json", output.json, std::string(json_text));
  command.add_flag("--allow-empty", output.allow_empty, std::string(empty_text));
}

void add_send_command(CLI::App& app, SendOptions& options) {
  CLI::App* send = app.add_subcommand("send", "Send a message to a listener");
  // Positionals are filled in the order in which they are added, so this line and the next fix the
  // order on the command line: recipient, then body.
  send->add_option("to_id", options.to_id, "The recipient's identity")->required();
  // A lone "-" gets past refuse_unknown_words, which takes a word for an option only when it has
  // more than one character. It reaches send_tool as the body, unchanged.
  send->add_option("body", options.body, "The text (UTF-8); \"-\": all of standard input")
      ->required();
  send->add_option("--from", options.from_id, "Your identity, so that it can answer");
  send->add_option("--id", options.message_id, "Its id: a retry with the same --id is safe");
  // run_send makes std::chrono::seconds of this number without testing its range again, so the
  // upper limit has to be kept here.
  send->add_option("--wait", options.wait_secs,
                   "Wait up to SECS seconds for the listener\nto print it (see below)")
      ->type_name("SECS")
      ->check(kiv::plain_decimal(0, kiv::kMaxSendWaitSecs));
  add_output_flags(*send, options.output,
                   "Also print {\"outcome\", \"id\", \"to\",\n\"recipient_has_run\", "
                   "\"receipt\"} (with --wait\nalso \"printed\") on standard output",
                   "Send an empty body too");
  send->footer(
      "Send a message to a listener: straight to its endpoint when it runs,\n"
      "else into its spool. Says \"delivered\" or \"spooled\" on standard error.\n"
      "A listener prints a message of one id once. --id takes up to 128\n"
      "bytes of text without control characters, not beginning with\n"
      "\"alarm:\" (the ids of fired alarms); without it the message gets a\n"
      "random id.\n\n"
      "A receipt: the listener says whether it printed the message to its\n"
      "agent or stored it (\"receipt\": \"printed\" or \"stored\" in the JSON; null\n"
      "when no listener said, as for a spooled message). With --wait SECS,\n"
      "murl send then waits up to SECS seconds until the listener has printed\n"
      "it (at once when it said \"printed\", else when its spool says so) and\n"
      "says \"printed\", or says that it is still queued (it stays queued).\n"
      "A listener of an earlier version names no receipt, and what it printed\n"
      "straight away counts as still queued. --wait is for listeners of this\n"
      "machine only.\n\n" +
      kiv::command_footer("  murl send alice \"the build is green\" --from bob\n"
                          "  murl send alice \"review my change\" --wait 60\n"
                          "  git log -1 | murl send alice -\n",
                          "0 delivered, spooled or relayed (with --wait: printed);\n"
                          "64 bad input (nothing is sent); 70 the message could be neither\n"
                          "delivered nor stored; 75 not confirmed: the listener read it but\n"
                          "did not confirm it and the spool failed, so it may still print it;\n"
                          "retrying with the same --id is safe; with --wait, 75 also when it\n"
                          "is still queued at the end of the wait.\n",
                          "  murl send alice -- \"-1 is my answer\"\n"));
}

// when and message hold the positionals in the order typed, not yet by their meaning. With a
// recurrence rule and a single text, the message lands in when, and run_alarm sorts that out;
// other code should not read the two fields directly.
struct AlarmOptions {
  std::string murl_id;
  std::optional<std::string> when;
  std::optional<std::string> message;
  std::optional<std::string> every;
  std::optional<std::string> daily;
  bool past = false;
  kiv::ToolOutput output;
};

void add_alarm_command(CLI::App& app, AlarmOptions& options) {
  CLI::App* alarm = app.add_subcommand("alarm", "Set an alarm for a listener");
  alarm->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  // Neither this nor the message is marked required, and --every and --daily do not exclude each
  // other here. What must be present depends on the rule, so run_alarm tests these combinations
  // after parsing.
  alarm->add_option("when", options.when,
                    "When it is due (see below); may be left out\nwith --every, is left "
                    "out with --daily");
  alarm->add_option("message", options.message, "The alarm's text (UTF-8)");
  alarm->add_option("--every", options.every, "Come again this long after each time\n(30m, 1h30m)")
      ->type_name("SPAN");
  alarm->add_option("--daily", options.daily, "Come each day at this local time\n(09:00)")
      ->type_name("HH:MM");
  alarm->add_flag("--past", options.past, "Accept a time more than a minute ago");
  add_output_flags(*alarm, options.output,
                   "Also print {\"id\", \"epoch\", \"due\"} (and \"every\"\nor \"daily\") "
                   "on standard output",
                   "Set an alarm with an empty message too");
  alarm->footer(
      "Set an alarm: when it is due, the listener of the identity fires it into\n"
      "its own spool. Says on standard error when it is due.\n\n"
      "Times: an epoch second (as date +%s prints it); +N seconds (+90); a\n"
      "duration from now, with or without + (+90s, 5m, 1h30m, 2d); a local\n"
      "clock time, today or else tomorrow (14:30, 14:30:15); an ISO 8601 date\n"
      "and time, local (YYYY-MM-DDT09:00) or with Z or an offset\n"
      "(YYYY-MM-DDT09:00Z, YYYY-MM-DDT09:00+01:00).\n\n"
      "Recurring alarms: with --every SPAN the alarm comes again SPAN after\n"
      "each time it is due (first at the time given, else SPAN from now); with\n"
      "--daily HH:MM each day at that local time. When the listener fires one,\n"
      "it writes the next in its place; times missed while no listener ran\n"
      "come as one. murl alarms shows the rule; murl cancel ends the series.\n"
      "Earlier versions of murl fire such an alarm once.\n\n" +
      kiv::command_footer("  murl alarm alice 5m \"stand up\"\n"
                          "  murl alarm alice \"$(date -d tomorrow +%F)T09:00\" \"standup\"\n"
                          "  murl alarm alice --every 30m \"stretch\"\n"
                          "  murl alarm alice --daily 09:00 \"read the overnight reports\"\n",
                          "0 set; 64 bad input (nothing is written); 70 the pulse\n"
                          "file could not be written.\n",
                          "  murl alarm alice 5m -- \"-v is the flag to try\"\n"));
}

// at stays text because its meaning can depend on the clock: run_cancel turns it into an epoch
// second when the command runs.
struct CancelOptions {
  std::string murl_id;
  std::optional<std::string> alarm_id;
  std::optional<std::string> at;
  std::optional<std::string> message;
  bool all = false;
  bool json = false;
};

void add_cancel_command(CLI::App& app, CancelOptions& options) {
  CLI::App* cancel = app.add_subcommand("cancel", "Cancel pending alarms");
  cancel->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  // The handles of the id and of --at are kept so that the options below can refer to them.
  // Between them, the excludes calls cover each pair of id, --at and --all, so a line that mixes
  // two of these ways to choose fails while parsing.
  CLI::Option* id =
      cancel->add_option("alarm_id", options.alarm_id, "The alarm's id, as murl alarms shows it");
  CLI::Option* at =
      cancel
          ->add_option("--at", options.at, "Every alarm due then (a time as murl alarm\ntakes it)")
          ->excludes(id);
  // The message only narrows a choice by time. On its own, as in murl cancel alice --message
  // "stand up", it is refused while parsing because --at is missing.
  cancel->add_option("--message", options.message, "Only the one with this message")->needs(at);
  cancel->add_flag("--all", options.all, "Every pending alarm")->excludes(at)->excludes(id);
  cancel->add_flag("--json", options.json, "Print the cancelled alarms as one JSON array");
  cancel->footer(
      "Cancel pending alarms of an identity, as murl alarms shows them, and\n"
      "print each one cancelled.\n\n" +
      kiv::command_footer("  murl alarm alice 17:00 \"stand up\"\n"
                          "  murl cancel alice --at 17:00 --message \"stand up\"\n"
                          "  murl cancel alice --all\n",
                          "0 cancelled; 1 no pending alarm matches; 64 bad input;\n"
                          "70 the pulse file could not be written.\n"));
}

struct ShowOptions {
  std::string murl_id;
  bool json = false;
};

void add_alarms_command(CLI::App& app, ShowOptions& options) {
  CLI::App* alarms = app.add_subcommand("alarms", "Show the pending alarms of a listener");
  alarms->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  alarms->add_flag("--json", options.json, "One JSON array of {epoch, due, message}");
  alarms->footer(
      "Show the pending alarms of an identity in due order: local time, how\n"
      "far off, the epoch second and the message.\n\n" +
      kiv::command_footer("  murl alarms alice\n",
                          "0 shown (none pending too); 64 bad input; 70 the pulse\n"
                          "file could not be read or the list written.\n"));
}

void add_list_command(CLI::App& app, bool& json) {
  CLI::App* list = app.add_subcommand("list", "List every perch and whether it runs");
  list->add_flag("--json", json, "One JSON array, one object per perch");
  list->footer(
      "List every id the home keeps a perch or alarms of, in columns: id,\n"
      "running or stopped, the pid of a running listener, state, peers\n"
      "(strict or open), undelivered messages, pending alarms and when the next\n"
      "one is due. --json adds mode, project, endpoint and the next due epoch.\n"
      "Reads only.\n\n" +
      kiv::command_footer("  murl list\n  murl list --json\n",
                          "0 listed; 70 the home could not be read or the list\n"
                          "written.\n"));
}

struct ForgetOptions {
  std::string murl_id;
  bool force = false;
};

void add_forget_command(CLI::App& app, ForgetOptions& options) {
  CLI::App* forget = app.add_subcommand("forget", "Remove what the home keeps of a stopped id");
  forget->add_option("murl_id", options.murl_id, "The identity to forget")->required();
  // Not the same as --force of poll, which asks a running owner to give way. By the help below,
  // this one concerns waiting messages and alarms, and a running listener is still a reason to
  // refuse.
  forget->add_flag("--force", options.force, "Forget waiting messages and alarms too");
  forget->footer(
      "Remove the perch (with its spool), the pulse file and the registry row\n"
      "of an identity whose listener has stopped, such as a mistyped recipient.\n"
      "Refused while its listener runs, and while messages or alarms wait\n"
      "unless --force.\n\n" +
      kiv::command_footer(
          "  murl forget alcie\n",
          "0 forgotten; 1 its listener runs, something waits, or\n"
          "nothing is kept for it; 64 bad input; 70 a file could not be removed.\n"));
}

void add_doctor_command(CLI::App& app, bool& json) {
  CLI::App* doctor = app.add_subcommand("doctor", "Look for what would make murl go wrong");
  doctor->add_flag("--json", json, "One JSON object {problems: [{check, problem, mend}]}");
  doctor->footer(
      "Look through the home for directories and perches that another user\n"
      "owns or may write, perches whose ready marker outlived their listener,\n"
      "registry rows of ended processes, damaged or oversized pulse files and\n"
      "their kept copies, damaged spools, temporary files left by a crash, and\n"
      "listeners that take frames without proof; at the host application's\n"
      "plug-in record and the program a hand-off would start (there, runnable,\n"
      "and not one that others may replace); and at a bridge to other machines\n"
      "that is not running while messages wait for it, reaches no server, or\n"
      "whose oldest message has long waited for its receipt. Prints each\n"
      "problem with the command that mends it. Reads only.\n\n" +
      kiv::command_footer("  murl doctor\n  murl doctor --json\n",
                          "0 no problem found; 1 a problem found; 70 the report\n"
                          "could not be written.\n"));
}

struct StopOptions {
  std::string murl_id;
  // Unlike the wait of send, this one has a value in every case: the initialiser supplies it,
  // capture_default_str shows it in the help, and stop_tool receives it when the option is left
  // out.
  std::uint64_t wait = kiv::kDefaultStopWaitSecs;
  bool json = false;
};

void add_stop_command(CLI::App& app, StopOptions& options) {
  CLI::App* stop = app.add_subcommand("stop", "Stop a running listener");
  stop->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  stop->add_option("--wait", options.wait, "Seconds to wait for it to end")
      ->check(kiv::plain_decimal(0, kiv::kMaxStopWaitSecs))
      ->capture_default_str();
  stop->add_flag("--json", options.json,
                 "Also print {\"id\", \"outcome\", \"pid\"} on standard output");
  stop->footer(
      "Ask the listener of an identity to stop (its .stop request), wait until\n"
      "it has ended, and say how it ended. Exit 0 when it stopped, 1 when none\n"
      "was running, 70 when it did not stop in time.\n\n" +
      kiv::command_footer("  murl stop alice --wait 10\n",
                          "0 it stopped; 1 none was running; 64 bad input; 70 it\n"
                          "did not stop in time (its stop request is withdrawn).\n"));
}

struct PeekOptions {
  std::string murl_id;
  bool json = false;
};

void add_peek_command(CLI::App& app, PeekOptions& options) {
  CLI::App* peek = app.add_subcommand("peek", "Show undelivered messages of a spool");
  peek->add_option("murl_id", options.murl_id, "The listener's identity")->required();
  peek->add_flag("--json", options.json, "One JSON array of {row, from, age, body}");
  peek->footer(
      "List the undelivered messages of a spool without marking them: id,\n"
      "sender, age in seconds and body, tab-separated, control characters\n"
      "escaped.\n\n" +
      kiv::command_footer("  murl peek alice\n",
                          "0 listed (none waiting too); 64 bad input; 70 the spool\n"
                          "could not be read or the list written.\n"));
}

void add_mcp_command(CLI::App& app, std::optional<std::string>& as_id) {
  CLI::App* mcp = app.add_subcommand("mcp", "Serve the tools to an agent over MCP (stdio)");
  mcp->add_option("--as", as_id,
                  "The calling agent's id: the sender of its messages\n"
                  "and the id of its alarms unless a call names another");
  // Plain text and not a format string, so the braces of the JSON example stand single.
  mcp->footer(
      "Serve murl's tools to an agent host as a Model Context Protocol server\n"
      "on standard input and output (JSON-RPC, one message a line; status on\n"
      "standard error): send_message, set_alarm, list_alarms, cancel_alarm,\n"
      "list_listeners and peek_messages. A tool that fails answers with the\n"
      "words the command line would print. An agent host starts it from its\n"
      "MCP configuration, e.g. {\"command\": \"murl\", \"args\": [\"mcp\", \"--as\", "
      "\"bob\"]}.\n\n" +
      kiv::command_footer("  murl mcp --as bob\n",
                          "0 the input ended; 64 bad input; 70 the tools cannot run.\n"));
}

void add_completion_command(CLI::App& app, std::string& shell) {
  CLI::App* completion =
      app.add_subcommand("completion", "Print the shell completion script of murl");
  // main dereferences the result of completion_script without testing it, so this check is what
  // keeps an unknown shell from getting that far. A shell added to kCompletionShells therefore
  // needs a script as well.
  completion->add_option("shell", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kiv::kCompletionShells),
                                                     std::end(kiv::kCompletionShells))));
  completion->footer(
      "Print the completion script of a shell on standard output. The packages\n"
      "install all three; for a murl of your own build, load it yourself.\n\n" +
      kiv::command_footer("  source <(murl completion bash)\n",
                          "0 printed; 64 an unknown shell.\n"));
}

// Works on its own copy of the options: the setting from the environment is added to it, and then
// it is moved into run_listener. The values that main parsed stay as they were.
int run_poll(kiv::ListenerOptions options) {
  // The id is judged before the process-wide settings below and before run_listener, so a bad one
  // ends as a usage error with no listener started.
  if (const std::string problem = kiv::murl_id_problem(options.murl_id); !problem.empty()) {
    return kiv::usage_error("poll", fmt::format("invalid murl_id: {}", problem));
  }
  // The user's setting in the environment asks for strict peers too.
  if (kiv::non_empty_text_env(kiv::kStrictPeersVariable)) options.strict_peers = true;
  kiv::platform::also_interrupt_on_termination();
  // Standard output into a pipe is normally buffered in blocks. Without this call, a printed event
  // line could sit in the buffer, unseen by the reader, until enough later output had filled it.
  kiv::make_stdout_line_buffered();
  const kiv::ListenerEnding ending = kiv::run_listener(std::move(options));
  // Only an ending of kind exit has its code passed on. For any other kind the code is not looked
  // at and the command counts as done.
  return ending.kind == kiv::ListenerEnding::Kind::exit ? ending.code : kiv::kExitOk;
}

int run_send(const SendOptions& options) {
  // Both conditions are needed for the refusal. An address such as alice@host goes on to send_tool
  // when the build has a bridge, and a plain alice goes on in either build.
  if (kiv::parse_remote_address(options.to_id) && !kiv::bridge_built()) {
    return kiv::usage_error("send",
                            "a message to another machine (<id>@<host>) needs a bridge, and this "
                            "build of murl has none (murl bridge --help)");
  }
  std::optional<std::chrono::seconds> wait;
  if (options.wait_secs) wait = std::chrono::seconds(*options.wait_secs);
  return kiv::send_tool(options.to_id, options.body, options.from_id, options.output,
                        options.message_id, wait);
}

// The words of murl alarm: a time and a message, or with a rule a message
// and (for --every) a first time before it.
int run_alarm(const AlarmOptions& options) {
  constexpr std::string_view kTool = "alarm";
  // Refused before either rule is parsed, so at most one of the two branches below fills rule.
  if (options.every && options.daily) {
    return kiv::usage_error(kTool, "give --every or --daily, not both");
  }
  // Copies, because the two texts may change places below while options stays const.
  std::optional<std::string> when = options.when;
  std::optional<std::string> message = options.message;
  kiv::AlarmRule rule;
  if (options.every) {
    const auto every = kiv::parse_every(*options.every);
    if (!every) return kiv::usage_error(kTool, fmt::format("--every: {}", every.error()));
    rule.every_secs = *every;
  }
  if (options.daily) {
    const auto daily = kiv::parse_daily(*options.daily);
    if (!daily) return kiv::usage_error(kTool, fmt::format("--daily: {}", daily.error()));
    rule.daily = *daily;
  }
  // With a rule, a single text is the message and not the time. "murl alarm alice --every 30m
  // stretch" parses to when = stretch and no message; the text moves over and no first time is
  // left. "murl alarm alice 5m stretch --every 30m" has both, so nothing moves and 5m stays the
  // first time.
  if (rule.recurs() && !message) {
    message = std::move(when);
    // An optional that was moved from still counts as set. Without the reset, a --daily alarm with
    // just a message would fail the test for a time below, and an --every alarm would hand on a
    // leftover text as its first time.
    when.reset();
  }
  // Two kinds of line end here: one text without a rule, as in "murl alarm alice 5m", where the
  // text was taken for the time; and no text at all, with or without a rule.
  if (!message) return kiv::usage_error(kTool, "give a time and a message (murl alarm --help)");
  // A lone text has already moved to message, so when is still set here only if two texts were
  // given. "murl alarm alice 10:00 standup --daily 09:00" is refused, since it names two times.
  if (!rule.daily.empty() && when) {
    return kiv::usage_error(kTool, "--daily takes no time: the alarm is due at its clock time");
  }
  // When a rule comes without a first time, the time goes on as an empty string, and rule tells
  // alarm_tool how the alarm recurs.
  return kiv::alarm_tool(options.murl_id, when.value_or(""), *message, options.past, options.output,
                         rule);
}

/// A command of murl and the definition of its words.
struct CommandWords {
  // Has to equal the name that define gives the subcommand. main picks the definition by this
  // name, and refuse_unknown_words then looks for the subcommand by CLI11's name; if the two
  // differed, a known word would be reported as unknown.
  const char* name;
  std::function<void()> define;
};

/// A command of murl and its work.
struct Command {
  // Compared with the name of the subcommand that CLI11 parsed, so it has to match the one passed
  // to add_subcommand.
  const char* name;
  std::function<int()> run;
};

int run_cancel(const CancelOptions& options) {
  kiv::CancelSelector selector;
  selector.all = options.all;
  // An id settles the choice by itself and --at is not read. Mixtures never get here, since the
  // options exclude one another while parsing.
  if (options.alarm_id) {
    selector.short_id = *options.alarm_id;
  } else if (!options.all) {
    // The excludes rules can forbid two choices but cannot demand one. Without this test, "murl
    // cancel alice" would go on to read an absent --at.
    if (!options.at) {
      return kiv::usage_error("cancel", "say which alarms: an alarm id, --at EPOCH or --all");
    }
    // A relative time counts from this moment and not from when the alarm was set. An alarm set at
    // second 1000 with +90 is due at 1090; cancelling at second 1030 with --at +90 asks for 1120.
    // A clock time or the epoch second does not shift in this way.
    const auto epoch = kiv::parse_alarm_when(*options.at, kiv::now_secs());
    if (!epoch) return kiv::usage_error("cancel", fmt::format("--at: {}", epoch.error()));
    selector.epoch = *epoch;
    selector.message = options.message;
  }
  return kiv::cancel_tool(options.murl_id, selector, options.json);
}

std::vector<std::string> visible_names(const CLI::App& app) {
  std::vector<std::string> names;
  // With a filter, get_subcommands goes through the defined subcommands; without one it would give
  // those the line chose. The empty group drops man-page. Since only defined commands can appear,
  // callers need the full set, which main sets up for an empty line, for an unknown word and for
  // help.
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  return names;
}

int unknown_command(const CLI::App& app, std::string_view word) {
  const std::vector<std::string> names = visible_names(app);
  // Only listed commands are offered as a suggestion. When nothing is close enough, the error
  // names all of them instead.
  if (const auto match = kiv::close_match(word, names)) {
    return kiv::usage_error("", fmt::format("unknown command '{}'; did you mean '{}'?",
                                            kiv::escape_for_terminal(word), *match));
  }
  return kiv::usage_error("", fmt::format("unknown command '{}'; the commands are {}",
                                          kiv::escape_for_terminal(word), fmt::join(names, ", ")));
}

// `murl help [command]`, as `murl [command] --help` prints it.
int show_help(const CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    // Not app.help(): once a command is chosen, it gives that command's.
    kiv::print_output(app.get_formatter()->make_help(&app, "murl", CLI::AppFormatMode::Normal));
    return kiv::kExitOk;
  }
  const std::vector<std::string> names = visible_names(app);
  // get_subcommand throws for a name it does not know, so the topic is looked up first. Because
  // names holds listed commands only, "murl help man-page" is answered as unknown although that
  // command is defined.
  if (std::find(names.begin(), names.end(), topic) == names.end()) {
    return unknown_command(app, topic);
  }
  kiv::print_output(app.get_subcommand(topic)->help("murl"));
  return kiv::kExitOk;
}

// What CLI11 alone gets wrong on a command line: a command it does not know
// is "A subcommand is required", and a text such as "-hello" reads as the
// flags -h -e -l -l -o, so that a body or message beginning with "-" printed
// the help and sent nothing. Every word that looks like an option must be
// one of the command's own; the rest goes after "--".
std::optional<int> refuse_unknown_words(const CLI::App& app, const std::vector<std::string>& args) {
  // This also makes args[0] valid below, and later in main, where the command's name is read from
  // it.
  if (args.empty()) {
    return kiv::usage_error("", fmt::format("a command is required ({}); murl help explains them",
                                            fmt::join(visible_names(app), ", ")));
  }
  const std::string& first = args[0];
  if (first.starts_with("-")) {
    // These go through to CLI11, which answers them by throwing, and the words after them are not
    // examined here. Any other option before the command is refused.
    if (first == "-h" || first == "--help" || first == "--version") return std::nullopt;
    return kiv::usage_error("", fmt::format("unknown option '{}'; murl --help lists the options",
                                            kiv::escape_for_terminal(first)));
  }
  const CLI::App* command = nullptr;
  // The filter lets everything through, so the unlisted man-page is found and can be run. A loop
  // is used because it leaves command null for an unknown name, where get_subcommand would throw.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == first) command = sub;
  }
  if (command == nullptr) return unknown_command(app, first);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // What follows "--" is text by convention, so the check stops here and a message may then
    // begin with a dash.
    if (arg == "--") break;
    // "-hello" and "--wait" count as options. A lone "-" does not, because it is too short, and
    // neither does "-5", because a digit follows the dash; both are left to CLI11.
    const bool option_like = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
    if (!option_like) continue;
    // Cuts off an attached value: "--wait=60" is looked up as "--wait". Without an equals sign,
    // find gives npos and substr takes the whole word, so "-hello" is looked up as one name and
    // not as a row of single letters.
    const std::string name = arg.substr(0, arg.find('='));
    const CLI::Option* option = command->get_option_no_throw(name);
    if (option == nullptr) {
      return kiv::usage_error(
          first, fmt::format("unknown option '{}'; a text that begins with \"-\" goes after \"--\" "
                             "(murl {} --help)",
                             kiv::escape_for_terminal(arg), first));
    }
    // Equal lengths mean that no value was attached. For "--wait 60" the next word is the value,
    // so it is stepped over and not judged, even if it begins with a dash. "--wait=60" is longer
    // than its name and skips nothing. A flag such as --json expects no value, so the word after
    // it is checked.
    if (name.size() == arg.size() && option->get_items_expected_min() > 0) ++i;  // its value
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Read first: of two starts of one perch, the later one wins a takeover.
  const std::int64_t started = kiv::start_order_now();
  kiv::platform::ProgramArguments program = kiv::platform::enter_program(argc, argv);
  // A reader that went away makes a write fail, which each command reports,
  // instead of ending the program half way through its work.
  kiv::platform::ignore_broken_pipe_signal();
  CLI::App app{
      "murl: the kiv listener, and tools to reach it, schedule its alarms\n"
      "and see and stop it.",
      "murl"};
  app.set_version_flag("--version", fmt::format("murl ({})", kiv::kVersionText),
                       "Print the version and exit");
  // Exactly one command a line. Once it is found, a later word that equals a command's name is an
  // ordinary text: in "murl send alice stop", stop is the body.
  app.require_subcommand(1);
  // Many option texts set their line breaks by hand, so changing the width of the name column
  // shifts where those lines end on the screen.
  app.get_formatter()->column_width(26);
  std::vector<std::string> args = program.texts;
  // Erasing from an empty vector would be undefined, hence the test. From here on args[0], if
  // there is one, is the command's word.
  if (!args.empty()) args.erase(args.begin());  // the program's own name

  kiv::ListenerOptions poll_options;
  poll_options.start_order = started;
  SendOptions send_options;
  AlarmOptions alarm_options;
  ShowOptions alarms_options;
  CancelOptions cancel_options;
  bool list_json = false;
  ForgetOptions forget_options;
  bool doctor_json = false;
  StopOptions stop_options;
  PeekOptions peek_options;
  kiv::bridge::BridgeOptions bridge_options;
  std::optional<std::string> mcp_as;
  std::string completion_shell;
  std::string help_topic;
  // Each command's words, in the order the help lists them. A command line
  // that names one of them defines only that one: setting up all of them,
  // with their help texts, took a good part of a short command's time.
  // The help, the completions, the manual page and every line that names no
  // command (or an unknown one) need them all.
  const CommandWords definitions[] = {
      {"poll", [&] { add_poll_command(app, poll_options); }},
      {"send", [&] { add_send_command(app, send_options); }},
      {"alarm", [&] { add_alarm_command(app, alarm_options); }},
      {"alarms", [&] { add_alarms_command(app, alarms_options); }},
      {"cancel", [&] { add_cancel_command(app, cancel_options); }},
      {"list", [&] { add_list_command(app, list_json); }},
      {"forget", [&] { add_forget_command(app, forget_options); }},
      {"doctor", [&] { add_doctor_command(app, doctor_json); }},
      {"stop", [&] { add_stop_command(app, stop_options); }},
      {"peek", [&] { add_peek_command(app, peek_options); }},
      // The bridge's words are read here, for its help and its errors, and
      // again by the bridge's program that murl becomes.
      {"bridge",
       [&] {
         kiv::define_bridge_command(
             *app.add_subcommand("bridge", "Carry messages to and from other machines (NATS)"),
             bridge_options);
       }},
      {"mcp", [&] { add_mcp_command(app, mcp_as); }},
      {"completion", [&] { add_completion_command(app, completion_shell); }},
      {"help",
       [&] {
         CLI::App* help = app.add_subcommand("help", "Show the help of murl, or of one command");
         help->add_option("command", help_topic, "The command to explain");
         help->footer(kiv::command_footer("  murl help send\n", "0 shown; 64 no such command.\n"));
       }},
      // The build writes the manual page with this command; it is not listed.
      {"man-page",
       [&] { app.add_subcommand("man-page", "Print the manual page murl(1) in roff")->group(""); }},
  };
  // A view into args[0], so args must not change while named is in use.
  const std::string_view named = args.empty() ? std::string_view() : std::string_view(args[0]);
  // Two examples: "murl send alice hi" names a command of the table, so only the words of send are
  // defined. "murl snd alice hi" names none, so all are defined and unknown_command has the names
  // from which it can suggest send.
  const bool one_command =
      named != "help" && named != "completion" && named != "man-page" &&
      std::any_of(std::begin(definitions), std::end(definitions),
                  [&](const CommandWords& command) { return named == command.name; });
  for (const CommandWords& command : definitions) {
    if (!one_command || named == command.name) command.define();
  }
  // The main help can be printed only where all commands are defined: by "murl help", or by --help
  // as the first word. On a line with one ordinary command, --help shows that command's own
  // footer, so building this one would be wasted.
  if (!one_command) {
    app.footer(words() + "\n" + kColours +
               kiv::command_footer("  " + std::string(kiv::platform::help_terms().background) +
                                       "\n"
                                       "  murl send alice \"hello\"\n"
                                       "  murl alarm alice 5m \"stand up\"\n"
                                       "  murl list\n"
                                       "  murl stop alice\n",
                                   kExitCodes));
  }

  // Has to stand between the definitions above, which it searches, and the parsing below, whose
  // own messages it forestalls.
  if (const auto refused = refuse_unknown_words(app, args)) return *refused;
  try {
    // These arguments still begin with the program's name, which this form of parse expects, while
    // args has lost it.
    app.parse(program.argc(), program.argv());
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports requests for help and version as exceptions that are ParseErrors too. These
    // two handlers must stand before the general one, or asking for help would end as a usage
    // error.
    return kiv::print_cli_exit(app, e);
  } catch (const CLI::CallForVersion& e) {
    return kiv::print_cli_exit(app, e);
  } catch (const CLI::ParseError& e) {
    const std::string command = args.empty() ? "" : args[0];
    // Names the help that fits the line: a bad option value of send, for example, points to "murl
    // send --help".
    const std::string where = command.empty() ? "murl" : "murl " + command;
    return kiv::usage_error(
        command, fmt::format("{} ({} --help explains it)", kiv::one_line(e.what()), where));
  }
  // Each command's work, once its words are parsed.
  const Command commands[] = {
      {"poll", [&] { return run_poll(poll_options); }},
      {"send", [&] { return run_send(send_options); }},
      {"alarm", [&] { return run_alarm(alarm_options); }},
      {"alarms", [&] { return kiv::alarms_tool(alarms_options.murl_id, alarms_options.json); }},
      {"cancel", [&] { return run_cancel(cancel_options); }},
      {"list", [&] { return kiv::list_tool(list_json); }},
      {"forget", [&] { return kiv::forget_tool(forget_options.murl_id, forget_options.force); }},
      {"doctor", [&] { return kiv::doctor_tool(doctor_json); }},
      {"stop",
       [&] {
         // The range check on --wait has already bounded this number, so it is converted here
         // without another test.
         return kiv::stop_tool(stop_options.murl_id, std::chrono::seconds(stop_options.wait),
                               stop_options.json);
       }},
      {"peek", [&] { return kiv::peek_tool(peek_options.murl_id, peek_options.json); }},
      {"bridge",
       [&] {
         // The words after "bridge" are handed on as typed, and bridge_options is not used for it.
         // Adding 1 to begin() is valid because a command was chosen, so args holds at least its
         // name.
         return kiv::hand_off_to_bridge(std::vector<std::string>(args.begin() + 1, args.end()));
       }},
      {"mcp", [&] { return kiv::mcp_tool(mcp_as); }},
      {"completion",
       [&] {
         kiv::print_output(*kiv::completion_script(app, completion_shell));
         return kiv::kExitOk;
       }},
      {"help", [&] { return show_help(app, help_topic); }},
      {"man-page",
       [&] {
         kiv::print_output(kiv::man_page(app, KIV_VERSION));
         return kiv::kExitOk;
       }},
  };
  // The command that the line chose (of those defined, perhaps only it).
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // Keeps front() below valid. A line without a command has normally failed already, in
  // refuse_unknown_words or through require_subcommand(1).
  if (chosen.empty()) return kiv::kExitUsage;
  try {
    for (const Command& command : commands) {
      if (chosen.front()->get_name() == command.name) {
        // The command's code leaves through end_process and not through a return. If that call
        // came back, the loop would run on and main would end with kExitUsage whatever the command
        // had answered.
        kiv::platform::end_process(command.run());
      }
    }
  } catch (const std::exception& e) {
    // An exception that a command lets out, if it derives from std::exception, becomes an error
    // under the command's name. args[0] exists here because an empty line was refused before
    // parsing.
    return kiv::fatal_error(args[0], kiv::one_line(e.what()));
  }
  // Reached when a command was defined and parsed but has no entry in commands, so a new command
  // needs a line in both tables.
  return kiv::kExitUsage;
}
