// The murl program on Windows, end to end: a profile and an id that are not
// ASCII, EVENT lines on standard output that end in "\n" alone, and an end
// through the listener's console Ctrl-C hook.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test_support.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "José" and "東京" in UTF-8.
const std::string kProfileName = "Jos\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC";
const std::string kId = "agent-Jos\xC3\xA9-\xE6\x9D\xB1";

// This process's environment with the home variables of the test in place
// of its own: no KIV_HOME and no LOCALAPPDATA, so the home is found through
// USERPROFILE.
std::vector<std::pair<std::string, std::string>> profile_env(const fs::path& profile) {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [name, value] : environment()) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    if (upper == "KIV_HOME" || upper == "LOCALAPPDATA" || upper == "USERPROFILE") continue;
    env.emplace_back(name, value);
  }
  env.emplace_back("USERPROFILE", path_to_utf8(profile));
  return env;
}

TEST(WindowsListener, NonAsciiProfileAndIdEventLinesAndCtrlC) {
  testing::TempDir dir;
  const fs::path profile = dir.path() / path_from_utf8(kProfileName);
  fs::create_directories(profile);
  const fs::path perch = profile / "AppData" / "Local" / "kiv" / "murlery" / path_from_utf8(kId);

  // A message waits in the spool, so the listener prints it at start-up.
  ChildOptions send = testing::built_program_options("murl", {"send", kId, "hello\nthere"});
  send.env = profile_env(profile);
  send.stderr_path = dir.path() / "send.err";
  ASSERT_EQ(testing::run_to_end(send), 0) << testing::slurp(dir.path() / "send.err");
  ASSERT_TRUE(fs::exists(perch / "spool.db"));

  ChildOptions poll = testing::built_program_options(
      "console_interrupt_helper",
      {path_to_utf8(perch / ".idle-ready"), path_to_utf8(testing::built_program("murl")), "poll",
       kId, "listen"});
  poll.env = profile_env(profile);
  poll.stdout_path = dir.path() / "poll.out";
  poll.stderr_path = dir.path() / "poll.err";
  const int code = testing::run_to_end(poll, 60s);
  const std::string out = testing::slurp(dir.path() / "poll.out");
  const std::string err = testing::slurp(dir.path() / "poll.err");
  EXPECT_EQ(code, 0) << err;

  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_NE(err.find("TERMINATED:" + kId), std::string::npos) << err;
  EXPECT_NE(out.find("<EVENT type=\"msg\""), std::string::npos) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(err.find("\r\n"), std::string::npos) << err;
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

}  // namespace
}  // namespace kiv::platform
