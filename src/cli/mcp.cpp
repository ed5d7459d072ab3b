/*
 * Reads JSON-RPC messages from standard input one line at a time and writes at most one answer
 * line for each before it reads the next. A line is parsed, its method is dispatched, and a
 * tools/call request is looked up in a static table whose entries turn JSON arguments into a
 * command line and the command's JSON back into a result object. Session state is the default id
 * and the runner that starts the child process. Bad protocol input becomes a JSON-RPC error, while
 * a tool that fails becomes an ordinary result marked isError.
 */
#include "cli/mcp.h"

#include <fmt/format.h>

#include <cstdint>
#include <iostream>
#include <thread>

#include "cli/tools.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/murlery.h"
#include "murl/console.h"
#include "murl/poll.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {

using Json = nlohmann::ordered_json;

// The order matters: initialize_result takes the front element as its fallback, so a new version
// belongs at the start of the list.
const std::vector<std::string> kMcpProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                       "2024-11-05"};

namespace {

// JSON-RPC's own error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Also carries tool failures, since call_tool returns them as results; only faults in the request
// itself go through rpc_error.
Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json text_property(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json object_schema(Json properties, std::vector<std::string> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // A tool with no mandatory argument gets no "required" key at all, rather than an empty list.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// A tool's failure: the murl command's own words, as the command line shows
// them. The session goes on.
Json tool_error(const std::string& words) {
  // A copy is trimmed, so "no such id\r\n" is sent as "no such id"; line breaks inside the text
  // stay.
  std::string text = words;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

// The same data goes out twice: serialized as text for clients that read only content, and as an
// object for those that read structuredContent.
Json tool_result(const Json& structured) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", structured.dump()}}})},
              {"structuredContent", structured},
              {"isError", false}};
}

// The arguments of one call: text values only, each given or not.
struct Arguments {
  // A reference, not a copy: an Arguments must not outlive the JSON it reads. call_tool builds one
  // just for the call to the tool's command function.
  const Json& json;
  std::optional<std::string> text(const char* name) const {
    const auto it = json.find(name);
    // An explicit null counts as not given, but an empty string counts as given and is passed on.
    if (it == json.end() || it->is_null()) return std::nullopt;
    // These helpers report bad input as std::invalid_argument because that is the one exception
    // type call_tool turns into a tool error.
    if (!it->is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be text", name));
    return it->get<std::string>();
  }
  // A count of seconds, given as a JSON number or not at all.
  std::optional<std::string> seconds(const char* name) const {
    const auto it = json.find(name);
    if (it == json.end() || it->is_null()) return std::nullopt;
    // The type test has to come first: get<double>() on a string would throw the JSON library's
    // own exception, which call_tool does not catch. Zero is accepted.
    if (!it->is_number() || it->get<double>() < 0) {
      throw std::invalid_argument(fmt::format("\"{}\" must be a number of seconds", name));
    }
    // The option needs text, so 5 becomes "5" and 2.5 becomes "2.5".
    return it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : it->dump();
  }
  std::string required(const char* name) const {
    auto value = text(name);
    if (!value) throw std::invalid_argument(fmt::format("\"{}\" is required", name));
    return *value;
  }
  // An id that the session's --as stands in for when it is not given.
  std::string id_or_as(const char* name, const McpSession& session) const {
    // An id in the call wins over the session's, so one session can act on other listeners too.
    if (auto value = text(name)) return *value;
    if (session.as_id) return *session.as_id;
    throw std::invalid_argument(fmt::format("\"{}\" is required (no --as was given)", name));
  }
};

// One tool: its description for tools/list, and the murl command it runs.
// Every value from the caller goes after "--" (or after "=" of its option),
// so that none can be taken for an option of the command.
struct Tool {
  const char* name;
  const char* title;
  const char* description;
  // Both schemas are only shown to the client by tools/list; the checks made on a call are those
  // in the command function and in the murl command itself.
  Json input_schema;
  Json output_schema;
  // Builds the arguments for murl, with the subcommand first; call_tool names args[0] in its
  // messages, so the list must not be empty. Throwing std::invalid_argument refuses the call
  // before any process starts.
  std::function<std::vector<std::string>(const Arguments&, const McpSession&)> command;
  // The command's JSON output as the object that the output schema names.
  std::function<Json(Json)> structure;
  // An exit code besides 0 that still ends with a result, not an error.
  int also_a_result = kExitOk;
};

// Puts a command's bare list under a key, because structuredContent has to be an object: [] under
// "alarms" becomes {"alarms": []}.
Json wrap(const char* key, Json value) { return Json{{key, std::move(value)}}; }

// Built once, on the first call, and then shared; the returned reference stays valid for the life
// of the program. The order here is the order tools/list shows.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"send_message", "Send a message",
       "Send a message to a listener (an agent's murl id, or <id>@<host> on another machine "
       "through the bridge). The outcome says whether the listener took it (delivered), it "
       "waits in its spool (spooled) or in the bridge's (relayed), or whether nobody can tell "
       "(unconfirmed: the listener may still print it; sending again with the same message_id "
       "is safe).",
       object_schema(
           {{"to", text_property("The recipient's id")},
            {"body", text_property("The message text (UTF-8)")},
            {"from", text_property("The sender's id (default: the server's --as)")},
            {"message_id", text_property("Its id (default: a fresh one): a retry with the same "
                                         "id is printed once")},
            {"wait_seconds",
             Json{{"type", "number"},
                  {"description",
                   "Wait up to this long for the listener (of this machine) to print it; "
                   "\"printed\" then says whether it did (it stays queued if not)"}}}},
           {"to", "body"}),
       object_schema({{"outcome", Json{{"type", "string"}}},
                      {"id", Json{{"type", "string"}}},
                      {"to", Json{{"type", "string"}}},
                      {"recipient_has_run", Json{{"type", "boolean"}}},
                      {"printed", Json{{"type", "boolean"}}}},
                     {"outcome"}),
       [](const Arguments& a, const McpSession& s) {
         std::vector<std::string> args = {"send", "--json"};
         // The sender is the call's "from", else the session's id; with neither, no --from is
         // passed and the command decides.
         if (auto from = a.text("from") ? a.text("from") : s.as_id)
           args.push_back("--from=" + *from);
         if (auto id = a.text("message_id")) args.push_back("--id=" + *id);
         if (auto wait = a.seconds("wait_seconds")) args.push_back("--wait=" + *wait);
         // For example, to "bob" and body "-x" in a session started as "amy" give: send --json
         // --from=amy -- bob -x. Without the "--", that body would be read as an option.
         args.insert(args.end(), {"--", a.required("to"), a.required("body")});
         return args;
       },
       [](Json out) { return out; }, kExitNotConfirmed},
      {"set_alarm", "Set an alarm",
       "Set an alarm for a listener: at its time the listener prints it to its agent. The time "
       "takes every form murl alarm takes: an epoch second, +N seconds, a duration (90s, 5m, "
       "1h30m, 2d), a clock time (14:30) or an ISO 8601 date and time. With every, it comes "
       "again that long after each time (when may then be left out); with daily, each day at "
       "that local time (without when).",
       object_schema({{"id", text_property("The listener's id (default: the server's --as)")},
                      {"when", text_property("When it is due")},
                      {"message", text_property("What the alarm says")},
                      {"every", text_property("Come again this long after each time (30m)")},
                      {"daily", text_property("Come each day at this local time (09:00)")}},
                     {"message"}),
       object_schema({{"id", Json{{"type", "string"}}},
                      {"epoch", Json{{"type", "integer"}}},
                      {"due", Json{{"type", "string"}}},
                      {"every", Json{{"type", "integer"}}},
                      {"daily", Json{{"type", "string"}}}},
                     {"epoch"}),
       [](const Arguments& a, const McpSession& s) {
         std::vector<std::string> args = {"alarm", "--json"};
         const auto every = a.text("every");
         const auto daily = a.text("daily");
         if (every) args.push_back("--every=" + *every);
         if (daily) args.push_back("--daily=" + *daily);
         // The positional order is id, time, message, and the time may be absent. With every "30m"
         // and message "tea" for "amy" the result is: alarm --json --every=30m -- amy tea.
         args.insert(args.end(), {"--", a.id_or_as("id", s)});
         // murl alarm says what a missing or extra time means with a rule.
         if (auto when = a.text("when")) {
           args.push_back(*when);
         } else if (!every && !daily) {
           // Without this check the message would stand alone after the id, with neither a time
           // nor a rule to say when it is due.
           throw std::invalid_argument("\"when\" is required (without every or daily)");
         }
         args.push_back(a.required("message"));
         return args;
       },
       [](Json out) { return out; }},
      {"list_alarms", "List pending alarms", "The pending alarms of a listener, in due order.",
       object_schema({{"id", text_property("The listener's id (default: the server's --as)")}}),
       object_schema({{"alarms", Json{{"type", "array"}}}}, {"alarms"}),
       [](const Arguments& a, const McpSession& s) {
         return std::vector<std::string>{"alarms", "--json", "--", a.id_or_as("id", s)};
       },
       [](Json out) { return wrap("alarms", std::move(out)); }},
      {"cancel_alarm", "Cancel an alarm",
       "Cancel a pending alarm of a listener by its alarm id (as list_alarms shows it), or every "
       "alarm due at a time.",
       object_schema({{"id", text_property("The listener's id (default: the server's --as)")},
                      {"alarm_id", text_property("The alarm's id")},
                      {"at", text_property("Instead: every alarm due then")}}),
       object_schema({{"cancelled", Json{{"type", "array"}}}}, {"cancelled"}),
       [](const Arguments& a, const McpSession& s) {
         const auto alarm_id = a.text("alarm_id");
         const auto at = a.text("at");
         // The two flags are equal when both arguments are given or both are missing, so this one
         // test refuses both cases.
         if (alarm_id.has_value() == at.has_value()) {
           throw std::invalid_argument("give exactly one of \"alarm_id\" and \"at\"");
         }
         std::vector<std::string> args = {"cancel", "--json"};
         if (at) args.push_back("--at=" + *at);
         args.insert(args.end(), {"--", a.id_or_as("id", s)});
         // The alarm id is positional and must follow the listener's id, whereas a time travels as
         // the --at option before the "--".
         if (alarm_id) args.push_back(*alarm_id);
         return args;
       },
       [](Json out) { return wrap("cancelled", std::move(out)); }},
      {"list_listeners", "List listeners",
       "Every perch of this user: its listener running or stopped, what waits in its spool and "
       "its pending alarms.",
       object_schema(Json::object()),
       object_schema({{"listeners", Json{{"type", "array"}}}}, {"listeners"}),
       [](const Arguments&, const McpSession&) {
         // No value from the caller is used here, so no "--" is needed, and the session's id does
         // not narrow the list.
         return std::vector<std::string>{"list", "--json"};
       },
       [](Json out) { return wrap("listeners", std::move(out)); }},
      {"peek_messages", "Look at waiting messages",
       "The messages waiting in a listener's spool, without marking them delivered.",
       object_schema({{"id", text_property("The listener's id (default: the server's --as)")}}),
       object_schema({{"messages", Json{{"type", "array"}}}}, {"messages"}),
       [](const Arguments& a, const McpSession& s) {
         return std::vector<std::string>{"peek", "--json", "--", a.id_or_as("id", s)};
       },
       [](Json out) { return wrap("messages", std::move(out)); }},
  };
  return all;
}

