/*
 * Keeps the listener's writes from following planted links: one pass clears the whole set of
 * paths, and later single writes replace a link themselves, both warning on the console.
 */
#include "murl/own_files.h"

#include <string>

#include "common/murlery.h"
#include "common/sqlite.h"
#include "murl/console.h"
#include "murl/new_alarm.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

void replace_link(const fs::path& path) {
  if (auto replaced = remove_planted_link(path)) warn(*replaced);
}

}  // namespace

bool write_listener_file(const fs::path& path, std::string_view text) {
  const OwnFileWritten written = write_own_file(path, text);
  // Warned about before the error is looked at, so a replaced link is reported even when the write
  // fails.
  if (written.replaced_link) warn(*written.replaced_link);
  return !written.error;
}

void replace_planted_links(const RunPaths& paths) {
  const fs::path& perch = paths.perch;
  for (const fs::path& file :
       {ready_in(perch), info_in(perch), status_in(perch), idle_ready_in(perch),
        idle_ready_kept_in(perch), has_messages_in(perch), owner_lock_in(perch),
        takeover_request_in(perch), inbox_in(perch), paths.pulse_file,
        pulse_lock_path(paths.pulse_file)}) {
    replace_link(file);
  }
  // SQLite opens side files by name beside the database, so checking the main file alone would not
  // do.
  for (const fs::path& store : {spool_in(perch), registry_in(paths.murlery)}) {
    for (const fs::path& file : database_files(store)) replace_link(file);
  }
}

}  // namespace kiv
