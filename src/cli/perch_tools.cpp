/*
 * Inspects listeners from outside their processes, through the files kept under the home, and
 * carries out the list, forget and stop commands. running_listener decides whether an id has a
 * live listener; summarise joins that with the info record, registry row, spool and pulse file.
 * survey_perches collects the ids and summarises each, and list_table or list_json turns the
 * result into text. forget_tool refuses while a listener runs or something waits, and removes
 * files after those checks. stop_tool leaves a request file and polls until the listener ends or
 * time runs out. No state is kept in memory between calls, so a summary describes the moment it
 * was read.
 */
#include "cli/perch_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/alarm_time.h"
#include "cli/tools.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/info_record.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/process_tree.h"
#include "common/registry.h"
#include "common/relay.h"
#include "common/spool.h"
#include "murl/console.h"
#include "murl/new_alarm.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// How often stop_tool looks again, and so roughly how late it notices an end. The default wait of
// 5 seconds allows about 100 looks.
constexpr auto kStopLookInterval = std::chrono::milliseconds(50);
// A status file holds one line; anything larger is not one.
constexpr std::size_t kStatusFileMaxBytes = 64 * 1024;

// A history item is either an entry with a name or plain text. The empty check has to come first,
// since back() on an empty history is undefined.
std::optional<std::string> last_project(const InfoJson& record) {
  if (record.project_history.empty()) return std::nullopt;
  const ProjectHistoryItem& item = record.project_history.back();
  if (const auto* entry = std::get_if<ProjectHistoryEntry>(&item)) return entry->name;
  return std::get<std::string>(item);
}

// Sources that are absent or unreadable leave their fields empty instead of failing the listing.
// The order matters: a running listener's pid replaces the record's, and a bridge's status
// replaces the state and endpoint set before it.
PerchSummary summarise(const std::string& id) {
  PerchSummary summary;
  summary.id = id;
  const fs::path perch = perch_path(id);
  if (const auto record = read_info_json(info_in(perch))) {
    summary.pid = record->pid.as_number();
    summary.mode = record->mode;
    summary.state = std::string(to_string(record->state));
    summary.project = last_project(*record);
  }
  if (const auto running = running_listener(id)) {
    summary.running = true;
    // The record's pid stays when the running owner has not named itself yet.
    if (running->pid) summary.pid = running->pid;
  }
  const fs::path murlery = murlery_path();
  if (entry_exists(registry_in(murlery))) {
    // Two layers are checked: the look-up may fail, and it may succeed without finding a row.
    // Either way endpoint and peers stay empty.
    if (auto row = lookup_agent(id, murlery); row && *row) {
      summary.endpoint = std::move((*row)->address);
      summary.peers = std::move((*row)->peers);
    }
  }
  // No spool means zero messages for certain. A spool that cannot be counted leaves the field
  // empty, which list_table shows as "?" and forget_tool treats as something waiting.
  if (entry_exists(spool_in(perch))) {
    if (auto pending = count_pending(id, murlery)) summary.undelivered = *pending;
  } else {
    summary.undelivered = 0;
  }
  // The bridge's perch: what it is connected to, from the status it keeps.
  if (id == kBridgeId && summary.running) {
    if (const auto text = platform::read_own_file(status_in(perch), kStatusFileMaxBytes)) {
      // If the status does not parse, the state and endpoint found above are kept, and list_table
      // adds no line for the bridge.
      summary.bridge = parse_bridge_status(*text);
      if (summary.bridge) {
        summary.state = "bridge";
        summary.endpoint = summary.bridge->server;
      }
    }
  }
  const PulseLoad load = load_pulse_file(pulse_file_path_as_is(id));
  // `alarms` is left empty, not zero, so that forget_tool still asks for --force.
  if (load.over_bound) {
    // Its alarms are kept, but nobody can tell how many there are.
    print_error(fmt::format("murl list: {}\n", *load.over_bound));
    return summary;
  }
  summary.alarms = static_cast<std::int64_t>(load.entries.size());
  for (const PulseEntry& entry : load.entries) {
    // Finds the least epoch without relying on the order of the entries: 3600 and then 60 seconds
    // ahead gives the second.
    if (!summary.next_alarm || entry.epoch < *summary.next_alarm) summary.next_alarm = entry.epoch;
  }
  return summary;
}

// The text comes from files, so control characters are escaped before it reaches a terminal.
std::string or_dash(const std::optional<std::string>& text) {
  return text ? escape_for_terminal(*text) : std::string("-");
}

