#pragma once

#include <string>
#include <string_view>

namespace kiv {

/// `text` as one word of a POSIX shell, whatever it holds: inside single
/// quotes, each quote in it closed, escaped and opened again ('\''). The
/// mends that the tools print are commands to paste into a shell.
std::string shell_quoted(std::string_view text);

}  // namespace kiv
