// murl send --wait: the receipt that tells a message printed to the agent
// from one that only waits, with real listeners in a temporary home.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/murlery.h"
#include "common/relay.h"
#include "common/test_support.h"
#include "murl/intake_test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::MurlProcess;
using testing::MurlResult;

class SendWaitTest : public testing::HomeTest {
 protected:
  const std::string id = "waited-on";

  SendWaitTest() { fs::create_directories(scratch); }

  std::unique_ptr<MurlProcess> start_listener() {
    testing::ListenerChildArgs args;
    args.id = id;
    args.exit_after_secs = 60;
    return testing::start_listener_child(
        root() / platform::path_from_utf8("run-" + std::to_string(++runs_)), home(), args);
  }

  MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, home(), args);
  }

  // `murl send` running on its own while the test changes the listener.
  std::unique_ptr<MurlProcess> send_in_background(const std::vector<std::string>& args) {
    const fs::path dir = root() / platform::path_from_utf8("send-" + std::to_string(++runs_));
    fs::create_directories(dir);
    return std::make_unique<MurlProcess>(dir, home(), dir, args);
  }

  fs::path idle_marker() const { return perch_dir(id) / kIdleReadyName; }

  static std::string line(const std::string& body) {
    return "<EVENT type=\"msg\" from=\"\">" + body + "</EVENT>";
  }

  const fs::path scratch = root() / "scratch";

 private:
  int runs_ = 0;
};

// Catches: "printed" said of a message that only waits in the spool (or
// the reverse), a wait that ends before the listener prints a stored
// message or outlasts it, a time-out reported as success, and a message
// lost or printed twice because its sender waited.
TEST_F(SendWaitTest, TellsAPrintedMessageFromAQueuedOneAndWaitsForItsPrinting) {
  auto listener = start_listener();
  ASSERT_TRUE(testing::listener_published(id, listener->pid()));

  // An idle agent: the listener prints the message and says so.
  MurlResult r = murl({"send", id, "at once", "--wait", "10", "--json"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_EQ(r.err, "delivered\nprinted\n");
  auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json.at("outcome"), "delivered");
  EXPECT_EQ(json.at("receipt"), "printed");
  EXPECT_EQ(json.at("printed"), true);
  EXPECT_TRUE(listener->printed(line("at once")));

  // A busy agent: the listener stores it; the wait ends with 75 and the
  // message stays queued.
  ASSERT_TRUE(eventually([&] { return fs::exists(idle_marker()); }));
  remove_file_quietly(idle_marker());
  r = murl({"send", id, "while busy", "--wait", "1", "--json"});
  EXPECT_EQ(r.exit_code, kExitNotConfirmed) << r.err;
  EXPECT_EQ(r.err, fmt::format("delivered\nstill queued after 1s: it stays queued until the "
                               "listener of '{}' prints it\n",
                               id));
  json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json.at("receipt"), "stored");
  EXPECT_EQ(json.at("printed"), false);
  EXPECT_EQ(testing::undelivered_bodies(id), std::vector<std::string>{"while busy"});

  // Without --wait the receipt is told all the same, and nothing is waited for.
  r = murl({"send", id, "no wait", "--json"});
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json.at("receipt"), "stored");
  EXPECT_FALSE(json.contains("printed"));

  // A sender that waits while the agent is busy learns of the printing
  // once the agent is idle again, from the spool.
  auto waiting = send_in_background({"send", id, "later", "--wait", "30", "--json"});
  ASSERT_TRUE(eventually([&] { return testing::undelivered_bodies(id).size() == 3; }, 10s));
  EXPECT_FALSE(waiting->wait(300ms).has_value()) << "ended before the message was printed";
  ASSERT_FALSE(platform::write_private_file(idle_marker(), ""));
  EXPECT_EQ(waiting->wait(20s), kExitOk) << waiting->err();
  EXPECT_EQ(waiting->err(), "delivered\nprinted\n");
  json = nlohmann::json::parse(waiting->out());
  EXPECT_EQ(json.at("receipt"), "stored");
  EXPECT_EQ(json.at("printed"), true);
  for (const char* body : {"while busy", "no wait", "later"}) {
    EXPECT_TRUE(listener->printed(line(body))) << body << "\n" << listener->out();
  }
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  for (const char* body : {"at once", "while busy", "no wait", "later"}) {
    const std::string out = listener->out();
    EXPECT_EQ(out.find(line(body)), out.rfind(line(body))) << body << " printed twice";
  }
}

