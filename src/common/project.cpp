#include "common/project.h"

#include <set>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "platform/command.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kGitProgram = "git";
constexpr const char* kGitMarker = ".git";
constexpr std::string_view kGitSuffix = ".git";
constexpr const char* kHistoryKey = "project_history";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The last component of a path ("/a/b/" gives b), when it is a valid name.
std::optional<std::string> last_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  const std::string text = platform::path_to_utf8(name);
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> detect_project_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return detect_project_names_at(cwd);
}

std::vector<std::string> detect_project_names_at(const fs::path& dir) {
  // None also stands for a root whose name is not valid; such a repository is treated like a plain
  // directory.
  const auto root = git_root_name(dir);
  if (!root) {
    auto name = last_component(dir);
    if (!name) return {};
    return {std::move(*name)};
  }
  std::vector<std::string> names{*root};
  // Asked for the directory itself, not the root: git finds the repository.
  if (auto remote = git_remote_repo_name(dir); remote && *remote != *root) {
    names.push_back(std::move(*remote));
  }
  return names;
}

std::optional<std::string> git_root_name(const fs::path& start) {
  for (fs::path dir = start;;) {
    if (entry_exists(dir / kGitMarker)) return last_component(dir);
    fs::path parent = dir.parent_path();
    // The root directory is its own parent, which ends the climb there. A relative path such as
    // "a/b" ends at "a", whose parent is empty.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> git_remote_repo_name(const fs::path& dir) {
  // Started by the absolute path that PATH gives, never through a search
  // that could find a git of the working directory (a cloned project's).
  const auto git = platform::find_program_on_path(kGitProgram);
  if (!git) return std::nullopt;
  const auto run = platform::run_command(
      platform::path_to_utf8(*git),
      {"-C", platform::path_to_utf8(dir), "remote", "get-url", "origin"}, kGitTimeLimit);
  if (!run || !run->succeeded() || !is_valid_utf8(run->output)) return std::nullopt;
  return repo_name_from_url(trim(run->output));
}

std::optional<std::string> repo_name_from_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) {
    url.remove_prefix(slash + 1);
  }
  // This serves forms without a slash: "example.invalid:tool.git" becomes "tool.git" here and
  // "tool" below.
  if (const auto colon = url.rfind(':'); colon != std::string_view::npos) {
    url.remove_prefix(colon + 1);
  }
  if (url.ends_with(kGitSuffix)) url.remove_suffix(kGitSuffix.size());
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

void record_project_names(std::string_view murl_id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const fs::path info_file = info_path(murl_id);
  const auto text = platform::read_own_file(info_file, kInfoRecordMaxBytes);
  if (!text) return;
  auto doc = parse_strict_json(*text);
  if (!doc || !doc->is_object()) return;
  // Only bare strings count as names; anything else in the array is kept.
  Json history = Json::array();
  if (const auto it = doc->find(kHistoryKey); it != doc->end() && it->is_array()) history = *it;
  std::set<std::string> known;
  for (const Json& element : history) {
    if (element.is_string()) known.insert(element.get<std::string>());
  }
  bool changed = false;
  for (const auto& name : names) {
    if (!known.insert(name).second) continue;
    history.push_back(name);
    changed = true;
  }
  if (!changed) return;
  (*doc)[kHistoryKey] = std::move(history);  // in place, or appended after every key
  try {
    ignore_result(replace_info_file(info_file, doc->dump()));
  } catch (const Json::exception&) {
    // A name that is not UTF-8 cannot be written; the record stays as it was.
  }
}

}  // namespace kiv
