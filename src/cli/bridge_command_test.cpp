// murl bridge hands its words to the bridge's own program: the one beside
// the running murl and no other, in murl's place, its exit code murl's. And
// murl itself carries none of the libraries that only the bridge needs.

#include "cli/bridge_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/child_process.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32

TEST(BridgeHandOff, ThisBuildSaysItHasNoBridge) {
  testing::TempDir dir;
  const auto run = testing::run_murl(dir.path(), dir.path() / "home",
                                     {"bridge", "desk1", "--server", "nats://127.0.0.1:4222"});
  EXPECT_EQ(run.exit_code, 64) << run.err;
  EXPECT_NE(run.err.find("murl bridge: this build of murl has no bridge"), std::string::npos)
      << run.err;
}

#else

// The report lines of child_helper with `tag`, tag removed.
std::vector<std::string> helper_report(const fs::path& report, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream lines(testing::slurp(report));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag + " ", 0) == 0) values.push_back(line.substr(tag.size() + 1));
  }
  return values;
}

// A copy of murl of the test's own, in `dir`/bin: a hard link where the
// system lets this user make one, else a copy.
fs::path murl_in(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path murl = bin / "murl";
  std::error_code ec;
  fs::create_hard_link(testing::built_program("murl"), murl, ec);
  if (ec) fs::copy_file(testing::built_program("murl"), murl);
  return murl;
}

// What is put beside the copy of murl in the place of the bridge program.
enum class Beside { program, nothing, writable_by_others };

struct HandOffCase {
  const char* name;
  Beside beside;
  int exit_code;
  const char* error;  // what murl says when it refuses, else ""
};

class BridgeHandOff : public ::testing::TestWithParam<HandOffCase> {};

// child_helper stands in for the bridge program: it reports its words and
// ends with the code it is given. A decoy of the same name on PATH must
// never run.
TEST_P(BridgeHandOff, RunsOnlyTheProgramBesideMurlInItsPlace) {
  const HandOffCase& c = GetParam();
  testing::TempDir dir;
  const fs::path murl = murl_in(dir.path());
  const fs::path beside = murl.parent_path() / platform::path_from_utf8(kBridgeProgramName);
  const fs::path decoy = dir.path() / "path" / "murl-bridge";
  fs::create_directories(decoy.parent_path());
  fs::copy_file(testing::built_program("child_helper"), decoy);
  if (c.beside != Beside::nothing) {
    fs::copy_file(testing::built_program("child_helper"), beside);
    if (c.beside == Beside::writable_by_others) fs::permissions(beside, fs::perms::all);
  }
  const fs::path report = dir.path() / "report";
  const fs::path go = dir.path() / "go";
  platform::ChildOptions options;
  options.program = murl;
  options.args = {"bridge", "desk1", "--server", "nats://127.0.0.1:4222", "--poll-ms", "50"};
  options.extra_env = {{"PATH", platform::path_to_utf8(decoy.parent_path())},
                       {"KIV_HOME", platform::path_to_utf8(dir.path() / "home")},
                       {"CHILD_HELPER_OUT", platform::path_to_utf8(report)},
                       {"CHILD_HELPER_WAIT_FOR", platform::path_to_utf8(go)},
                       {"CHILD_HELPER_EXIT", "7"}};
  options.stderr_path = dir.path() / "err";
  auto child = platform::ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  if (c.beside == Beside::program) {
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(report); }, std::chrono::seconds(20)));
    // The process that murl was is now the bridge program.
    const auto running = testing::executable_of(child->pid());
    ASSERT_TRUE(running);
    EXPECT_TRUE(fs::equivalent(*running, beside)) << running->string();
  }
  std::ofstream{go};
  const auto code = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  const std::string err = testing::slurp(dir.path() / "err");
  EXPECT_EQ(*code, c.exit_code) << err;
  if (c.beside == Beside::program) {
    const std::vector<std::string> expected = {
        platform::path_to_utf8(beside), "desk1",     "--server",
        "nats://127.0.0.1:4222",        "--poll-ms", "50"};
    EXPECT_EQ(helper_report(report, "ARG"), expected);
  } else {
    EXPECT_FALSE(fs::exists(report)) << "a bridge program ran: " << testing::slurp(report);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find(platform::path_to_utf8(beside)), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeHandOff,
    ::testing::Values(HandOffCase{"Beside", Beside::program, 7, ""},
                      HandOffCase{"Missing", Beside::nothing, 70,
                                  "murl bridge: no bridge program beside this murl"},
                      HandOffCase{"WritableByOthers", Beside::writable_by_others, 70,
                                  "murl bridge: the bridge program is not started: "}),
    [](const ::testing::TestParamInfo<HandOffCase>& info) { return info.param.name; });

#ifdef __linux__
// A running murl has mapped none of the libraries that only the bridge
// needs (the NATS client, TLS, protocol buffers): every start of murl would
// pay for loading and relocating them.
TEST(BridgeHandOff, AListenerMapsNoLibraryOfTheBridge) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::MurlProcess listener(dir.path(), home, dir.path(),
                                std::vector<std::string>{"poll", "alice", "listen"});
  ASSERT_TRUE(listener.wait_for_err("READY")) << listener.err();
  const std::string maps =
      testing::slurp(platform::path_from_utf8(fmt::format("/proc/{}/maps", listener.pid())));
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* library : {"libnats", "libssl", "libcrypto", "libprotobuf-c"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
}
#endif

#endif

}  // namespace
}  // namespace kiv
