#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// How long `git remote get-url origin` may take before it is killed and the
/// origin name counts as absent.
inline constexpr std::chrono::milliseconds kGitTimeLimit{3000};

/// The project names of the current directory: see detect_project_names_at.
/// Empty when the current directory cannot be read.
std::vector<std::string> detect_project_names();

/// The project names of `dir`, at most two, without duplicates: the name of
/// its repository's root directory, then the repository name of the origin
/// remote when it differs; outside a repository just the last component of
/// `dir` (and git is not asked); empty when that has no valid name.
std::vector<std::string> detect_project_names_at(const std::filesystem::path& dir);

/// The last component of the nearest directory at or above `start` that
/// holds an entry named ".git" (directory or file); none when there is no
/// such directory or its name is not valid UTF-8.
std::optional<std::string> git_root_name(const std::filesystem::path& start);

/// The repository name of the origin remote as git reports it for `dir`;
/// none when git cannot be started, fails, exceeds kGitTimeLimit or writes
/// something that is not UTF-8.
std::optional<std::string> git_remote_repo_name(const std::filesystem::path& dir);

/// The part after the last "/", then after the last ":", without a final
/// ".git"; none when the URL or the result is empty.
std::optional<std::string> repo_name_from_url(std::string_view url);

/// Appends the names not yet in the perch record's `project_history` (bare
/// strings, kept in their order) and leaves every other key as it was; does
/// not touch the file when nothing is new or it is not a JSON object.
/// Failures are ignored.
void record_project_names(std::string_view murl_id, const std::vector<std::string>& names);

}  // namespace kiv
