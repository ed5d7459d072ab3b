/*
 * Defines the words of `murl bridge` once for two programs: murl parses them to catch bad input
 * and show help, then passes the raw words on, and the bridge program parses them again with the
 * same definition. The hand-off checks from cheap to final: the build, murl's own path, the
 * program beside it, who could have written it. Each refusal returns an exit code before anything
 * is started, and only the last step gives the process away.
 */
#include "cli/bridge_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "cli/command_words.h"
#include "cli/tools.h"
#include "common/launch.h"
#include "platform/env.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace kiv {
namespace fs = std::filesystem;

// The build defines KIV_BRIDGE_PROGRAM where it makes the bridge's program.
bool bridge_built() {
#ifdef KIV_BRIDGE_PROGRAM
  return true;
#else
  return false;
#endif
}

// CLI11 keeps references to the members of `options` and writes to them while parsing, so
// `options` must outlive the parse. Defaults shown in the help are read from it at definition
// time, so they have to be set before this call.
void define_bridge_command(CLI::App& command, bridge::BridgeOptions& options) {
  command.add_option("host", options.host, "This machine's name for the other machines")
      ->required();
  command.add_option("--server", options.servers,
                     "A NATS server URL (nats://[user:password@]host:port);\n"
                     "repeatable; default: $KIV_NATS_URL (comma-separated)");
  command.add_option("--creds", options.creds, "A NATS credentials file");
  command.add_option("--tls-ca", options.tls_ca, "A CA file: connect with TLS, checked against it");
  command.add_option("--stream", options.stream, "The realm's JetStream stream")
      ->capture_default_str();
  command
      .add_option("--replicas", options.replicas,
                  "Copies of each message, where the bridge makes the stream")
      ->check(plain_decimal(1, 5))
      ->capture_default_str();
  command.add_option("--poll-ms", options.poll_ms, "Longest wait for incoming messages, in ms")
      ->check(plain_decimal(1, 60000))
      ->capture_default_str();
  command
      .add_option("--resend-after", options.resend_after_secs,
                  "Publish a message again when the receiving machine has not\n"
                  "confirmed it this many seconds later (doubling, up to an hour)")
      ->check(plain_decimal(1, 3600))
      ->capture_default_str();
  command.add_option("--exit-after", options.exit_after_secs, "End this many seconds after start")
      ->check(plain_decimal(0, UINT64_MAX));
  command.footer(
      "Carry this user's messages between this machine and others through a\n"
      "NATS JetStream server: murl send <id>@<host> hands a message to the\n"
      "bridge (\"relayed\" once it is stored), and messages for this machine's\n"
      "agents are delivered as any message is, from \"<id>@<their host>\".\n"
      "A message stays in this bridge's spool until the receiving bridge\n"
      "confirms it, and is published again while it does not.\n"
      "Without --creds or a user in the URL the server must be on this machine.\n"
      "murl stop @bridge ends it.\n\n" +
      command_footer("  murl bridge desk1 --server nats://127.0.0.1:4222\n",
                     "0 it ended as asked; 1 another bridge runs for this\n"
                     "home; 64 bad input; 70 it could not connect or keep its files.\n"));
}

void servers_from_environment(bridge::BridgeOptions& options) {
  // One --server is enough to put the variable aside entirely; the two lists are never merged.
  if (!options.servers.empty()) return;
  const auto urls = platform::get_env(bridge::kNatsUrlVariable);
  if (!urls) return;
  // For "a,,b" the passes take "a", skip the empty piece at 2, then take "b": no further comma is
  // found, so the end is clipped to the size, 4, and the next start, 5, ends the loop. Blanks
  // around a comma are kept as part of the URL.
  for (std::size_t start = 0; start <= urls->size();) {
    const std::size_t comma = std::min(urls->find(',', start), urls->size());
    if (comma > start) options.servers.push_back(urls->substr(start, comma - start));
    start = comma + 1;
  }
}

// Passes on `args` alone, so servers that murl itself took from the environment do not travel with
// them.
int hand_off_to_bridge(const std::vector<std::string>& args) {
  constexpr std::string_view kTool = "bridge";
  if (!bridge_built()) {
    return usage_error(kTool,
                       "this build of murl has no bridge; a bridge runs on Linux for now, and "
                       "agents here reach other machines through a bridge on a Linux machine of "
                       "theirs");
  }
  // Beside the running program, never through PATH: whoever may put a
  // program of that name in a directory on PATH would run as this user.
  const auto self = platform::current_exe_path();
  if (!self) {
    return fatal_error(kTool, "cannot tell where this murl is, nor so where its bridge program is");
  }
  const fs::path program = self->parent_path() / platform::path_from_utf8(kBridgeProgramName);
  // Tested before the question of trust, so that a program that isn't there gets the advice to
  // install again rather than a complaint about who may write it.
  if (!platform::is_user_executable(program)) {
    return fatal_error(kTool, fmt::format("no bridge program beside this murl ({}); it is "
                                          "installed with murl: install murl again",
                                          platform::path_to_utf8(program)));
  }
  // A bridge program that other users may write to ends here with 70, unstarted.
  if (const auto why = why_program_distrusted(program)) {
    return fatal_error(kTool, fmt::format("the bridge program is not started: {}", *why));
  }
  const auto ran = platform::run_in_place(program, args);
  if (!ran) {
    return fatal_error(kTool, fmt::format("cannot start the bridge program {}: {}",
                                          platform::path_to_utf8(program), ran.error()));
  }
  // Reached only where the process could not be replaced and the bridge ran to its end; elsewhere
  // a successful start never returns here.
  return *ran;
}

}  // namespace kiv
