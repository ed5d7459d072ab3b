#pragma once

// The argument and environment vectors that posix_spawn takes, made alike
// for both POSIX launchers (child_process.cpp and spawn.cpp).

#include <string>
#include <utility>
#include <vector>

namespace kiv::platform::posix {

/// The texts of an exec vector: the program's path, then its arguments.
inline std::vector<std::string> argument_texts(const std::string& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  return texts;
}

/// The texts of an environment vector: "name=value" of each variable.
inline std::vector<std::string> environment_texts(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> texts;
  texts.reserve(variables.size());
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  return texts;
}

/// Pointers into `texts` with the closing null that exec expects; valid while
/// `texts` lives unchanged.
inline std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace kiv::platform::posix
