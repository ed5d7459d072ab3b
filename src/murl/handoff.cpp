#include "murl/handoff.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/env_text.h"
#include "common/exit_codes.h"
#include "common/launch.h"
#include "common/murlery.h"
#include "murl/console.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHandoffChild = "MURL_HANDOFF_CHILD";
constexpr const char* kTrampolineGuard = "KIV_TRAMPOLINE_GUARD";
constexpr const char* kUnderWrapper = "MURL_UNDER_WRAPPER";

// A variable counts as set when present with valid text, empty included.
bool env_is_set(const char* name) { return text_env(name).has_value(); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The environment of this run's successor. A strict listener's successor is
// strict too: the murl program takes the setting from its environment.
std::vector<std::pair<std::string, std::string>> successor_env_of(const ListenerRun& run) {
  auto env = successor_env(platform::environment());
  if (!run.options.strict_peers) return env;
  std::erase_if(env, [](const auto& entry) { return entry.first == kStrictPeersVariable; });
  env.emplace_back(kStrictPeersVariable, "1");
  return env;
}

// Runs successors until one ends with something other than a bubble.
ListenerEnding trampoline(ListenerRun& run, fs::path target) {
  // The very files that bubbled. A path names no program for good: an
  // upgrade or a roll-back puts a new file at the same path.
  std::vector<platform::FileStamp> bubbled;
  for (;;) {
    const auto started = platform::file_stamp(target);
    note(kMarkOk,
         fmt::format("HANDOFF:{} target={}", run.options.murl_id, platform::path_to_utf8(target)));
    withdraw_run_endpoint(run);
    // The socket goes before the successor starts: a sender that still
    // connects meanwhile is refused and spools its message, where one queued
    // on an open socket would be reset only when the trampoline ends.
    run.intake.endpoint.reset();
    remove_file_quietly(run.paths.ready);
    // The successor waits for the perch's lock.
    run.ownership.lock.reset();
    const auto code = run_child_and_wait(
        target, successor_args(run.options.murl_id, run.options.psyche, run.options.live),
        successor_env_of(run));
    if (!code) {
      warn(fmt::format("HANDOFF_FAILED:{} {}", run.options.murl_id, code.error()));
      return ListenerEnding::exit_with(kExitFailure);
    }
    if (*code != kExitHandoffBubble) return ListenerEnding::exit_with(*code);
    if (started) bubbled.push_back(*started);
    const auto next = respawn_target_exe();
    // A file that already bubbled would bubble again (a launcher script that
    // runs the real program, say): stop instead of restarting forever.
    const auto next_stamp = next ? platform::file_stamp(*next) : std::nullopt;
    const bool seen_before =
        next_stamp && std::find(bubbled.begin(), bubbled.end(), *next_stamp) != bubbled.end();
    if (!next || seen_before) {
      warn(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble",
                       run.options.murl_id));
      return ListenerEnding::exit_with(kExitHandoffBubble);
    }
    note(kMarkOk, fmt::format("HANDOFF_RESPAWN:{} next={}", run.options.murl_id,
                              platform::path_to_utf8(*next)));
    target = *next;
  }
}

}  // namespace

std::vector<std::string> successor_args(std::string_view murl_id, bool psyche, bool live) {
  std::vector<std::string> args{"poll", std::string(murl_id), "listen"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> successor_env(
    const std::vector<std::pair<std::string, std::string>>& parent) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& [name, value] : parent) {
    if (equals_ignoring_ascii_case(name, kHandoffChild) ||
        equals_ignoring_ascii_case(name, kTrampolineGuard)) {
      continue;
    }
    env.emplace_back(name, value);
  }
  env.emplace_back(kHandoffChild, "1");
  env.emplace_back(kTrampolineGuard, "1");
  return env;
}

namespace {

// A refusal is said once, until another one takes its place.
void tell_refusal(ListenerExeLookup& lookup, std::string_view murl_id) {
  if (!lookup.refusal || lookup.refusal == lookup.refusal_told) return;
  warn(fmt::format("Refusing to hand {} off to a program that someone else could have written: {}",
                   murl_id, *lookup.refusal));
  lookup.refusal_told = lookup.refusal;
}

}  // namespace

Step hand_off_if_successor(ListenerRun& run) {
  ListenerExeLookup& lookup = run.successor_lookup;
  auto target = respawn_target_exe(lookup);
  // An answer kept from an earlier pass is looked at again before it is
  // started: rights change without a new modification time.
  if (target) {
    lookup.refusal = why_program_distrusted(*target);
    if (lookup.refusal) target.reset();
  }
  tell_refusal(lookup, run.options.murl_id);
  if (!target) return std::nullopt;
  if (env_is_set(kUnderWrapper)) {
    print_error(fmt::format("HANDOFF_DEFER:{}\n", run.options.murl_id));
    // Leave the row, the endpoint and info.json as a process exit would.
    if (run.intake.endpoint) run.intake.endpoint->abandon();
    if (run.ownership.lock) run.ownership.lock->keep_until_exit();
    return ListenerEnding::exit_with(kExitHandoffDefer);
  }
  if (env_is_set(kHandoffChild)) {
    withdraw_run_endpoint(run);
    remove_file_quietly(run.paths.ready);
    print_error(fmt::format("HANDOFF_BUBBLE:{}\n", run.options.murl_id));
    return ListenerEnding::exit_with(kExitHandoffBubble);
  }
  return trampoline(run, *target);
}

}  // namespace kiv
