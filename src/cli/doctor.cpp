#include "cli/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/shell_text.h"
#include "cli/perch_tools.h"
#include "cli/tools.h"
#include "common/exit_codes.h"
#include "common/launch.h"
#include "common/murlery.h"
#include "common/process_tree.h"
#include "common/registry.h"
#include "common/relay.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "murl/console.h"
#include "murl/new_alarm.h"
#include "murl/stale_temps.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/trust.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

std::string shown(std::string_view id) { return escape_for_terminal(id); }

// The spool's own answer to "is this file whole?", read without writing.
std::optional<std::string> spool_damage(const fs::path& spool) {
  auto conn = SqliteConnection::open(spool);
  if (!conn) return to_string(conn.error());
  auto check = SqliteStatement::prepare(*conn, "PRAGMA quick_check");
  if (!check) return to_string(check.error());
  auto row = check->step();
  if (!row) return to_string(row.error());
  if (!*row) return std::string("no answer to the quick check");
  auto answer = check->column_text(0);
  if (!answer) return to_string(answer.error());
  if (*answer == "ok") return std::nullopt;
  // The answer comes in lines, under a heading that names the schema: a
  // problem is reported on one line.
  std::string damage;
  std::size_t at = 0;
  while (at <= answer->size()) {
    const std::size_t end = std::min(answer->find('\n', at), answer->size());
    const std::string_view line = std::string_view(*answer).substr(at, end - at);
    if (!line.empty() && !line.starts_with("*** in database ")) {
      damage += damage.empty() ? "" : "; ";
      damage += line;
    }
    at = end + 1;
  }
  return damage.empty() ? *answer : damage;
}

// A temporary file whose writer left it behind: one at work has it there for
// a moment only.
void examine_temporary(const fs::path& file, std::vector<DoctorFinding>& found) {
  std::error_code ec;
  const auto changed = fs::last_write_time(file, ec);
  if (ec || fs::file_time_type::clock::now() - changed < kStaleTempAge) return;
  const std::string path = platform::path_to_utf8(file);
  found.push_back({"temporary", fmt::format("a writer left its temporary file {}", path),
                   "rm " + shell_quoted(path)});
}

