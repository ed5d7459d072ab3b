#pragma once

// `murl bridge`: its words, and the hand-off to the bridge's own program.
// The bridge links the NATS client library, and with it TLS and protocol
// buffers; murl does not, so that none of them is loaded and relocated at
// every start of a command that lives a few milliseconds. `murl bridge`
// reads its words as every command does, then becomes the bridge program
// installed beside it, which reads the same words again and runs.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "platform/user_dirs.h"

namespace kiv {

/// File name of the bridge's program, in the directory of murl's own.
inline const std::string kBridgeProgramName = platform::executable_file_name("murl-bridge");

/// Whether this build has the bridge program (not on Windows for now).
bool bridge_built();

/// Defines the bridge's positional and options on `command` into `options`,
/// with its help: `murl bridge` and the bridge program take the same words.
void define_bridge_command(CLI::App& command, bridge::BridgeOptions& options);

/// The servers of KIV_NATS_URL (comma-separated) when `options` names none.
void servers_from_environment(bridge::BridgeOptions& options);

/// `murl bridge`: runs the bridge program found beside the running murl (not
/// through PATH), when nobody but this user and the system could have
/// written it, in this process's place with `args`, the words after
/// "bridge". Gives the exit code to end with: the bridge's own where the
/// process cannot become it, 70 when it cannot be found, is distrusted or
/// cannot be started, 64 in a build without the bridge.
int hand_off_to_bridge(const std::vector<std::string>& args);

}  // namespace kiv
