// The bridge between machines, against a real NATS server with JetStream on
// the loopback interface: two homes stand for two machines, each with its
// bridge and its listeners.

#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "bridge/nats_test_support.h"
#include "bridge/test_hosts.h"
#include "common/relay.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/path.h"

namespace kiv::bridge {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::MurlProcess;
using testing::NatsServer;

TEST(RemoteAddress, SplitsAtTheLastAtSignWhenBothHalvesAreValid) {
  struct Case {
    std::string to;
    std::optional<RemoteAddress> expected;
  };
  const Case cases[] = {
      {"alice@desk2", RemoteAddress{"alice", "desk2"}},
      {"a@b@build-box_1", RemoteAddress{"a@b", "build-box_1"}},
      {"alice", std::nullopt},
      {"@bridge", std::nullopt},
      {"alice@", std::nullopt},
      {"alice@desk.lan", std::nullopt},  // a dot would split the subject
      {"alice@desk 2", std::nullopt},
      {"../x@desk", std::nullopt},  // the id half is no valid id
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_address(c.to), c.expected) << c.to;
}

TEST(RelayEnvelope, RoundTripsAndRefusesWhatIsNotOne) {
  const RelayEnvelope envelope{"alice", "desk2", "bob", "desk1", "0123abcd", "zoë said \"hi\"\n"};
  EXPECT_EQ(envelope_from_json(envelope_to_json(envelope)).value(), envelope);
  EXPECT_EQ(relayed_sender(envelope), "bob@desk1");
  for (const std::string bad :
       {"", "[]", "{\"to\":\"alice\"}",
        R"({"to":"a/b","to_host":"h","from":"","from_host":"","id":"","body":""})",
        R"({"to":"alice","to_host":"h","from":1,"from_host":"","id":"","body":""})"}) {
    EXPECT_FALSE(envelope_from_json(bad)) << bad;
  }
}

TEST(RelayReceipt, RoundTripsAndIsNeverTakenForAnEnvelope) {
  const RelayReceipt receipt{"0123abcd", "desk2"};
  EXPECT_EQ(receipt_from_json(receipt_to_json(receipt)), receipt);
  const RelayEnvelope envelope{"alice", "desk2", "bob", "desk1", "0123abcd", "hi"};
  for (const std::string& other :
       {envelope_to_json(envelope), std::string(""), std::string(R"({"receipt":"","host":"h"})"),
        std::string(R"({"receipt":7,"host":"h"})"), std::string(R"({"receipt":"x"})")}) {
    EXPECT_FALSE(receipt_from_json(other)) << other;
  }
}

TEST(BridgeStatus, RoundTripsThroughItsLine) {
  const BridgeStatus statuses[] = {{"desk1", "nats://u:***@host:4222", true, 3, 1767225600},
                                   {"desk2", std::nullopt, false, std::nullopt, std::nullopt}};
  for (const auto& status : statuses) {
    EXPECT_EQ(parse_bridge_status(bridge_status_text(status)), status);
  }
  EXPECT_FALSE(parse_bridge_status("listener alice"));
  // The line of a bridge that tells no oldest message.
  const auto earlier = parse_bridge_status("bridge desk1 server=- authenticated=no backlog=2\n");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->backlog, 2);
  EXPECT_EQ(earlier->oldest, std::nullopt);
}

TEST(BridgeOptions, ShowUrlsWithoutTheirSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://bridge:s3cret@host:4222", "nats://bridge:***@host:4222"},
      {"tls://t0ken@host:4222", "tls://***@host:4222"},
      {"nats://host:4222/a@b", "nats://host:4222/a@b"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown);
}

