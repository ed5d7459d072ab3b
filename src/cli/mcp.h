#pragma once

// murl mcp: the toolkit as a Model Context Protocol server on standard input
// and output (JSON-RPC 2.0, one message a line), so that an agent host can
// let its agent send messages, set and cancel alarms and look at listeners
// and spools. Each tool runs the murl command that does the same work, with
// its JSON output, in a process of its own: the same code, the same checks
// and the same words as on the command line, and nothing half-written when
// one fails.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

/// The protocol versions this server speaks, newest first.
extern const std::vector<std::string> kMcpProtocolVersions;

/// What a tool's murl command did.
struct CommandRun {
  int exit_code = -1;
  std::string out;  // its standard output (the JSON of --json)
  std::string err;  // its standard error (what went wrong, in its words)
};

/// Runs one murl command with `args`, capturing what it writes.
using CommandRunner = std::function<CommandRun(const std::vector<std::string>& args)>;

/// One session with a client.
struct McpSession {
  std::optional<std::string> as_id;  // the calling agent: default sender and alarm id
  CommandRunner run;
  bool initialized = false;
};

/// The answer to one JSON-RPC message (none for a notification).
std::optional<nlohmann::ordered_json> handle_mcp_message(McpSession& session,
                                                         const nlohmann::ordered_json& message);

/// The answer to one line of input: a parse error for a line that is not
/// JSON, else as handle_mcp_message.
std::optional<nlohmann::ordered_json> handle_mcp_line(McpSession& session, const std::string& line);

/// murl mcp: serves standard input until it ends; 0 then, 70 when the
/// program's own file cannot be found to run the tools.
int mcp_tool(const std::optional<std::string>& as_id);

}  // namespace kiv
