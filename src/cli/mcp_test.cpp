// The MCP server's protocol and its tools' command lines. What the commands
// then do is the command line's own (its tests), and the whole path through
// a real murl with the official SDK's client is the McpSdkClient test.

#include "cli/mcp.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// A session whose commands are recorded and answered with `answer`.
struct RecordingSession {
  // Holds each command line the session ran, in order. A test that expects a refusal checks that
  // this stays empty.
  std::vector<std::vector<std::string>> commands;
  // What a command appears to give back: exit code, standard output, standard error. The callback
  // reads it when a command runs, so a test can replace it between calls.
  CommandRun answer{0, "{}", ""};
  McpSession session;
  explicit RecordingSession(std::optional<std::string> as_id = "bob")
      : session{std::move(as_id), [this](const std::vector<std::string>& args) {
                  // The callback captures `this`, so a copied or moved RecordingSession would go
                  // on recording into the object it came from. Build it in place and leave it
                  // there.
                  commands.push_back(args);
                  return answer;
                }} {}
  Json call(const std::string& name, Json arguments) {
    // The optional can be dereferenced because the message carries an id, which makes it a request
    // that is owed an answer.
    return *handle_mcp_message(session,
                               Json{{"jsonrpc", "2.0"},
                                    {"id", 7},
                                    {"method", "tools/call"},
                                    {"params", {{"name", name}, {"arguments", arguments}}}});
  }
};