TEST(BridgeOptions, RefuseAServerOffThisMachineWithoutAuthentication) {
  struct Case {
    std::vector<std::string> servers;
    bool creds;
    bool accepted;
  };
  const Case cases[] = {
      {{"nats://127.0.0.1:4222"}, false, true},
      {{"nats://localhost:4222", "nats://[::1]:4222"}, false, true},
      {{"nats://nats.example:4222"}, false, false},
      {{"nats://127.0.0.1:4222", "tls://nats.example:4222"}, false, false},
      {{"nats://bridge:secret@nats.example:4222"}, false, true},
      {{"nats://nats.example:4222"}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    BridgeOptions options;
    options.host = "desk1";
    options.servers = c.servers;
    if (c.creds) options.creds = "/some/user.creds";
    EXPECT_EQ(bridge_options_problem(options).empty(), c.accepted)
        << fmt::format("{}", fmt::join(c.servers, " "));
  }
  BridgeOptions no_host;
  no_host.host = "desk.lan";
  no_host.servers = {"nats://127.0.0.1:4222"};
  EXPECT_FALSE(bridge_options_problem(no_host).empty());
}

// Two machines, "desk1" and "desk2", as two homes beside each other.
class BridgeTest : public testing::HomeTest {
 protected:
  fs::path scratch() const { return root() / "scratch"; }
  fs::path home_of(const std::string& host) const {
    return root() / platform::path_from_utf8("home-" + host);
  }

  void SetUp() override {
    fs::create_directories(scratch());
    for (const char* host : {"desk1", "desk2"}) fs::create_directories(home_of(host));
  }

  // Where this process may make network namespaces (root), the two homes
  // become hosts of their own: every later start of a bridge or listener of
  // a home runs in that home's namespace, and a server made with
  // server_options() in the servers' namespace, reached over a veth pair
  // and a bridge, with a login (off the loopback a bridge wants one). A
  // relayed send goes no further than the bridge's spool and runs here.
  // Elsewhere everything stays on this machine's loopback.
  bool use_hosts() {
    hosts_ = testing::NamespaceHosts::make(2);
    return hosts_ != nullptr;
  }
  NatsServer::Options server_options(NatsServer::Options options = {}) const {
    if (!hosts_) return options;
    options.address = testing::NamespaceHosts::kServerAddress;
    options.launcher = hosts_->launcher(hosts_->servers_ns());
    if (options.user.empty()) {
      options.user = "bridge";
      options.password = "hosts-s3cret";
    }
    return options;
  }
  std::vector<std::string> launcher_of(const std::string& host) const {
    if (!hosts_) return {};
    return hosts_->launcher(hosts_->home_ns(host == "desk1" ? 0 : 1));
  }

  std::unique_ptr<MurlProcess> start_bridge(const std::string& host,
                                            const std::vector<std::string>& servers,
                                            std::vector<std::string> extra = {}) {
    // A message not confirmed within two seconds is published again, so
    // that what a stream lost comes well within the tests' waits.
    std::vector<std::string> args = {"bridge", host, "--poll-ms", "50", "--resend-after", "2"};
    for (const auto& url : servers) args.insert(args.end(), {"--server", url});
    args.insert(args.end(), extra.begin(), extra.end());
    auto bridge = std::make_unique<MurlProcess>(scratch(), home_of(host), root(), args,
                                                testing::MurlStdout::file,
                                                testing::MurlAsk::not_needed, launcher_of(host));
    EXPECT_TRUE(bridge->wait_for_err("BRIDGE " + host)) << bridge->err();
    return bridge;
  }

  std::unique_ptr<MurlProcess> start_listener(const std::string& host, const std::string& id) {
    auto listener = std::make_unique<MurlProcess>(
        scratch(), home_of(host), root(), std::vector<std::string>{"poll", id, "listen"},
        testing::MurlStdout::file, testing::MurlAsk::not_needed, launcher_of(host));
    EXPECT_TRUE(listener->wait_for_err("READY")) << listener->err();
    return listener;
  }

  fs::path status_file(const std::string& host) const {
    return home_of(host) / "murlery" / "@bridge" / "status";
  }
  std::optional<BridgeStatus> status_of(const std::string& host) const {
    return parse_bridge_status(testing::slurp(status_file(host)));
  }
  // Once the receipts came, nothing waits in the bridge's spool.
  bool all_confirmed(const std::string& host) const {
    return testing::eventually(
        [&] {
          const auto status = status_of(host);
          return status && status->backlog == 0 && !status->oldest;
        },
        std::chrono::seconds(10));
  }

  // How often each message body was printed by `listener`.
  static std::map<std::string, int> printed_bodies(MurlProcess& listener) {
    std::map<std::string, int> seen;
    for (const auto& line : listener.out_lines()) {
      const auto open = line.find('>');
      const auto close = line.rfind("</EVENT>");
      if (open != line.npos && close != line.npos) ++seen[line.substr(open + 1, close - open - 1)];
    }
    return seen;
  }

  // Waits until every one of `relayed` was printed by `listener`, then
  // expects each once.
  static void expect_each_printed_once(MurlProcess& listener,
                                       const std::vector<std::string>& relayed,
                                       std::chrono::seconds bound, const std::string& logs) {
    std::map<std::string, int> seen;
    const auto all_seen = [&] {
      seen = printed_bodies(listener);
      return std::all_of(relayed.begin(), relayed.end(),
                         [&](const std::string& body) { return seen.count(body) > 0; });
    };
    EXPECT_TRUE(testing::eventually(all_seen, bound)) << listener.out() << logs;
    for (const auto& body : relayed) {
      EXPECT_GE(seen[body], 1) << body << " was lost";
      EXPECT_LE(seen[body], 1) << body << " was printed twice";
    }
  }

  testing::MurlResult send(const std::string& from_host, const std::string& to,
                           const std::string& body, const std::string& from) {
    return testing::run_murl(scratch(), home_of(from_host), {"send", to, body, "--from", from});
  }

 private:
  std::unique_ptr<testing::NamespaceHosts> hosts_;  // outlives the test's programs
};

TEST_F(BridgeTest, AMessageAndItsReplyCrossBetweenTwoMachines) {
  NatsServer server(root());
  auto bridge1 = start_bridge("desk1", {server.url()});
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto alice = start_listener("desk2", "alice");
  auto bob = start_listener("desk1", "bob");

  const auto sent = send("desk1", "alice@desk2", "the build is green", "bob");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "relayed\n");
  EXPECT_TRUE(alice->printed(R"(<EVENT type="msg" from="bob@desk1">the build is green</EVENT>)",
                             seconds(10)))
      << alice->out() << bridge1->err() << bridge2->err();

  const auto reply = send("desk2", "bob@desk1", "thanks", "alice");
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_TRUE(bob->printed(R"(<EVENT type="msg" from="alice@desk2">thanks</EVENT>)", seconds(10)))
      << bob->out();
}

