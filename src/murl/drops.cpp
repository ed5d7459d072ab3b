#include "murl/drops.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/delivery.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/murlery.h"
#include "murl/console.h"
#include "murl/events.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "platform/path.h"
#include "platform/trust.h"

namespace kiv {
namespace fs = std::filesystem;

std::vector<DropFile> drop_files_of(const fs::path& drop_root, std::string_view murl_id) {
  const fs::path dir = drop_root / ".claude";
  std::vector<DropFile> files;
  for (const std::string_view kind : {kCommuneKind, kSignoffKind}) {
    files.push_back({kind, dir / platform::path_from_utf8(fmt::format("{}-{}.md", murl_id, kind))});
  }
  return files;
}

namespace {

// Why the drop file at `path` does not count, or empty: it must be the
// user's own (not a link, not another user's) and lie, once every link
// above it is resolved, in the drop directory of the drop root itself.
std::string why_not_counted(const fs::path& path, const std::optional<fs::path>& canonical) {
  const std::string shown = platform::path_to_utf8(path);
  if (auto distrust = platform::why_distrusted(path, platform::TrustNeed::users_own)) {
    return fmt::format("{} {}", shown, distrust->fault);
  }
  const fs::path drop_dir = path.parent_path();
  const auto root = platform::canonical_path(drop_dir.parent_path());
  if (!canonical || !root || canonical->parent_path() != *root / drop_dir.filename()) {
    return fmt::format("{} lies outside {}", shown, platform::path_to_utf8(drop_dir));
  }
  return {};
}

}  // namespace

std::vector<Drop> scan_drops(const std::vector<DropFile>& files) {
  std::vector<Drop> drops;
  for (const DropFile& file : files) {
    if (!entry_exists(file.path)) continue;
    const auto canonical = platform::canonical_path(file.path);
    std::string refused = why_not_counted(file.path, canonical);
    const fs::path& shown = refused.empty() && canonical ? *canonical : file.path;
    drops.push_back({std::string(file.kind), normalize_path(shown), std::move(refused)});
  }
  return drops;
}

std::vector<Drop> scan_drops(const fs::path& drop_root, std::string_view murl_id) {
  return scan_drops(drop_files_of(drop_root, murl_id));
}

namespace {

// What the seen set keeps of a drop: a refused file and one that counts are
// two appearances even at one path, so that a planted link replaced in its
// place by a file of the user's own is forwarded (and the reverse is said).
std::string seen_key(const Drop& drop) {
  return drop.refused.empty() ? drop.path : "refused " + drop.path;
}

}  // namespace

std::vector<Drop> take_new_drops(std::set<std::string>& seen, const std::vector<Drop>& drops) {
  std::erase_if(seen, [&](const std::string& key) {
    return std::none_of(drops.begin(), drops.end(),
                        [&](const Drop& d) { return seen_key(d) == key; });
  });
  std::vector<Drop> fresh;
  for (const Drop& drop : drops) {
    if (seen.insert(seen_key(drop)).second) fresh.push_back(drop);
  }
  return fresh;
}

std::string companion_id(std::string_view murl_id) { return fmt::format("{}-psyche", murl_id); }

Step handle_drops(ListenerRun& run) {
  if (!run.drops.root) return std::nullopt;
  const auto drops = scan_drops(run.drops.files);
  for (const Drop& drop : take_new_drops(run.drops.seen, drops)) {
    if (!drop.refused.empty()) {
      warn(fmt::format("Not forwarding a drop file that is not the user's own: {}", drop.refused));
      continue;
    }
    const std::string event = file_drop_event(drop.kind, drop.path, run.options.murl_id);
    try {
      deliver_message(companion_id(run.options.murl_id), run.options.murl_id, event);
    } catch (...) {
      // A failure inside one delivery ends only that delivery.
    }
    if (drop.kind == kSignoffKind) {
      note(kMarkStop, fmt::format("STOP:{} (signoff dropped)", run.options.murl_id));
      remove_file_quietly(run.paths.ready);
      withdraw_run_endpoint(run);
      reset_perch(run.paths.perch);
      return ListenerEnding::exit_with(kExitOk);
    }
  }
  return std::nullopt;
}

}  // namespace kiv
