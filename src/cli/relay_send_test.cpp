// murl send to an agent on another machine, as far as this machine goes:
// into the local bridge's spool where a bridge can run, refused where none
// can.

#include <gtest/gtest.h>

#include "common/relay.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"

namespace kiv {
namespace {

class RelaySendTest : public testing::HomeTest {};

TEST_F(RelaySendTest, AMessageToAnotherMachineWaitsInTheBridgesSpoolOrIsRefused) {
  const auto sent =
      testing::run_murl(root(), home(), {"send", "alice@desk2", "hi", "--from", "bob"});
#ifdef _WIN32
  EXPECT_EQ(sent.exit_code, 64) << sent.err;
  EXPECT_NE(sent.err.find("needs a bridge"), std::string::npos) << sent.err;
  EXPECT_EQ(testing::spool_row_count(home(), std::string(kBridgeId)), 0);
#else
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err.substr(0, 8), "relayed\n");
  const auto rows = peek_undelivered(kBridgeId, home() / "murlery");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().from_id, "bob");
  const auto envelope = envelope_from_json(rows->front().body);
  ASSERT_TRUE(envelope) << rows->front().body;
  EXPECT_EQ(envelope->to, "alice");
  EXPECT_EQ(envelope->to_host, "desk2");
  EXPECT_EQ(envelope->body, "hi");
  EXPECT_EQ(envelope->message_id.size(), 32u);
#endif
}

}  // namespace
}  // namespace kiv