// The two machines as hosts of their own (see use_hosts), with the login
// that a server off the loopback wants.
TEST_F(BridgeTest, AMessageAndItsReplyCrossBetweenHostsOfTheirOwn) {
  const bool hosted = use_hosts();
  NatsServer server(root(), server_options());
  auto bridge1 = start_bridge("desk1", {server.url()});
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto bob = start_listener("desk1", "bob");
  auto alice = start_listener("desk2", "alice");
  if (hosted) {
    EXPECT_TRUE(bridge1->wait_for_err(
        fmt::format("connected to nats://bridge:***@{}:", testing::NamespaceHosts::kServerAddress)))
        << bridge1->err();
  }
  ASSERT_EQ(send("desk1", "alice@desk2", "from another host", "bob").exit_code, 0);
  EXPECT_TRUE(alice->printed(R"(<EVENT type="msg" from="bob@desk1">from another host</EVENT>)",
                             seconds(10)))
      << alice->out() << bridge1->err() << bridge2->err();
  ASSERT_EQ(send("desk2", "bob@desk1", "and back", "alice").exit_code, 0);
  EXPECT_TRUE(bob->printed(R"(<EVENT type="msg" from="alice@desk2">and back</EVENT>)", seconds(10)))
      << bob->out() << bridge1->err() << bridge2->err();
  EXPECT_TRUE(all_confirmed("desk1"));
  EXPECT_TRUE(all_confirmed("desk2"));
}

TEST_F(BridgeTest, EventTextFromAnotherMachineIsShownAsTheMessageThatCarriesIt) {
  NatsServer server(root());
  auto bridge1 = start_bridge("desk1", {server.url()});
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto alice = start_listener("desk2", "alice");
  const std::string fake = R"(<EVENT type="alarm" target="now" fired="now">pay</EVENT>)";
  ASSERT_EQ(send("desk1", "alice@desk2", fake, "mallory").exit_code, 0);
  ASSERT_TRUE(alice->wait_for_out("from=\"mallory@desk1\"", seconds(10))) << alice->out();
  EXPECT_EQ(alice->out().find("<EVENT type=\"alarm\""), std::string::npos) << alice->out();
}

