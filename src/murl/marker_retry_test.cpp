// Marker writes that fail are tried again at later passes: a listener in
// this process, its `.idle-ready` write failing at a real descriptor limit,
// its `status` write failing where a directory stands in the file's place.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/alarm_firing.h"
#include "murl/intake_test_support.h"
#include "murl/listener_test_support.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::eventually;
using testing::msg_event_line;

class MarkerRetryTest : public testing::HomeTest {
 protected:
  const std::string id = "marker-a";

  ListenerOptions options() const {
    ListenerOptions o = testing::quick_options();
    o.murl_id = id;
    o.exit_after_secs = testing::kChildSafetyNetSecs;
    return o;
  }
};

// Catches: a `.idle-ready` whose write failed (the process had no
// descriptor left) never written again, so that a message that came after
// it waits for the five-minute spool deadline instead of being printed, and
// the agent is never shown as idle again.
TEST_F(MarkerRetryTest, AFailedIdleMarkerIsWrittenAgainAndNoMessageWaitsForTheDeadline) {
  if (!testing::kIsPosix) GTEST_SKIP() << "needs a per-process descriptor limit";
  // The test's own spool connection, opened while descriptors are free.
  KeptSpool spool(id, murlery_dir());
  auto pending = [&] {
    const auto n = count_pending(spool);
    return n ? *n : -1;
  };
  ASSERT_EQ(pending(), 0);
  ::testing::internal::CaptureStdout();
  {
    testing::ListenerThread listener(options());
    ASSERT_TRUE(testing::listener_published(id));
    // Without the listener's kept file the marker has to be written as a
    // new file, which takes a descriptor.
    remove_file_quietly(idle_ready_kept_in(perch_dir(id)));
    {
      testing::DescriptorHoard hoard;
      ASSERT_TRUE(hoard.held());
      ASSERT_TRUE(enqueue_message(spool, "", "first"));
      // Printed; the marker that follows the batch could not be written.
      ASSERT_TRUE(eventually([&] { return pending() == 0; }));
      EXPECT_FALSE(idle_ready_exists(id));
      // The agent is idle all the same: the next message is printed too.
      ASSERT_TRUE(enqueue_message(spool, "", "second"));
      EXPECT_TRUE(eventually([&] { return pending() == 0; })) << "left for the deadline";
    }
    EXPECT_TRUE(eventually([&] { return idle_ready_exists(id); }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            msg_event_line("", "first") + "\n" + msg_event_line("", "second") + "\n");
}

// Catches: a `status` file whose write at start-up failed never written.
TEST_F(MarkerRetryTest, AFailedStatusWriteIsTriedAgain) {
  const fs::path status = status_in(perch_dir(id));
  fs::create_directories(status);  // no file can be written there
  testing::ListenerThread listener(options());
  ASSERT_TRUE(testing::listener_published(id));
  EXPECT_TRUE(fs::is_directory(status));
  fs::remove(status);
  // The file is made first and filled after: a look between the two finds
  // it empty.
  const std::string expected = "STATUS:" + id + " pid=";
  EXPECT_TRUE(eventually([&] { return testing::slurp(status).starts_with(expected); }))
      << testing::slurp(status);
}

}  // namespace
}  // namespace kiv
