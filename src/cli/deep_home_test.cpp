// The tools and the listener with a home far deeper than the classic limit
// of Windows paths (260 characters, 248 for a directory): every file of the
// system lies past it there.

#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/path.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeepHomeTest : public testing::HomeTest {
 protected:
  DeepHomeTest() {
    fs::path deep = root();
    for (const char c : std::string("abcdef")) deep /= platform::path_from_utf8(std::string(60, c));
    deep_home = deep / platform::path_from_utf8("kiv");
    fs::create_directories(scratch);
  }

  testing::MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, deep_home, args);
  }

  fs::path deep_home;
  const fs::path scratch = root() / platform::path_from_utf8("scratch");
};

// Catches: a file call that refuses a path past the classic limit (the
// home, the perch, the pulse file's temporary, the spool and registry
// databases, the lock files), whichever tool or listener step makes it.
TEST_F(DeepHomeTest, AlarmsMessagesListAndStopWorkInAHomePast300Characters) {
  ASSERT_GT(platform::path_to_utf8(deep_home).size(), 300u);
  const std::string id = "deep-agent";

  testing::MurlResult r = murl({"alarm", id, "+3600", "not this one"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = murl({"cancel", id, "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("not this one"), std::string::npos) << r.out;
  r = murl({"alarm", id, "+1", "deep alarm"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  testing::ListenerChildArgs args;
  args.id = id;
  auto listener =
      testing::start_listener_child(root() / platform::path_from_utf8("listener"), deep_home, args);
  EXPECT_TRUE(listener->wait_for_out("deep alarm", 15s)) << listener->out() << listener->err();
  EXPECT_EQ(listener->out().find("not this one"), std::string::npos) << listener->out();

  r = murl({"send", id, "deep hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(listener->wait_for_out("deep hello")) << listener->out() << listener->err();

  r = murl({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n" + id + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;

  r = murl({"stop", id});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listener->wait(), 0) << listener->err();
}

}  // namespace
}  // namespace kiv