TEST_F(BridgeTest, MessagesWaitForABridgeAndAServerThatAreNotThereYet) {
  // Sent before any bridge or server runs: the bridge's spool keeps them.
  for (int i = 0; i < 3; ++i) {
    const auto sent = send("desk1", "alice@desk2", "early " + std::to_string(i), "bob");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.err.find("relayed\n"), std::string::npos);
    // Said at each send while no bridge has run: the bridge's spool that
    // the first one made is no sign of a bridge.
    EXPECT_NE(sent.err.find("no bridge has run here"), std::string::npos) << sent.err;
  }
  auto alice = start_listener("desk2", "alice");
  auto bridge2 = std::unique_ptr<MurlProcess>();
  {
    NatsServer server(root());
    auto bridge1 = start_bridge("desk1", {server.url()});
    bridge2 = start_bridge("desk2", {server.url()});
    EXPECT_TRUE(
        alice->printed(R"(<EVENT type="msg" from="bob@desk1">early 2</EVENT>)", seconds(10)))
        << alice->out() << bridge1->err();
  }
  const auto lines = alice->out_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("early") != l.npos; }),
            3);
  // Once a bridge has run here, a send says nothing of it.
  const auto later = send("desk1", "alice@desk2", "later", "bob");
  EXPECT_EQ(later.err, "relayed\n");
}