std::string count_text(const std::optional<std::int64_t>& count) {
  return count ? std::to_string(*count) : std::string("?");
}

// A missing value becomes null, so each object of list_json has the same keys.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<RunningListener> running_listener(std::string_view murl_id) {
  const fs::path perch = perch_path(murl_id);
  // When a lock file exists, its holder alone decides. With no holder there is no listener, even
  // if a ready marker and a live pid are still around.
  if (entry_exists(owner_lock_in(perch))) {
    const auto owner = perch_owner(perch);
    if (!owner) return std::nullopt;
    // A new owner may hold the lock before it has named itself; the pid in the record is used
    // until then, and it may be absent too.
    return RunningListener{owner->pid ? owner->pid : read_perch_pid(perch), true};
  }
  if (!entry_exists(ready_in(perch))) return std::nullopt;
  const auto pid = read_perch_pid(perch);
  if (!pid || !is_process_alive(*pid)) return std::nullopt;
  return RunningListener{pid, false};
}

Result<std::vector<PerchSummary>, std::string> survey_perches() {
  std::vector<std::string> ids;
  const fs::path murlery = murlery_path();
  auto entries = platform::list_directory(murlery);
  // A missing directory just means that nothing is kept yet. Other errors are returned, since a
  // partial list would make running listeners look gone.
  if (!entries && entries.error() != std::errc::no_such_file_or_directory) {
    return Err(fmt::format("cannot read the perches in {}: {}", platform::path_to_utf8(murlery),
                           entries.error().message()));
  }
  if (entries) {
    for (const platform::DirectoryEntry& entry : entries.value()) {
      if (!entry.is_directory) continue;
      std::string name = platform::path_to_utf8(entry.name);
      // Directories whose names cannot be an id are passed over.
      if (murl_id_component_problem(name).empty()) ids.push_back(std::move(name));
    }
  }
  // An id may have alarms set before any listener ran as it.
  const fs::path pulses = pulse_dir_path();
  auto pulse_files = platform::list_directory(pulses);
  if (!pulse_files && pulse_files.error() != std::errc::no_such_file_or_directory) {
    return Err(fmt::format("cannot read the pulse files in {}: {}", platform::path_to_utf8(pulses),
                           pulse_files.error().message()));
  }
  if (pulse_files) {
    for (const platform::DirectoryEntry& entry : pulse_files.value()) {
      std::string name = platform::path_to_utf8(entry.name);
      if (entry.is_directory || !name.ends_with(".json")) continue;
      // Drops the five characters of ".json", so "a.json" gives "a". "a.json.lock" has already
      // failed the suffix test.
      name.resize(name.size() - 5);
      // An id with both a perch and a pulse file must be listed once.
      if (is_valid_murl_id(name) && std::find(ids.begin(), ids.end(), name) == ids.end()) {
        ids.push_back(std::move(name));
      }
    }
  }
  // Sorted after both sources are merged, which gives one order by bytes whatever order the
  // directories were read in.
  std::sort(ids.begin(), ids.end());
  std::vector<PerchSummary> summaries;
  summaries.reserve(ids.size());
  for (const std::string& id : ids) summaries.push_back(summarise(id));
  return summaries;
}

std::string list_table(const std::vector<PerchSummary>& summaries, std::int64_t now) {
  if (summaries.empty()) return "";
  using Row = std::vector<std::string>;
  // The headings are an ordinary first row, so they count towards the column widths. A new column
  // needs a cell here, one in each row below and an entry in `right`.
  std::vector<Row> rows{{"ID", "STATUS", "PID", "STATE", "PEERS", "MESSAGES", "ALARMS", "NEXT"}};
  for (const PerchSummary& s : summaries) {
    std::string id = escape_for_terminal(s.id);
    // Quotes show that a blank belongs to the id and does not separate columns.
    if (id.find(' ') != std::string::npos) id = "'" + id + "'";
    rows.push_back({id, s.running ? "running" : "stopped",
                    s.running && s.pid ? std::to_string(*s.pid) : std::string("-"),
                    or_dash(s.state), or_dash(s.peers), count_text(s.undelivered),
                    count_text(s.alarms),
                    s.next_alarm ? relative_text(*s.next_alarm, now) : std::string("-")});
  }
  // Counts stand to the right of their column, text to the left.
  const std::vector<bool> right = {false, false, true, false, false, true, true, false};
  std::vector<std::size_t> widths(rows[0].size(), 0);
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes (those of the form
  // 10xxxxxx). "zoë" has four bytes and a width of 3.
  const auto width = [](const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - width(row[i]), ' ');
      if (i > 0) line += "  ";
      // In the MESSAGES column, 8 wide, the count "2" gets seven blanks before it. The last column
      // gets no padding, so lines do not end in blanks.
      line += right[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
    }
    text += line + "\n";
  }
  // A running bridge names the server it carries messages through.
  for (const PerchSummary& s : summaries) {
    if (s.state == "bridge" && s.endpoint) {
      text += fmt::format("{}: through {}\n", s.id, escape_for_terminal(*s.endpoint));
    }
  }
  return text;
}

