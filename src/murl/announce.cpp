#include "murl/announce.h"

#include <fmt/format.h>

#include "common/env_text.h"
#include "common/murlery.h"
#include "common/process_tree.h"
#include "common/project.h"
#include "platform/fs.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {}  // namespace

std::optional<std::uint32_t> live_owner(const fs::path& perch, const fs::path& ready,
                                        std::uint32_t own_pid, bool force) {
  if (force || !entry_exists(ready)) return std::nullopt;
  // A successor started by a trampoline takes the perch over from it.
  if (text_env("MURL_HANDOFF_CHILD")) return std::nullopt;
  const auto pid = read_perch_pid(perch);
  // A record without a numeric pid, such as one marked busy, counts as having no owner, as do a
  // dead process and this process itself.
  if (!pid || *pid == own_pid || !is_process_alive(*pid)) return std::nullopt;
  return pid;
}

std::string duplicate_text(std::string_view murl_id, std::uint32_t pid) {
  return fmt::format("DUPLICATE:{} already has an active listener (pid {})", murl_id, pid);
}

std::string choose_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto from_env = text_env("MURL_SESSION_ID")) return *from_env;
  return new_session_id();
}

PerchState choose_state(bool psyche, bool live, const fs::path& info_file) {
  if (psyche) return PerchState::psyche;
  if (live) return PerchState::live;
  // Only live is inherited: a perch last recorded as psyche falls back to listener unless the flag
  // is given again.
  const auto earlier = read_info_json(info_file);
  if (earlier && earlier->state == PerchState::live) return PerchState::live;
  return PerchState::listener;
}

void write_perch_record(const fs::path& info_file, const Announcement& a) {
  std::optional<std::string> cwd;
  if (a.state == PerchState::live) {
    std::error_code ec;
    const fs::path dir = fs::current_path(ec);
    // A failed lookup leaves cwd empty and the record is still written.
    if (!ec) cwd = normalize_path(dir);
  }
  const InfoJson record =
      make_info_json(a.murl_id, a.mode, a.pid, a.session_id, a.state, find_host_pid(), cwd);
  write_info_json(info_file, record);
  record_project_names(a.murl_id, detect_project_names());
}

bool write_status_file(const fs::path& perch, const Announcement& a) {
  const std::string text = fmt::format("STATUS:{} pid={} mode={}", a.murl_id, a.pid, a.mode);
  // Renamed into place, so that whoever reads it meanwhile finds the old
  // text or the new one, never an empty file; a link there is replaced, and
  // a crash's temporary goes with the next start's clean-up.
  return !replace_info_file(status_in(perch), text);
}

}  // namespace kiv