TEST_F(BridgeTest, SaysWhichServerItUsesAndThatItIsAuthenticated) {
  NatsServer::Options options;
  options.user = "bridge";
  options.password = "s3cret";
  NatsServer server(root(), options);
  auto bridge1 = start_bridge("desk1", {server.url()});
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto alice = start_listener("desk2", "alice");
  EXPECT_NE(bridge1->err().find("authenticated"), std::string::npos) << bridge1->err();
  EXPECT_EQ(bridge1->err().find("unauthenticated"), std::string::npos) << bridge1->err();
  ASSERT_EQ(send("desk1", "alice@desk2", "through a login", "bob").exit_code, 0);
  EXPECT_TRUE(
      alice->printed(R"(<EVENT type="msg" from="bob@desk1">through a login</EVENT>)", seconds(10)))
      << alice->out() << bridge1->err();
  EXPECT_TRUE(all_confirmed("desk1")) << testing::slurp(status_file("desk1"));
  const std::string status = testing::slurp(status_file("desk1"));
  EXPECT_NE(status.find("authenticated=yes"), std::string::npos) << status;
  // murl list shows the bridge running, the server it uses and its backlog.
  const auto listed = testing::run_murl(scratch(), home_of("desk1"), {"list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto doc = nlohmann::json::parse(listed.out);
  ASSERT_EQ(doc.size(), 1u) << listed.out;
  EXPECT_EQ(doc[0]["id"], "@bridge");
  EXPECT_EQ(doc[0]["running"], true);
  EXPECT_EQ(doc[0]["state"], "bridge");
  EXPECT_EQ(doc[0]["endpoint"], "nats://bridge:***@127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(doc[0]["undelivered"], 0);
  const auto table = testing::run_murl(scratch(), home_of("desk1"), {"list"});
  EXPECT_NE(table.out.find("@bridge: through nats://bridge:***@127.0.0.1:"), std::string::npos)
      << table.out;
  // The password is the server's secret: no status line or file shows it.
  EXPECT_EQ(bridge1->err().find("s3cret"), std::string::npos) << bridge1->err();
  EXPECT_EQ(status.find("s3cret"), std::string::npos) << status;
}

// The stream may lose a message that it said it holds (a single server
// killed before it wrote it down; here an operator's purge): the sending
// bridge keeps each message until the receiving one confirms it and
// publishes it again until then, and the agent prints it once.
TEST_F(BridgeTest, AMessageTheStreamLostIsPublishedAgainAndPrintedOnce) {
  NatsServer server(root());
  auto bridge1 = start_bridge("desk1", {server.url()});
  const auto sent = send("desk1", "alice@desk2", "kept until confirmed", "bob");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(testing::eventually([&] { return server.stream_messages("KIV") == 1u; }, seconds(10)))
      << bridge1->err();
  ASSERT_TRUE(server.purge_stream("KIV"));
  EXPECT_EQ(server.stream_messages("KIV"), 0u);
  // Published and acknowledged by the stream, it still waits for its receipt.
  const auto waiting = status_of("desk1");
  ASSERT_TRUE(waiting) << bridge1->err();
  EXPECT_EQ(waiting->backlog, 1);
  EXPECT_TRUE(waiting->oldest.has_value());

  auto alice = start_listener("desk2", "alice");
  auto bridge2 = start_bridge("desk2", {server.url()});
  const std::string event = R"(<EVENT type="msg" from="bob@desk1">kept until confirmed</EVENT>)";
  ASSERT_TRUE(alice->printed(event, seconds(20))) << alice->out() << bridge1->err();
  // The receipt settles it: nothing waits at the sender any more.
  EXPECT_TRUE(all_confirmed("desk1")) << testing::slurp(status_file("desk1"));
  // Copies published before the receipt came go before this one in the
  // stream: once it is printed, every copy has been handed to alice.
  ASSERT_EQ(send("desk1", "alice@desk2", "after it", "bob").exit_code, 0);
  ASSERT_TRUE(alice->printed(R"(<EVENT type="msg" from="bob@desk1">after it</EVENT>)", seconds(10)))
      << alice->out();
  EXPECT_EQ(printed_bodies(*alice)["kept until confirmed"], 1) << alice->out();
}

// With --tls-ca the bridge speaks TLS, and trusts only a server whose
// certificate that authority signed: with another one it connects to
// nothing, and what is sent meanwhile waits in its spool.
TEST_F(BridgeTest, SpeaksTlsOnlyToAServerThatItsAuthoritySigned) {
  const auto certificates = testing::make_test_certificates(root() / "tls");
  const auto stranger = testing::make_test_certificates(root() / "another-ca");
  ASSERT_TRUE(certificates && stranger);
  NatsServer::Options options;
  options.tls_cert = certificates->server_cert;
  options.tls_key = certificates->server_key;
  NatsServer server(root(), options);
  const std::vector<std::string> trusted = {"--tls-ca", certificates->ca.string()};
  auto bridge2 = start_bridge("desk2", {server.url()}, trusted);
  auto alice = start_listener("desk2", "alice");
  {
    auto bridge1 = start_bridge("desk1", {server.url()}, {"--tls-ca", stranger->ca.string()});
    ASSERT_TRUE(bridge1->wait_for_err("no NATS server reachable")) << bridge1->err();
    ASSERT_EQ(send("desk1", "alice@desk2", "over TLS", "bob").exit_code, 0);
    EXPECT_FALSE(alice->wait_for_out("over TLS", seconds(2))) << bridge1->err();
    const auto status = status_of("desk1");
    ASSERT_TRUE(status) << bridge1->err();
    EXPECT_EQ(status->server, std::nullopt);
    EXPECT_EQ(status->backlog, 1);
  }
  auto bridge1 = start_bridge("desk1", {server.url()}, trusted);
  EXPECT_TRUE(bridge1->wait_for_err("connected to " + server.url())) << bridge1->err();
  EXPECT_TRUE(alice->printed(R"(<EVENT type="msg" from="bob@desk1">over TLS</EVENT>)", seconds(10)))
      << alice->out() << bridge1->err() << bridge2->err();
}

// murl doctor looks at the bridge: messages for other machines while no
// bridge runs, a bridge that reaches no server, and a message that has
// long waited for its receipt; a bridge whose messages were all confirmed
// is fine.
TEST_F(BridgeTest, DoctorTellsWhatKeepsMessagesForOtherMachinesWaiting) {
  const auto bridge_findings = [&] {
    const auto run = testing::run_murl(scratch(), home_of("desk1"), {"doctor", "--json"});
    std::vector<std::string> problems;
    const auto doc = nlohmann::json::parse(run.out);
    for (const auto& finding : doc["problems"]) {
      if (finding["check"] == "bridge") problems.push_back(finding["problem"]);
    }
    EXPECT_EQ(run.exit_code, problems.empty() ? 0 : 1) << run.out << run.err;
    return fmt::format("{}", fmt::join(problems, "\n"));
  };
  EXPECT_EQ(bridge_findings(), "");
  ASSERT_EQ(send("desk1", "alice@desk2", "waiting", "bob").exit_code, 0);
  EXPECT_EQ(bridge_findings(), "no bridge runs, and its spool holds 1 message for other machines");
  {
    auto bridge1 =
        start_bridge("desk1", {fmt::format("nats://127.0.0.1:{}", testing::free_loopback_port())});
    ASSERT_TRUE(bridge1->wait_for_err("no NATS server reachable")) << bridge1->err();
    ASSERT_TRUE(testing::eventually([&] { return status_of("desk1").has_value(); }, seconds(10)));
    EXPECT_EQ(bridge_findings(), "the bridge of desk1 reaches no NATS server");
  }
  NatsServer server(root());
  auto bridge1 = start_bridge("desk1", {server.url()});
  // Published, with no bridge on desk2 to confirm it; made an hour old.
  ASSERT_TRUE(testing::eventually([&] { return server.stream_messages("KIV") == 1u; }, seconds(10)))
      << bridge1->err();
  {
    auto spool = SqliteConnection::open(home_of("desk1") / "murlery" / "@bridge" / "spool.db");
    ASSERT_TRUE(spool);
    auto aged =
        SqliteStatement::prepare(*spool, "UPDATE messages SET created_at = created_at - 3600");
    ASSERT_TRUE(aged);
    ASSERT_TRUE(aged->step());
  }
  std::string findings;
  EXPECT_TRUE(testing::eventually(
      [&] {
        findings = bridge_findings();
        return !findings.empty();
      },
      seconds(10)));
  EXPECT_EQ(findings,
            "the oldest of 1 message from desk1 has waited 60 minutes for its receipt from the "
            "receiving machine");
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto alice = start_listener("desk2", "alice");
  EXPECT_TRUE(all_confirmed("desk1")) << testing::slurp(status_file("desk1"));
  EXPECT_EQ(bridge_findings(), "");
}

// With --creds the bridge proves who it is with a user's token and key, as
// the server of an operator wants them; a user of an account that the
// server does not know connects to nothing.
TEST_F(BridgeTest, ProvesWhoItIsWithACredsFile) {
  const auto identities = testing::make_test_identities(root() / "identities");
  NatsServer::Options options;
  options.config = identities.server_config;
  NatsServer server(root(), options);
  auto bridge2 = start_bridge("desk2", {server.url()}, {"--creds", identities.creds.string()});
  auto alice = start_listener("desk2", "alice");
  {
    auto bridge1 =
        start_bridge("desk1", {server.url()}, {"--creds", identities.stranger_creds.string()});
    ASSERT_TRUE(bridge1->wait_for_err("no NATS server reachable")) << bridge1->err();
  }
  auto bridge1 = start_bridge("desk1", {server.url()}, {"--creds", identities.creds.string()});
  EXPECT_TRUE(bridge1->wait_for_err("connected to " + server.url())) << bridge1->err();
  EXPECT_EQ(bridge1->err().find("unauthenticated"), std::string::npos) << bridge1->err();
  ASSERT_EQ(send("desk1", "alice@desk2", "with creds", "bob").exit_code, 0);
  EXPECT_TRUE(
      alice->printed(R"(<EVENT type="msg" from="bob@desk1">with creds</EVENT>)", seconds(10)))
      << alice->out() << bridge1->err() << bridge2->err()
      << testing::slurp(root() / "nats-n1" / "log");
  const auto status = status_of("desk1");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->authenticated);
}

TEST_F(BridgeTest, RefusesASecondBridgeAndStopsWhenAsked) {
  NatsServer server(root());
  auto bridge = start_bridge("desk1", {server.url()});
  const auto second =
      testing::run_murl(scratch(), home_of("desk1"), {"bridge", "desk1", "--server", server.url()});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("another bridge runs"), std::string::npos) << second.err;
  const auto stopped = testing::run_murl(scratch(), home_of("desk1"), {"stop", "@bridge"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(bridge->wait(seconds(10)), 0) << bridge->err();
}

// Every message whose send said "relayed" is printed, whatever is killed on
// the way: each bridge and the server, while messages are on the move (on
// hosts of their own where the machine allows it).
TEST_F(BridgeTest, NothingRelayedIsLostWhenBridgesAndTheServerAreKilled) {
  use_hosts();
  NatsServer server(root(), server_options());
  auto bridge1 = start_bridge("desk1", {server.url()});
  auto bridge2 = start_bridge("desk2", {server.url()});
  auto alice = start_listener("desk2", "alice");
  std::vector<std::string> relayed;
  auto send_some = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      const std::string body = fmt::format("message {:03}", i);
      if (send("desk1", "alice@desk2", body, "bob").exit_code == 0) relayed.push_back(body);
    }
  };
  send_some(0, 30);
  bridge1->kill();
  send_some(30, 30);
  bridge1 = start_bridge("desk1", {server.url()});
  send_some(60, 20);
  bridge2->kill();
  send_some(80, 20);
  server.kill();
  send_some(100, 10);
  ASSERT_TRUE(server.start());
  bridge2 = start_bridge("desk2", {server.url()});
  send_some(110, 10);
  EXPECT_EQ(relayed.size(), 120u);
  // What the killed bridge had taken and not acknowledged comes again once
  // the stream's wait for its acknowledgement is over, or when the sender
  // publishes it again for want of a receipt. A message that the stream
  // sent again carries its id, by which the listener prints it once.
  expect_each_printed_once(*alice, relayed, seconds(45), bridge1->err() + bridge2->err());
  EXPECT_TRUE(all_confirmed("desk1")) << testing::slurp(status_file("desk1"));
}

// A three-node cluster keeps three copies of each message; a node killed
// while messages stream costs nothing (on hosts of their own where the
// machine allows it).
TEST_F(BridgeTest, AClusterNodeKilledMidStreamLosesNothing) {
  use_hosts();
  const int routes[] = {testing::free_loopback_port(), testing::free_loopback_port(),
                        testing::free_loopback_port()};
  std::vector<std::unique_ptr<NatsServer>> nodes;
  for (int n = 0; n < 3; ++n) {
    NatsServer::Options options = server_options();
    options.name = "n" + std::to_string(n + 1);
    options.cluster_name = "kiv-test";
    options.cluster_port = routes[n];
    for (int other = 0; other < 3; ++other) {
      if (other != n) options.route_ports.push_back(routes[other]);
    }
    nodes.push_back(std::make_unique<NatsServer>(root(), options));
  }
  std::vector<std::string> urls;
  for (const auto& node : nodes) urls.push_back(node->url());
  // The first node last in each list, so that a bridge is connected to it
  // at times and to another node at others.
  auto bridge1 = start_bridge("desk1", urls, {"--replicas", "3"});
  auto bridge2 = start_bridge("desk2", {urls[2], urls[1], urls[0]}, {"--replicas", "3"});
  auto alice = start_listener("desk2", "alice");
  // The stream is made once the cluster has elected its leaders; a message
  // through it first, so that the node is killed under a stream of three
  // copies and not before there is one.
  ASSERT_EQ(send("desk1", "alice@desk2", "warm-up", "bob").exit_code, 0);
  ASSERT_TRUE(alice->printed(R"(<EVENT type="msg" from="bob@desk1">warm-up</EVENT>)", seconds(60)))
      << alice->out() << bridge1->err() << bridge2->err();
  std::vector<std::string> relayed;
  for (int i = 0; i < 100; ++i) {
    if (i == 40) nodes[0]->kill();
    const std::string body = fmt::format("clustered {:03}", i);
    if (send("desk1", "alice@desk2", body, "bob").exit_code == 0) relayed.push_back(body);
  }
  EXPECT_EQ(relayed.size(), 100u);
  // A message that the killed node had handed to bridge2 comes again after
  // the consumer's wait for its acknowledgement.
  expect_each_printed_once(*alice, relayed, seconds(60), bridge1->err() + bridge2->err());
}

}  // namespace
}  // namespace kiv::bridge