std::string list_json(const std::vector<PerchSummary>& summaries) {
  // Starting from an explicit array makes an empty survey print "[]" and not "null".
  Json array = Json::array();
  for (const PerchSummary& s : summaries) {
    Json perch = Json::object();
    perch["id"] = s.id;
    perch["running"] = s.running;
    perch["pid"] = or_null(s.pid);
    perch["mode"] = or_null(s.mode);
    perch["state"] = or_null(s.state);
    perch["project"] = or_null(s.project);
    perch["endpoint"] = or_null(s.endpoint);
    perch["peers"] = or_null(s.peers);
    perch["undelivered"] = or_null(s.undelivered);
    perch["alarms"] = or_null(s.alarms);
    perch["next_alarm"] = or_null(s.next_alarm);
    array.push_back(std::move(perch));
  }
  // Bytes that are not valid UTF-8 are replaced; with the library's default handler dump would
  // throw on them.
  return array.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

int list_tool(bool json) {
  const auto survey = survey_perches();
  if (!survey) return fatal_error("list", survey.error());
  const std::vector<PerchSummary>& summaries = survey.value();
  std::string text;
  if (json) {
    text = list_json(summaries);
  } else {
    // The time is read once, so the NEXT cells are all relative to the same moment.
    text = list_table(summaries, now_secs());
  }
  if (!write_output(text)) return fatal_error("list", "cannot write to standard output");
  return kExitOk;
}

int forget_tool(std::string_view murl_id, bool force) {
  constexpr std::string_view kTool = "forget";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  const std::string shown = escape_for_terminal(murl_id);
  // Checked before anything is gathered or removed, and --force does not override it.
  if (const auto running = running_listener(murl_id)) {
    print_error(fmt::format("murl forget: a listener runs as '{}'{}; murl stop {} first\n", shown,
                            running->pid ? fmt::format(" (pid {})", *running->pid) : "", shown));
    return kExitFailure;
  }
  // Taken before the removals, because the counts and the registry row decide below whether to go
  // on and what to report.
  const PerchSummary summary = summarise(std::string(murl_id));
  const fs::path perch = perch_path(murl_id);
  const fs::path pulse = pulse_file_path_as_is(murl_id);
  const fs::path murlery = murlery_path();
  std::vector<fs::path> pulse_files;
  std::error_code ec;
  for (fs::directory_iterator it(pulse_dir_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    const std::string own = platform::path_to_utf8(pulse.filename());
    // For the id "a" this matches "a.json", "a.json.lock" and names starting with
    // "a.json.damaged-". "ab.json" does not match, so another id's alarms stay.
    if (name == own || name == own + ".lock" || name.starts_with(own + ".damaged-")) {
      pulse_files.push_back(it->path());
    }
  }
  const bool has_row = summary.endpoint.has_value();
  if (!entry_exists(perch) && pulse_files.empty() && !has_row) {
    print_error(fmt::format("murl forget: nothing is kept for '{}'\n", shown));
    return kExitFailure;
  }
  const std::int64_t messages = summary.undelivered.value_or(0);
  const std::int64_t alarms = summary.alarms.value_or(0);
  // Unknown counts refuse as well. value_or(0) above turned them into zeros, so without the last
  // two tests an unreadable spool would pass for an empty one.
  if (!force && (messages > 0 || alarms > 0 || !summary.undelivered || !summary.alarms)) {
    const std::string waiting =
        !summary.undelivered ? std::string("a spool that cannot be read")
        : !summary.alarms    ? std::string("a pulse file too large to be read")
                          : fmt::format("{} undelivered message{} and {} pending alarm{}", messages,
                                        messages == 1 ? "" : "s", alarms, alarms == 1 ? "" : "s");
    print_error(
        fmt::format("murl forget: '{}' has {}; --force forgets them too\n", shown, waiting));
    return kExitFailure;
  }
  std::vector<std::string> gone;
  // The perch goes first. If that fails, the pulse files and the registry row are still in place
  // for another try.
  if (entry_exists(perch)) {
    fs::remove_all(perch, ec);
    if (ec) {
      return fatal_error(kTool, fmt::format("cannot remove the perch {}: {}",
                                            platform::path_to_utf8(perch), ec.message()));
    }
    gone.push_back("perch");
  }
  for (const fs::path& file : pulse_files) {
    // remove returns false without an error when the file has already gone, which is fine here; an
    // error code ends the command.
    if (!fs::remove(file, ec) && ec) {
      return fatal_error(
          kTool, fmt::format("cannot remove {}: {}", platform::path_to_utf8(file), ec.message()));
    }
  }
  if (!pulse_files.empty()) gone.push_back("pulse file");
  // A row whose process is gone may be hidden from a look-up; it goes too.
  if (entry_exists(registry_in(murlery))) {
    if (auto removed = remove_agent(murl_id, murlery); !removed) {
      return fatal_error(
          kTool, fmt::format("cannot remove the registry row: {}", to_string(removed.error())));
    }
    // The row is reported when the look-up showed it, though the removal above is tried either
    // way.
    if (has_row) gone.push_back("registry row");
  }
  print_error(fmt::format("forgot '{}': {}\n", shown, fmt::join(gone, ", ")));
  return kExitOk;
}

int stop_tool(std::string_view murl_id, std::chrono::seconds wait, bool json) {
  constexpr std::string_view kTool = "stop";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  // Found once and kept for the whole call, so the later checks and the reported pid concern the
  // listener seen at the start.
  const auto running = running_listener(murl_id);
  // The outcome for a script, on standard output, beside the status line.
  const auto result = [&](std::string_view outcome, int code) {
    if (!json) return code;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["id"] = murl_id;
    record["outcome"] = outcome;
    record["pid"] = running && running->pid ? nlohmann::ordered_json(*running->pid)
                                            : nlohmann::ordered_json(nullptr);
    if (!write_output(
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")) {
      return fatal_error(kTool, "cannot write to standard output");
    }
    return code;
  };
  // A request left in a perch without a listener would stop the next one
  // at its first pass, so none is written then.
  if (!running) {
    print_error(fmt::format("murl stop: no listener runs as '{}'\n", murl_id));
    return result("not_running", kExitFailure);
  }
  const fs::path perch = perch_path(murl_id);
  const fs::path request = stop_in(perch);
  if (const auto ec = platform::create_private_file_if_missing(request)) {
    return fatal_error(kTool, fmt::format("cannot write the stop request: {}", ec.message()));
  }
  // The lock goes with the process, however it ends; without one, the pid
  // is all there is.
  const auto still_runs = [&] {
    if (running->by_lock) return perch_owner(perch).has_value();
    return running->pid && is_process_alive(*running->pid);
  };
  const std::string who = running->pid ? fmt::format("'{}' (pid {})", murl_id, *running->pid)
                                       : fmt::format("'{}'", murl_id);
  // A steady clock keeps the limit right when the system time is changed.
  const Clock::time_point give_up = Clock::now() + wait;
  bool runs = true;
  for (;;) {
    // Looks before testing the deadline, so even a wait of 0 checks once.
    runs = still_runs();
    if (!runs || Clock::now() >= give_up) break;
    std::this_thread::sleep_for(kStopLookInterval);
  }
  // Read after the last look at the process. The request counts as taken when both it and the
  // ready marker are gone.
  const bool taken = !entry_exists(request) && !entry_exists(ready_in(perch));
  if (!runs && !taken) {
    // Nobody took the request, so it is removed here; otherwise it would stop the next listener of
    // this perch.
    remove_file_quietly(request);
    print_error(fmt::format("{} ended before it took the stop request\n", who));
    return result("ended", kExitOk);
  }
  if (!runs) {
    print_error(fmt::format("{} took the stop request and ended\n", who));
    return result("stopped", kExitOk);
  }
  // Applies to listeners found by pid alone. One that still holds its lock is still running, so it
  // goes on to the time-out below even if it took the request.
  if (taken && !running->by_lock) {
    // An ended child that its parent has not waited for keeps its pid.
    print_error(fmt::format("{} took the stop request; its process has not gone yet\n", who));
    return result("stopped", kExitOk);
  }
  remove_file_quietly(request);
  print_error(fmt::format("murl stop: {} did not stop within {}s; the stop request is withdrawn\n",
                          who, wait.count()));
  return result("timed_out", kExitFatal);
}

}  // namespace kiv