// Catches: a retry (the same --id) of a message the agent has already been
// shown answered "stored", as if it waited in the spool, while a retry of
// one that does wait is answered "printed"; and either printed again.
TEST_F(SendWaitTest, ARetryIsAnsweredWithWhatBecameOfTheFirstSend) {
  auto listener = start_listener();
  ASSERT_TRUE(testing::listener_published(id, listener->pid()));
  const auto receipt_of = [&](const std::string& body, const std::string& key) {
    const MurlResult r = murl({"send", id, body, "--id", key, "--json"});
    EXPECT_EQ(r.exit_code, kExitOk) << r.err;
    return nlohmann::json::parse(r.out).at("receipt");
  };
  EXPECT_EQ(receipt_of("shown", "shown-1"), "printed");
  ASSERT_TRUE(listener->printed(line("shown")));
  ASSERT_TRUE(eventually([&] { return fs::exists(idle_marker()); }));
  remove_file_quietly(idle_marker());
  EXPECT_EQ(receipt_of("waits", "waits-1"), "stored");
  EXPECT_EQ(receipt_of("waits", "waits-1"), "stored");
  EXPECT_EQ(receipt_of("shown", "shown-1"), "printed");
  EXPECT_EQ(testing::undelivered_bodies(id), std::vector<std::string>{"waits"});
  ASSERT_FALSE(platform::write_private_file(idle_marker(), ""));
  EXPECT_TRUE(listener->printed(line("waits"))) << listener->out();
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  for (const char* body : {"shown", "waits"}) {
    const std::string out = listener->out();
    EXPECT_EQ(out.find(line(body)), out.rfind(line(body))) << body << " printed twice";
  }
}

// Catches: a wait that gives up on a message spooled for a listener that
// is not running yet, instead of waiting for its start to print it.
TEST_F(SendWaitTest, AMessageSpooledForAStoppedListenerIsPrintedWhenItStarts) {
  auto waiting = send_in_background({"send", id, "for the next run", "--wait", "30"});
  // Looked at only once the sender made the perch, which it asks about first.
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(spool_in(perch_dir(id))) && testing::undelivered_bodies(id).size() == 1;
      },
      10s));
  auto listener = start_listener();
  EXPECT_EQ(waiting->wait(20s), kExitOk) << waiting->err();
  EXPECT_EQ(
      waiting->err(),
      fmt::format("spooled\nno listener has run as '{}'; queued for when one does\nprinted\n", id));
  EXPECT_TRUE(listener->printed(line("for the next run")));
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
}

// Catches: --wait taken for a message to another machine, whose printing
// no word comes back of, or a --wait value out of its range.
TEST_F(SendWaitTest, AWaitThatCannotBeKeptIsRefusedBeforeAnythingIsSent) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"send", "bob@desk2", "hi", "--wait", "5"},
           {"send", id, "hi", "--wait", "-1"},
           {"send", id, "hi", "--wait", "86401"},
           {"send", id, "hi", "--wait", "soon"},
       }) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, kExitUsage) << args[1] << " " << args.back() << "\n" << r.err;
    EXPECT_EQ(testing::lines_of(r.err).size(), 1u) << r.err;
  }
  EXPECT_FALSE(fs::exists(perch_dir(id)));
  EXPECT_FALSE(fs::exists(perch_dir(kBridgeId)));
}

}  // namespace
}  // namespace kiv