Json tools_list() {
  Json list = Json::array();
  for (const Tool& tool : tools()) {
    list.push_back({{"name", tool.name},
                    {"title", tool.title},
                    {"description", tool.description},
                    {"inputSchema", tool.input_schema},
                    {"outputSchema", tool.output_schema}});
  }
  return Json{{"tools", list}};
}

// Runs one tool from arguments to result. Each failure on the way returns a tool_error, so the
// client still gets a normal answer to its request.
Json call_tool(McpSession& session, const Tool& tool, const Json& arguments) {
  std::vector<std::string> args;
  try {
    args = tool.command(Arguments{arguments}, session);
  } catch (const std::invalid_argument& e) {
    return tool_error(fmt::format("murl mcp: {}: {}", tool.name, e.what()));
  }
  const CommandRun run = session.run(args);
  // For tools that leave also_a_result at its default, both comparisons are with kExitOk.
  // send_message also lets kExitNotConfirmed through, so an unconfirmed send reports its outcome
  // as data instead of an error.
  if (run.exit_code != kExitOk && run.exit_code != tool.also_a_result) {
    // The command's own standard error is preferred; the exit code is named only when it wrote
    // nothing there.
    return tool_error(run.err.empty() ? fmt::format("murl {} ended with {}", args[0], run.exit_code)
                                      : run.err);
  }
  // The false turns exceptions off: output that is not JSON yields a discarded value, tested
  // below, instead of a throw that would leave the session loop.
  auto parsed = Json::parse(run.out, nullptr, false);
  if (parsed.is_discarded()) {
    return tool_error(fmt::format("murl {} printed no JSON: {}", args[0], run.out));
  }
  return tool_result(tool.structure(std::move(parsed)));
}

