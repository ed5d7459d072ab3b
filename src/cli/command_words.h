#pragma once

// What the definitions of murl's commands share: their footers, the
// numbers they take, and how CLI11's own output and errors are shown. The
// bridge's program defines its command with these too.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

/// A command's footer: its examples (each one works when pasted, on any
/// day), how a text that begins with "-" is given (with `dash_example`, when
/// the command takes one), and the exit codes that this command can end
/// with, and no others.
std::string command_footer(std::string_view example, std::string_view exit_codes,
                           std::string_view dash_example = {});

/// A validator of plain decimals from `low` to `high`: CLI11 alone would
/// read "010" as octal and "0x3" as hexadecimal.
CLI::Validator plain_decimal(std::uint64_t low, std::uint64_t high);

/// Shows what CLI11 says for `e` (help, version) through the program's
/// writers, which a console takes as its own text whatever its code page,
/// and gives the exit code that goes with it.
int print_cli_exit(const CLI::App& app, const CLI::Error& e);

/// `text` as one line: CLI11's and the system's errors may hold line feeds.
std::string one_line(std::string_view text);

}  // namespace kiv