TEST(McpProtocol, NegotiatesAVersionAndAnswersRequestsButNotNotifications) {
  RecordingSession s;
  // Returns the version by value: the deduced return type copies it out of the temporary answer
  // before that goes away.
  const auto init = [&](const char* version) {
    return (*handle_mcp_message(
        s.session, Json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", version},
                          {"capabilities", Json::object()}}}}))["result"]["protocolVersion"];
  };
  // A version the server knows is echoed. An unknown one is answered with the front entry of
  // kMcpProtocolVersions, so the client can decide whether to go on.
  EXPECT_EQ(init("2024-11-05"), "2024-11-05");
  EXPECT_EQ(init("1999-01-01"), kMcpProtocolVersions.front());
  // Without an id this is a notification, so the optional must be empty. Its effect shows in the
  // session's flag instead.
  EXPECT_FALSE(handle_mcp_message(
      s.session, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_TRUE(s.session.initialized);
  const auto ping =
      handle_mcp_message(s.session, Json{{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
  // JSON-RPC lets an id be text or a number, and it has to come back unchanged for the client to
  // match answer to request.
  EXPECT_EQ((*ping)["id"], "p");
  EXPECT_EQ((*ping)["result"], Json::object());
  // The codes are those of JSON-RPC: unparsable text, unknown method, bad parameters, invalid
  // request. An unknown tool counts as bad parameters, since the method "tools/call" itself
  // exists.
  const struct {
    std::string line;
    int code;
  } errors[] = {
      {"not json", -32700},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", -32601},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rm_rf"}})", -32602},
      {R"({"jsonrpc":"2.0","id":4})", -32600},
  };
  for (const auto& e : errors) {
    // Goes in as a raw line, because text that is no JSON could not be passed to
    // handle_mcp_message, which takes a parsed message.
    const auto answer = handle_mcp_line(s.session, e.line);
    ASSERT_TRUE(answer) << e.line;
    EXPECT_EQ((*answer)["error"]["code"], e.code) << e.line;
  }
  // Covers the whole test: neither the handshake nor the call of the unknown tool "rm_rf" may
  // reach a command.
  EXPECT_TRUE(s.commands.empty());
}

TEST(McpTools, ListsSixToolsEachWithInputAndOutputSchemas) {
  RecordingSession s;
  const auto list =
      *handle_mcp_message(s.session, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<std::string> names;
  for (const auto& tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
  }
  // The comparison covers the order too, so adding, renaming or moving a tool means changing this
  // list.
  EXPECT_EQ(names, (std::vector<std::string>{"send_message", "set_alarm", "list_alarms",
                                             "cancel_alarm", "list_listeners", "peek_messages"}));
}

// Catches: a caller's value taken for an option of the command (an id of
// "--all" cancelling every alarm), and --as not standing in for a missing id.
TEST(McpTools, CallersValuesGoAfterTheOptionsAndAsFillsTheIds) {
  // Each case gives a tool, its arguments and the exact command line. An option's value is joined
  // with "=", as in "--from=--all", and the positional values stand after "--", so an id of
  // "--all" arrives as an id. Where a case leaves out the id or sender, "bob" from the session
  // takes its place.
  const struct {
    const char* tool;
    Json arguments;
    std::vector<std::string> command;
  } cases[] = {
      {"send_message",
       {{"to", "-x"}, {"body", "--help"}},
       {"send", "--json", "--from=bob", "--", "-x", "--help"}},
      {"send_message",
       {{"to", "alice"}, {"body", "hi"}, {"from", "--all"}},
       {"send", "--json", "--from=--all", "--", "alice", "hi"}},
      {"send_message",
       {{"to", "alice"}, {"body", "hi"}, {"wait_seconds", 30}},
       {"send", "--json", "--from=bob", "--wait=30", "--", "alice", "hi"}},
      {"set_alarm",
       {{"when", "5m"}, {"message", "-m"}},
       {"alarm", "--json", "--", "bob", "5m", "-m"}},
      {"set_alarm",
       {{"message", "stand up"}, {"every", "1h"}},
       {"alarm", "--json", "--every=1h", "--", "bob", "stand up"}},
      {"set_alarm",
       {{"message", "-m"}, {"daily", "09:00"}},
       {"alarm", "--json", "--daily=09:00", "--", "bob", "-m"}},
      {"list_alarms", Json::object(), {"alarms", "--json", "--", "bob"}},
      {"cancel_alarm",
       {{"id", "--all"}, {"alarm_id", "ab12"}},
       {"cancel", "--json", "--", "--all", "ab12"}},
      {"cancel_alarm", {{"at", "17:00"}}, {"cancel", "--json", "--at=17:00", "--", "bob"}},
      {"list_listeners", Json::object(), {"list", "--json"}},
      {"peek_messages", {{"id", "alice"}}, {"peek", "--json", "--", "alice"}},
  };
  for (const auto& c : cases) {
    // A fresh session for each case, so that `commands` holds the one call under test.
    RecordingSession s;
    // The recorded answer is an object for send and alarm and an array for the other commands,
    // cancel included.
    s.answer.out = c.command[0] == "send" || c.command[0] == "alarm" ? "{}" : "[]";
    const Json answer = s.call(c.tool, c.arguments);
    EXPECT_EQ(answer["result"]["isError"], false) << c.tool << answer.dump();
    ASSERT_EQ(s.commands.size(), 1u) << c.tool;
    EXPECT_EQ(s.commands[0], c.command) << c.tool;
  }
}

TEST(McpTools, AFailureIsAToolErrorInTheCommandsWordsAndRunsNothingHalfWay) {
  // With no --as there is nothing to stand in for a missing id, so the first case below has to be
  // refused.
  RecordingSession s(std::nullopt);
  // `words` is a fragment looked for within the error text, not the whole of it.
  const struct {
    const char* tool;
    Json arguments;
    const char* words;
  } refused[] = {
      {"list_alarms", Json::object(), "\"id\" is required (no --as was given)"},
      {"send_message", {{"to", "alice"}}, "\"body\" is required"},
      {"send_message", {{"to", 7}, {"body", "x"}}, "\"to\" must be text"},
      {"send_message", {{"to", "a"}, {"body", "x"}, {"wait_seconds", "9"}}, "number of seconds"},
      {"set_alarm",
       {{"id", "a"}, {"message", "x"}},
       "\"when\" is required (without every or daily)"},
      {"cancel_alarm", {{"id", "a"}, {"at", "5m"}, {"alarm_id", "x"}}, "give exactly one of"},
  };
  for (const auto& r : refused) {
    const Json answer = s.call(r.tool, r.arguments);
    // A refused argument comes back as a result marked isError, not as a JSON-RPC error like those
    // in the protocol test.
    EXPECT_EQ(answer["result"]["isError"], true) << r.tool;
    EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find(r.words),
              std::string::npos)
        << answer.dump();
  }
  EXPECT_TRUE(s.commands.empty()) << "nothing ran for a call that was refused";
  // A send that nobody can confirm is an outcome, not a failure.
  s.answer = CommandRun{75, R"({"outcome":"unconfirmed","id":"k"})", "murl send: not confirmed\n"};
  // The sender is given here because this session has no --as to take it from. Exit code 75 with a
  // JSON outcome must still count as a result.
  const Json unconfirmed = s.call("send_message", {{"to", "a"}, {"body", "x"}, {"from", "bob"}});
  EXPECT_EQ(unconfirmed["result"]["isError"], false);
  EXPECT_EQ(unconfirmed["result"]["structuredContent"]["outcome"], "unconfirmed");
  s.answer = CommandRun{64, "", "murl send: invalid recipient id: the id is empty\n"};
  const Json failed = s.call("send_message", {{"to", ""}, {"body", "x"}, {"from", "bob"}});
  EXPECT_EQ(failed["result"]["isError"], true);
  // With nothing on standard output, the text is what the command wrote to standard error, less
  // its final line break.
  EXPECT_EQ(failed["result"]["content"][0]["text"],
            "murl send: invalid recipient id: the id is empty");
}

}  // namespace
}  // namespace kiv