Json initialize_result(const Json& params) {
  // The client's version where this server speaks it, else its newest.
  std::string version = kMcpProtocolVersions.front();
  if (const auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    for (const auto& known : kMcpProtocolVersions) {
      // A client asking for "2024-11-05" gets that back; one asking for a version not in the list,
      // or for none, gets "2025-11-25".
      if (*it == known) version = known;
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "murl"}, {"version", KIV_VERSION}}},
              {"instructions",
               "kiv's tools: send messages to agents' listeners, set, list and cancel their "
               "alarms, and look at listeners and waiting messages."}};
}

}  // namespace

std::optional<Json> handle_mcp_message(McpSession& session, const Json& message) {
  // This also refuses a JSON array, so several messages batched on one line are not taken. The id
  // is null because none can be read.
  if (!message.is_object()) return rpc_error(nullptr, kInvalidRequest, "not a JSON-RPC message");
  const auto method_it = message.find("method");
  const bool has_id = message.contains("id");
  // The presence test guards the lookup, since operator[] on a const object requires the key to
  // exist. An "id" that is present but null still counts as a request and is answered.
  const Json id = has_id ? message["id"] : Json(nullptr);
  if (method_it == message.end() || !method_it->is_string()) {
    // A response from the client (this server asks nothing) or junk.
    if (!has_id || message.contains("result") || message.contains("error")) return std::nullopt;
    return rpc_error(id, kInvalidRequest, "a request needs a method");
  }
  const std::string method = method_it->get<std::string>();
  const Json params = message.value("params", Json::object());
  // Anything without an id ends here, whatever its method: a tools/call sent as a notification
  // runs nothing.
  if (!has_id) {
    if (method == "notifications/initialized") session.initialized = true;
    return std::nullopt;  // notifications get no answer
  }
  if (method == "initialize") return rpc_result(id, initialize_result(params));
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "tools/list") return rpc_result(id, tools_list());
  if (method == "tools/call") {
    // A missing name becomes "", which matches no tool and ends in the unknown tool error below.
    const std::string name = params.value("name", "");
    for (const Tool& tool : tools()) {
      if (name == tool.name) {
        const Json arguments = params.value("arguments", Json::object());
        if (!arguments.is_object())
          return rpc_error(id, kInvalidParams, "arguments must be an object");
        return rpc_result(id, call_tool(session, tool, arguments));
      }
    }
    return rpc_error(id, kInvalidParams, fmt::format("unknown tool: {}", name));
  }
  return rpc_error(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

std::optional<Json> handle_mcp_line(McpSession& session, const std::string& line) {
  const Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) return rpc_error(nullptr, kParseError, "not JSON");
  return handle_mcp_message(session, message);
}