void examine_perch(const PerchSummary& s, std::vector<DoctorFinding>& found) {
  const fs::path perch = perch_path(s.id);
  const std::string id = shown(s.id);
  std::error_code ec;
  for (fs::directory_iterator it(perch, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (is_info_temp_name(name, kInfoName) || is_info_temp_name(name, kStatusName)) {
      examine_temporary(it->path(), found);
    }
  }
  if (!s.running && entry_exists(ready_in(perch))) {
    found.push_back({"perch", fmt::format("the ready marker of '{}' outlived its listener", id),
                     fmt::format("murl forget {} (or start its listener again)", id)});
  }
  if (!s.running) {
    if (auto pid = lookup_agent_pid(s.id, murlery_path());
        pid && *pid && !is_process_alive(**pid)) {
      found.push_back(
          {"registry",
           fmt::format("the registry row of '{}' names pid {}, which has ended", id, **pid),
           fmt::format("murl forget {} (or start its listener again)", id)});
    }
  }
  if (s.running && s.peers && *s.peers == kPeersOpen) {
    found.push_back({"peers", fmt::format("the listener of '{}' takes frames without proof", id),
                     fmt::format("murl stop {0} && murl poll {0} ... --strict-peers", id)});
  }
  if (entry_exists(spool_in(perch))) {
    if (const auto damage = spool_damage(spool_in(perch))) {
      found.push_back(
          {"spool", fmt::format("the spool of '{}' is damaged: {}", id, *damage),
           fmt::format("murl peek {0} to save what it can, then murl forget {0} --force", id)});
    }
  }
}

void examine_pulses(std::vector<DoctorFinding>& found) {
  std::error_code ec;
  for (fs::directory_iterator it(pulse_dir_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    const std::string path = platform::path_to_utf8(it->path());
    if (name.find(".json.damaged-") != std::string::npos) {
      found.push_back({"pulse file", fmt::format("a damaged pulse file was kept as {}", path),
                       "look at it, then remove it: rm " + shell_quoted(path)});
      continue;
    }
    const std::size_t json_at = name.find(".json");
    if (json_at != std::string::npos && name != name.substr(0, json_at) + ".json" &&
        is_pulse_temp_name(name, name.substr(0, json_at + 5))) {
      examine_temporary(it->path(), found);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (const auto size = fs::file_size(it->path(), ec); !ec && size > kPulseFileMaxBytes) {
      found.push_back(
          {"pulse file",
           fmt::format("the pulse file of '{}' is larger than {} bytes, and no alarm "
                       "of it fires",
                       shown(id), kPulseFileMaxBytes),
           // No tool changes such a file: set aside, it is kept
           // for a look, and the next alarm starts a new one.
           fmt::format("set it aside, then set anew the alarms of it that you "
                       "need: mv {} {}",
                       shell_quoted(path),
                       shell_quoted(fmt::format("{}.damaged-{}", path, now_epoch_seconds())))});
      continue;
    }
    const auto text = platform::read_own_file(it->path(), kPulseFileMaxBytes);
    if (!text) continue;
    const Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
      found.push_back({"pulse file",
                       fmt::format("the pulse file of '{}' is not a JSON array", shown(id)),
                       fmt::format("murl alarm {} ... (the next alarm keeps a copy and starts it "
                                   "anew)",
                                   shown(id))});
    }
  }
}

// The program a listener hands its perch to when the host application
// installs a new one: the plug-in record must name it, and it must be a
// program of the user's own or the system's that nobody else may replace.
void examine_handoff(std::vector<DoctorFinding>& found) {
  const auto record = plugin_record_path();
  if (!record || !entry_exists(*record)) return;  // no plug-in: nothing to hand off to
  const auto named = listener_exe_named_by(*record);
  if (!named) {
    found.push_back(
        {"plug-in record",
         fmt::format("the plug-in record {} {}, so no listener hands off",
                     platform::path_to_utf8(*record), named.error()),
         "install the plug-in again in the host application, which writes its record anew"});
    return;
  }
  if (!*named) return;  // a record of other plug-ins only
  const fs::path& exe = **named;
  const std::string where = platform::path_to_utf8(exe);
  std::error_code ec;
  if (!entry_exists(exe)) {
    found.push_back({"hand-off",
                     fmt::format("the plug-in record names {}, where no program is, so no "
                                 "listener hands off",
                                 where),
                     "install the plug-in again in the host application"});
  } else if (!platform::is_user_executable(exe)) {
    found.push_back(
        {"hand-off",
         fmt::format("{}, which the plug-in record names, is not a program you may run, so no "
                     "listener hands off",
                     where),
         fs::is_directory(exe, ec)
             ? fmt::format("remove the directory {} and install the plug-in again",
                           shell_quoted(where))
             : "chmod u+x " + shell_quoted(where)});
  } else if (const auto distrust = program_distrust(exe)) {
    // As the listener judges it: the program and every directory above it.
    const std::string fault =
        distrust->where == exe
            ? distrust->distrust.fault
            : fmt::format("lies in {}, which {}", platform::path_to_utf8(distrust->where),
                          distrust->distrust.fault);
    found.push_back({"hand-off",
                     fmt::format("the program that a hand-off would start, {}, {}", where, fault),
                     distrust->distrust.mend});
  }
}

// How long a message for another machine may wait for its receipt before
// the doctor calls it stuck: well beyond the bridge's first publications
// again, which come after a minute.
constexpr std::int64_t kBridgeBacklogAgeSecs = 10 * 60;

std::string messages_text(std::int64_t count) {
  return count == 1 ? std::string("1 message") : fmt::format("{} messages", count);
}

// The bridge to other machines, where the home has one: whether it runs,
// whether it reaches a server (from the status that it keeps), and how long
// the oldest message for another machine has waited for its receipt.
void examine_bridge(const PerchSummary& s, std::vector<DoctorFinding>& found) {
  const std::int64_t waiting = s.undelivered.value_or(0);
  if (!s.running) {
    if (waiting > 0) {
      found.push_back({"bridge",
                       fmt::format("no bridge runs, and its spool holds {} for other machines",
                                   messages_text(waiting)),
                       "murl bridge <this machine's name> --server URL"});
    }
    return;
  }
  const auto& status = s.bridge;
  if (!status) return;  // a bridge that is starting has not told it yet
  const std::string host = shown(status->host);
  if (!status->server) {
    found.push_back(
        {"bridge", fmt::format("the bridge of {} reaches no NATS server", host),
         "check that a server it was given (--server, KIV_NATS_URL) runs and can be reached"});
  }
  if (status->oldest) {
    const std::int64_t age = now_epoch_seconds() - *status->oldest;
    if (age >= kBridgeBacklogAgeSecs) {
      found.push_back({"bridge",
                       fmt::format("the oldest of {} from {} has waited {} minutes for its "
                                   "receipt from the receiving machine",
                                   messages_text(status->backlog.value_or(1)), host, age / 60),
                       "check that the bridge of the machine it goes to runs (murl list there)"});
    }
  }
}

// A directory of the home that another user owns or may write: what is
// wrong, and how to mend it, as the listener would refuse it.
void examine_dir(std::string_view check, const fs::path& dir, std::vector<DoctorFinding>& found) {
  if (!entry_exists(dir)) return;
  const auto problem = private_dir_problem(dir);
  if (!problem) return;
  constexpr std::string_view kMend = "; to mend it: ";
  const std::size_t at = problem->find(kMend);
  found.push_back({std::string(check), problem->substr(0, at),
                   at == std::string::npos ? std::string("make it yours alone")
                                           : problem->substr(at + kMend.size())});
}

}  // namespace

std::vector<DoctorFinding> examine_home() {
  std::vector<DoctorFinding> found;
  for (const fs::path& dir : {kiv_home_path(), murlery_path(), pulse_dir_path()}) {
    examine_dir("home", dir, found);
  }
  const auto summaries = survey_perches();
  if (!summaries) {
    found.push_back({"home", summaries.error(),
                     "make it readable by you alone: chmod 700 " +
                         shell_quoted(platform::path_to_utf8(murlery_path()))});
  } else {
    for (const PerchSummary& summary : *summaries) {
      examine_dir("perch", perch_path(summary.id), found);
      examine_perch(summary, found);
      if (summary.id == kBridgeId) examine_bridge(summary, found);
    }
  }
  examine_pulses(found);
  examine_handoff(found);
  return found;
}

int doctor_tool(bool json) {
  const std::vector<DoctorFinding> found = examine_home();
  std::string text;
  if (json) {
    Json problems = Json::array();
    for (const DoctorFinding& f : found) {
      problems.push_back({{"check", f.check}, {"problem", f.problem}, {"mend", f.mend}});
    }
    Json record = Json::object();
    record["problems"] = std::move(problems);
    text = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  } else {
    for (const DoctorFinding& f : found) {
      text += fmt::format("{}: {}; mend: {}\n", f.check, f.problem, f.mend);
    }
    if (found.empty()) text = "no problems found\n";
  }
  if (!write_output(text)) return fatal_error("doctor", "cannot write to standard output");
  return found.empty() ? kExitOk : kExitFailure;
}

}  // namespace kiv
