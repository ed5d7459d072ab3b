// own_files: the listener's own files in the home, never reached through a
// link that someone planted in their place.
#pragma once

#include <filesystem>
#include <string_view>

#include "murl/listener_run.h"

namespace kiv {

/// Writes a marker or the status file (write_own_file); a link that stood
/// in its place is replaced, and a warn line says so. Whether it was written.
bool write_listener_file(const std::filesystem::path& path, std::string_view text);

/// At start-up, before any of them is opened: removes each link that stands
/// where one of the run's own files belongs (the perch's markers, records,
/// lock, inbox and spool with SQLite's side files; the pulse file with its
/// lock; the registry with its side files), each with a warn line, so that
/// the file is made anew in its place.
void replace_planted_links(const RunPaths& paths);

}  // namespace kiv