namespace {

// Runs the program itself, as a user would run the command, with the
// tool's arguments; its standard error goes to a file of the session's in
// the home, read after the command has ended.
CommandRunner self_runner(const std::filesystem::path& program,
                          const std::filesystem::path& err_file) {
  // The paths are captured by value because the runner outlives this function's arguments. Every
  // run uses the same err_file, so runs of one session must not overlap.
  return [program, err_file](const std::vector<std::string>& args) {
    CommandRun run;
    platform::ChildOptions options;
    options.program = program;
    options.args = args;
    options.stdout_to_pipe = true;
    options.stderr_path = err_file;
    auto child = platform::ChildProcess::start(options);
    if (!child) {
      // Returning here leaves exit_code at its initial -1, which is not kExitOk, so call_tool
      // shows this text as the failure.
      run.err = fmt::format("murl mcp: cannot run murl {}: {}", args.front(), child.error());
      return run;
    }
    // Output is drained before the wait for the exit: a child blocked on a full pipe could never
    // end if the wait came first.
    for (;;) {
      auto got = child->read_output(std::chrono::seconds(60));
      if (!got) break;
      // Appended before the end test, so data that arrives together with the end is kept.
      run.out += got->data;
      if (got->ended) break;
    }
    const auto code = child->wait_for(std::chrono::seconds(60));
    // When the wait gives no exit code the run counts as fatal, so output that may be incomplete
    // is not passed off as a success.
    run.exit_code = code.value_or(kExitFatal);
    if (auto err = platform::read_file(err_file)) run.err = std::move(*err);
    return run;
  };
}

}  // namespace

int mcp_tool(const std::optional<std::string>& as_id) {
  if (as_id) {
    // An empty string means the id is valid. Checking once at the start stops a bad --as before
    // the session opens, not at the first tool call that falls back on it.
    if (const std::string problem = murl_id_problem(*as_id); !problem.empty()) {
      return usage_error("mcp", fmt::format("invalid --as id: {}", problem));
    }
  }
  const auto program = platform::current_exe_path();
  if (!program) return fatal_error("mcp", "the program's own file cannot be found");
  const std::filesystem::path scratch = kiv_home_dir() / "mcp";
  if (const auto ec = platform::create_private_dirs(scratch)) {
    return fatal_error(
        "mcp", fmt::format("{} cannot be made: {}", platform::path_to_utf8(scratch), ec.message()));
  }
  // The process id in the name keeps servers running at the same time from writing over each
  // other's error text.
  const std::filesystem::path err_file =
      scratch / platform::path_from_utf8(fmt::format("{}.err", platform::current_pid()));
  McpSession session{as_id, self_runner(*program, err_file)};
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removes only the "\n", so a client that ends lines with "\r\n" leaves a "\r" that
    // would keep a blank line from being skipped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (auto answer = handle_mcp_line(session, line)) {
      // An indent of -1 keeps the answer on one line, as the line-based protocol needs. The
      // replace handler swaps invalid UTF-8, which a command's error text may hold, for a
      // replacement character; the default handler would throw.
      print_output(answer->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }
  }
  // Reached when standard input ends; the file is shared by all runs, so it can go only after the
  // last one.
  remove_file_quietly(err_file);
  return kExitOk;
}

}  // namespace kiv
