#pragma once

// The build puts this file before every source of ours outside the platform
// layer's own (see CMakeLists.txt). It refuses a narrow string joined,
// appended or concatenated to a path (`/`, `/=`, `+=`): the standard library
// takes such a string's bytes in the system's code page on Windows, not as
// UTF-8, so an id or a name outside ASCII would name another file there.
// Make the component with platform::path_from_utf8 (or take the path from
// the murlery module); a string literal, one of the fixed ASCII names, and a
// single character may still be joined.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiv::path_guard {

template <class T>
concept NarrowText = std::is_same_v<std::remove_cvref_t<T>, std::string> ||
    std::is_same_v<std::remove_cvref_t<T>, std::string_view>;

}  // namespace kiv::path_guard

#ifndef KIV_PLATFORM_LAYER
template <kiv::path_guard::NarrowText Text>
std::filesystem::path operator/(const std::filesystem::path& left, Text&& right) = delete;
// The path's own members take a narrow string exactly as these do: the call
// is then ambiguous or picks these, and fails either way.
std::filesystem::path& operator/=(std::filesystem::path& left, const std::string& right) = delete;
std::filesystem::path& operator/=(std::filesystem::path& left, std::string_view right) = delete;
std::filesystem::path& operator+=(std::filesystem::path& left, const std::string& right) = delete;
std::filesystem::path& operator+=(std::filesystem::path& left, std::string_view right) = delete;
#endif
