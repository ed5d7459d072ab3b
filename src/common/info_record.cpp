/*
 * Turns perch records into JSON text and back, and replaces their file on disk. Reading runs from
 * a size-bounded file read through the strict parser to field-by-field checks, where one bad field
 * makes the whole record come back as none. Writing builds the JSON in a fixed key order,
 * serialises it, and moves a finished temporary file over the old one. Marking a perch busy joins
 * both halves: it reads the record, swaps the pid for a word and writes it back, giving up quietly
 * where write_info_json would end in a fatal error.
 */
#include "common/info_record.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/murlery.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSerializeFailed = "Failed to serialize info.json";
constexpr const char* kWriteFailed = "Failed to write info.json";
constexpr std::string_view kVerbatimPrefix = "//?/";

// Indexed by the numeric value of PerchState, so the order must match the enum: live is 2 and
// finds "live". A new state needs its name at the same position here, because both conversions
// below rely on it.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// ---- reading -------------------------------------------------------------

const Json* member(const Json& object, const char* key) {
  // The pointer refers into `object` and lasts only as long as that does.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer token that fits 32 bits. A token with a fraction or
// an exponent (12.0, 1e3) is a float to the parser and is not taken.
std::optional<std::uint32_t> as_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 4294967295 is taken. 4294967296 skips this return and ends as none, where a bare cast would
    // have wrapped it to 0.
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0;  // "-0"
  }
  return std::nullopt;
}

// False covers a missing key, null and any other type, and `out` then stays as it was. An empty
// string is accepted.
bool read_required_string(const Json& object, const char* key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Missing and null both mean absent.
bool read_optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  // True means "acceptable", not "present": `out` stays empty here, while a wrong type such as 5
  // fails the whole record.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_pid(const Json& object, PidValue& out) {
  const Json* value = member(object, "pid");
  if (value == nullptr) return false;
  // The number is tried first, so -5 or 1.5 falls through and fails the string check below. A
  // quoted "123" is kept as a word, and as_number() gives none for it.
  if (const auto n = as_u32(*value)) {
    out = PidValue::number(*n);
    return true;
  }
  if (!value->is_string()) return false;
  out = PidValue::text(value->get<std::string>());
  return true;
}

bool read_state(const Json& object, PerchState& out) {
  std::string name;
  if (!read_required_string(object, "state", name)) return false;
  const auto state = perch_state_from_string(name);
  if (!state) return false;
  out = *state;
  return true;
}

bool read_parent_pid(const Json& object, std::optional<std::uint32_t>& out) {
  const Json* value = member(object, "parent_pid");
  if (value == nullptr || value->is_null()) return true;
  // Once the key is present and not null, it has to fit: a value as_u32 refuses rejects the record
  // instead of counting as no parent.
  out = as_u32(*value);
  return out.has_value();
}

// Elements are entry objects or bare names; the project-name update writes
// the names, and a record holding them must stay readable.
std::optional<ProjectHistoryItem> read_history_item(const Json& element) {
  if (element.is_string()) return ProjectHistoryItem(element.get<std::string>());
  if (!element.is_object()) return std::nullopt;
  ProjectHistoryEntry entry;
  if (!read_required_string(element, "name", entry.name) ||
      !read_required_string(element, "branch", entry.branch) ||
      !read_required_string(element, "first_seen", entry.first_seen) ||
      !read_required_string(element, "last_seen", entry.last_seen)) {
    return std::nullopt;
  }
  return ProjectHistoryItem(std::move(entry));
}

bool read_history(const Json& object, std::vector<ProjectHistoryItem>& out) {
  const Json* value = member(object, "project_history");
  if (value == nullptr) return true;
  if (!value->is_array()) return false;  // null included
  for (const Json& element : *value) {
    auto item = read_history_item(element);
    // One bad element rejects the record. Items already pushed do not matter, since
    // record_from_json then drops the half-filled result.
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

std::optional<InfoJson> record_from_json(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  InfoJson r;
  // The chain stops at the first field that fails. A field added to InfoJson has to be read here
  // and written in record_json, or mark_busy would lose it when it rewrites a record.
  const bool ok = read_required_string(doc, "murl_id", r.murl_id) &&
                  read_required_string(doc, "started", r.started) &&
                  read_required_string(doc, "mode", r.mode) && read_pid(doc, r.pid) &&
                  read_required_string(doc, "session_id", r.session_id) &&
                  read_state(doc, r.state) && read_parent_pid(doc, r.parent_pid) &&
                  read_optional_string(doc, "parent_id", r.parent_id) &&
                  read_optional_string(doc, "agent_id", r.agent_id) &&
                  read_optional_string(doc, "cwd", r.cwd) && read_history(doc, r.project_history);
  if (!ok) return std::nullopt;
  return r;
}

// ---- writing -------------------------------------------------------------

Json history_item_json(const ProjectHistoryItem& item) {
  if (const auto* name = std::get_if<std::string>(&item)) return *name;
  const auto& entry = std::get<ProjectHistoryEntry>(item);
  Json object = Json::object();
  object["name"] = entry.name;
  object["branch"] = entry.branch;
  object["first_seen"] = entry.first_seen;
  object["last_seen"] = entry.last_seen;
  return object;
}

Json record_json(const InfoJson& r) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the key
  // order in the file.
  Json doc = Json::object();
  doc["murl_id"] = r.murl_id;
  doc["started"] = r.started;
  doc["mode"] = r.mode;
  if (const auto n = r.pid.as_number()) {
    doc["pid"] = *n;
  } else {
    doc["pid"] = std::get<std::string>(r.pid.value);
  }
  doc["session_id"] = r.session_id;
  doc["state"] = std::string(to_string(r.state));
  if (r.parent_pid) doc["parent_pid"] = *r.parent_pid;
  if (r.parent_id) doc["parent_id"] = *r.parent_id;
  if (r.agent_id) doc["agent_id"] = *r.agent_id;
  if (r.cwd) doc["cwd"] = *r.cwd;
  // Leaving out an empty history reads back the same, because read_history takes a missing key as
  // empty. A null there would be refused.
  if (!r.project_history.empty()) {
    Json history = Json::array();
    for (const auto& item : r.project_history) history.push_back(history_item_json(item));
    doc["project_history"] = std::move(history);
  }
  return doc;
}

// The serialiser refuses text that is not valid UTF-8.
Result<std::string, std::string> try_serialize(const InfoJson& record) {
  try {
    return record_json(record).dump();
  } catch (const Json::exception& e) {
    // Handing the error back lets each caller decide: serialize_info_json makes it fatal,
    // mark_busy skips the write.
    return Err(std::string(e.what()));
  }
}

std::string temp_name_for(const fs::path& info_file) {
  static std::atomic<std::uint64_t> counter{0};
  // The pid separates processes and the atomic counter separates calls within one, threads
  // included. For info.json, process 4120's first name starts with ".info.json.4120-0-".
  return fmt::format(".{}.{}-{}-{}.tmp", platform::path_to_utf8(info_file.filename()),
                     platform::current_pid(), counter.fetch_add(1), unpredictable_number());
}

}  // namespace

std::string_view to_string(PerchState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<PerchState> perch_state_from_string(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

InfoJson make_info_json(std::string murl_id, std::string mode, std::uint32_t pid,
                        std::string session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson r;
  r.murl_id = std::move(murl_id);
  r.started = local_time_stamp();
  r.mode = std::move(mode);
  r.pid = PidValue::number(pid);
  r.session_id = std::move(session_id);
  r.state = state;
  r.parent_pid = parent_pid;
  r.cwd = std::move(cwd);
  return r;
}

std::string serialize_info_json(const InfoJson& record) {
  auto bytes = try_serialize(record);
  // The next line takes the value unchecked, so it relies on fail_fatal not returning.
  if (!bytes) fail_fatal(kSerializeFailed, bytes.error());
  return std::move(bytes).value();
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  const auto doc = parse_strict_json(text);
  if (!doc) return std::nullopt;
  return record_from_json(*doc);
}

std::optional<InfoJson> read_info_json(const fs::path& info_file) {
  // Other programs may put anything here: it is read without waiting, only
  // as a regular file, and only up to the bound.
  const auto text = platform::read_own_file(info_file, kInfoRecordMaxBytes);
  if (!text) return std::nullopt;
  return parse_info_json(*text);
}

std::error_code replace_info_file(const fs::path& info_file, std::string_view bytes) {
  // The temporary file sits in the target's own directory, so the replacement stays within one
  // file system.
  const fs::path temp =
      info_file.parent_path() / platform::path_from_utf8(temp_name_for(info_file));
  std::error_code ec = platform::write_new_private_file(temp, bytes);
  if (!ec) ec = platform::replace_file(temp, info_file);
  // Covers a failed write as well as a failed replacement. `ec` keeps the original error, as the
  // outcome of the clean-up is not looked at.
  if (ec) remove_file_quietly(temp);
  return ec;
}

void write_info_json(const fs::path& info_file, const InfoJson& record) {
  // Serialising comes before any file is touched, so a record that cannot be serialised leaves the
  // old file in place.
  const std::string bytes = serialize_info_json(record);
  if (const auto ec = replace_info_file(info_file, bytes)) fail_fatal(kWriteFailed, ec);
}

std::optional<std::uint32_t> read_perch_pid(const fs::path& perch_dir) {
  const auto record = read_info_json(info_in(perch_dir));
  if (!record) return std::nullopt;
  return record->pid.as_number();
}

namespace {
void mark_busy(const fs::path& info_file, std::optional<std::uint32_t> owner) {
  auto record = read_info_json(info_file);
  if (!record) return;
  // With owner 4120, a record naming 5200 is left alone, and so is one already holding a word,
  // since its as_number() is empty and differs from any owner. Without an owner the check is
  // skipped.
  if (owner && record->pid.as_number() != owner) return;
  record->pid = PidValue::text(kBusyPid);
  // A record that was read is valid UTF-8 throughout, so it serialises.
  const auto bytes = try_serialize(*record);
  if (bytes) ignore_result(replace_info_file(info_file, *bytes));
}
}  // namespace

void mark_perch_busy(const fs::path& info_file) { mark_busy(info_file, std::nullopt); }

void mark_perch_busy_if_owned(const fs::path& info_file, std::uint32_t pid) {
  mark_busy(info_file, pid);
}

std::string new_session_id() {
  const auto nanos = unix_now_nanos();
  if (!nanos) fail_fatal(kClockBeforeEpoch, std::string_view());
  return fmt::format("{}-{}", *nanos, platform::current_pid());
}

std::string normalize_path(const fs::path& path) {
  // Bad bytes are replaced first, so the result is valid UTF-8 and can be stored in a record's
  // `cwd`, which the serialiser would otherwise refuse.
  std::string text = utf8_lossy(platform::path_to_utf8(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Has to follow the slash conversion, because the prefix is compared in its forward-slash form:
  // \\?\C:\work becomes //?/C:/work and then C:/work.
  if (text.starts_with(kVerbatimPrefix)) text.erase(0, kVerbatimPrefix.size());
  return text;
}

}  // namespace kiv
