#include "murl/handoff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/info_record.h"
#include "common/launch.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/registry.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace kiv {
namespace {
using namespace testing;
using EnvList = std::vector<std::pair<std::string, std::string>>;

TEST(SuccessorArgs, ModeWordFollowsTheRunsState) {
  const struct {
    bool psyche, live;
    std::vector<std::string> expected;
  } cases[] = {
      {false, false, {"poll", "agent-7", "listen"}},
      {false, true, {"poll", "agent-7", "listen", "--live"}},
      {true, false, {"poll", "agent-7", "listen", "--psyche"}},
      {true, true, {"poll", "agent-7", "listen", "--psyche"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(successor_args("agent-7", c.psyche, c.live), c.expected)
        << "psyche=" << c.psyche << " live=" << c.live;
  }
}

// The role marks go in any letter case, and only names equal to them: a
// prefix match, a case-sensitive one or a lowering that maps '_' (0x5f) to
// DEL (0x7f) would drop or keep the wrong entries.
TEST(SuccessorEnv, DropsTheRoleMarksInAnyCaseAndSetsThemLast) {
  const EnvList parent = {
      {"PATH", "/bin"},
      {"MURL_HANDOFF_CHILD", "7"},
      {"murl_handoff_child", "lower"},
      {"HOME", "/home/a"},
      {"Kiv_Trampoline_Guard", "mixed"},
      {"KIV_TRAMPOLINE_GUARD", ""},
      {"MURL_HANDOFF_CHILDREN", "longer"},
      {"MURL_HANDOFF_CHIL", "shorter"},
      {"MURL\177HANDOFF\177CHILD", "del"},
      {"MURL_UNDER_WRAPPER", ""},
      {"EQUALS", "a=b"},
  };
  const EnvList expected = {
      {"PATH", "/bin"},
      {"HOME", "/home/a"},
      {"MURL_HANDOFF_CHILDREN", "longer"},
      {"MURL_HANDOFF_CHIL", "shorter"},
      {"MURL\177HANDOFF\177CHILD", "del"},
      {"MURL_UNDER_WRAPPER", ""},
      {"EQUALS", "a=b"},
      {"MURL_HANDOFF_CHILD", "1"},
      {"KIV_TRAMPOLINE_GUARD", "1"},
  };
  EXPECT_EQ(successor_env(parent), expected);
  EXPECT_EQ(successor_env({}),
            (EnvList{{"MURL_HANDOFF_CHILD", "1"}, {"KIV_TRAMPOLINE_GUARD", "1"}}));
}

std::string ok_line(const std::string& text) { return "\x1b[36m✓ " + text + "\x1b[0m"; }
std::string warn_line(const std::string& text) { return "\x1b[31m⚠ " + text + "\x1b[0m"; }

// The lines of a console capture that speak of the hand-off, in order.
std::vector<std::string> handoff_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("HANDOFF") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The values of the report lines of child_helper that carry `tag`.
std::vector<std::string> report_values(const fs::path& report, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream in(testing::slurp(report));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(tag + " ")) values.push_back(line.substr(tag.size() + 1));
  }
  return values;
}

// Writes `text` to `path` whole, so that a running listener never reads
// half of it.
void replace_file(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".partial";
  std::ofstream(partial, std::ios::binary) << text;
  fs::rename(partial, path);
}

// The host's plug-in record naming `install_dir` as the toolkit's place.
std::string record_naming(const fs::path& install_dir) {
  nlohmann::json record;
  record["plugins"]["kiv@rostra"] = nlohmann::json::array({{{"installPath", install_dir}}});
  return record.dump();
}

// Each test's USERPROFILE (the home test's root) holds the host's record;
// the installed listener programs are copies in directories beside it.
class HandoffTest : public testing::HomeTest {
 protected:
  const std::string id = "listener-a";
  const fs::path helper = testing::built_program("child_helper");
  const fs::path report = root() / "report.txt";
  const fs::path record = root() / ".claude" / "plugins" / "installed_plugins.json";
  // Outside settings must not decide which path the hand-off takes.
  ScopedEnv no_wrapper{"MURL_UNDER_WRAPPER", std::nullopt};
  ScopedEnv no_child{"MURL_HANDOFF_CHILD", std::nullopt};
  ScopedEnv report_to{"CHILD_HELPER_OUT", report.string()};

  HandoffTest() { fs::create_directories(record.parent_path()); }

  // Installs a copy of `program` as the listener program in the directory
  // `name`. A real copy, not a link: every copy is a program of its own.
  fs::path install(const std::string& name, const fs::path& program) const {
    const fs::path dir = root() / platform::path_from_utf8(name);
    fs::create_directories(dir);
    fs::copy_file(program, dir / platform::path_from_utf8(kListenerProgramName));
    return dir / platform::path_from_utf8(kListenerProgramName);
  }
  fs::path install_helper(const std::string& name) const { return install(name, helper); }

  void name_in_record(const fs::path& program) const {
    replace_file(record, record_naming(program.parent_path()));
  }

  std::string handoff_to(const fs::path& program) const {
    return ok_line(fmt::format("HANDOFF:{} target={}", id, program.string()));
  }
  std::string race() const {
    return warn_line(
        fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", id));
  }

  std::optional<std::string> registered_address() const {
    return found(lookup_agent_address(id, murlery_dir()));
  }

  // Ends a trampoline that keeps restarting its successor.
  const std::function<void()> take_successor_away = [this] { fs::remove(record); };
};

TEST_F(HandoffTest, SuccessorGetsTheFixedArgumentsAndTheParentsEnvironment) {
  const fs::path successor = install_helper("install-b");
  name_in_record(successor);
  const fs::path go = root() / "go";
  ScopedEnv wait_for("CHILD_HELPER_WAIT_FOR", go.string());
  // Windows takes names without regard to case: there this would make the
  // listener a successor itself.
  std::optional<ScopedEnv> lower;
  if (testing::kIsPosix) lower.emplace("murl_handoff_child", "lower");
  ScopedEnv mixed("Kiv_Trampoline_Guard", "mixed");
  ScopedEnv guard("KIV_TRAMPOLINE_GUARD", "old");
  EnvList expected_env;
  for (auto& pair : platform::environment()) {
    if (pair.first != "murl_handoff_child" && pair.first != "Kiv_Trampoline_Guard" &&
        pair.first != "KIV_TRAMPOLINE_GUARD") {
      expected_env.push_back(pair);
    }
  }
  expected_env.emplace_back("MURL_HANDOFF_CHILD", "1");
  expected_env.emplace_back("KIV_TRAMPOLINE_GUARD", "1");

  ::testing::internal::CaptureStderr();
  ListenerThread listener(quick_options());
  // While the successor runs, the perch no longer names this listener, and
  // the trampoline waits for it.
  const bool started = eventually([&] { return fs::exists(report); }, 10s);
  EXPECT_TRUE(started);
  EXPECT_FALSE(fs::exists(ready_path(id)));
  EXPECT_EQ(registered_address(), std::nullopt);
  EXPECT_FALSE(listener.join(0ms).has_value());
  std::ofstream(go).put('x');
  const auto ending = listener.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);

  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_EQ(handoff_lines(err), std::vector<std::string>{handoff_to(successor)});
  EXPECT_EQ(report_values(report, "ARG"),
            (std::vector<std::string>{successor.string(), "poll", id, "listen", "--live"}));
  std::vector<std::string> expected_entries;
  for (const auto& [name, value] : expected_env) expected_entries.push_back(name + "=" + value);
  EXPECT_EQ(testing::comparable_environment(report_values(report, "ENV")),
            testing::comparable_environment(expected_entries));
}

// Catches: a trampoline that keeps its listening socket while the successor
// runs, where senders that looked the row up just before it went queue
// frames that are reset only when the trampoline ends.
TEST_F(HandoffTest, TheTrampolineClosesItsSocketBeforeTheSuccessorStarts) {
  const fs::path successor = install_helper("install-b");
  const fs::path go = root() / "go";
  ScopedEnv wait_for("CHILD_HELPER_WAIT_FOR", go.string());
  ::testing::internal::CaptureStderr();
  ListenerThread listener(quick_options());
  std::optional<std::string> address;
  const bool listening = eventually([&] { return (address = registered_address()).has_value(); });
  if (listening) name_in_record(successor);
  const bool started = listening && eventually([&] { return fs::exists(report); }, 10s);
  const bool refused = started && !platform::connect_with_timeout(*address, 2s);
  std::ofstream(go).put('x');
  const auto ending = listener.join();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listening);
  ASSERT_TRUE(started);
  EXPECT_TRUE(refused) << "the old endpoint still takes connections at " << *address;
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
}

TEST_F(HandoffTest, TrampolineEndsWithTheSuccessorsCode) {
  const fs::path successor = install_helper("install-b");
  struct Case {
    const char* exit;
    const char* kill;
    int code;
  };
  std::vector<Case> cases = {{"0", "0", 0}, {"3", "0", 3}};
  // A child ended by a signal: 128 and its number (SIGKILL, SIGTERM).
  if (testing::kIsPosix) cases.insert(cases.end(), {{"0", "9", 128 + 9}, {"0", "15", 128 + 15}});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("exit {} kill {}", c.exit, c.kill));
    name_in_record(successor);
    fs::remove(report);
    ScopedEnv exit("CHILD_HELPER_EXIT", c.exit);
    ScopedEnv kill("CHILD_HELPER_KILL_SELF", c.kill);
    ::testing::internal::CaptureStderr();
    const auto ending = ListenerThread(quick_options()).join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(*ending, ListenerEnding::exit_with(c.code));
    EXPECT_EQ(handoff_lines(err), std::vector<std::string>{handoff_to(successor)});
    EXPECT_FALSE(report_values(report, "ARG").empty());  // the successor really ran
  }
}

TEST_F(HandoffTest, SuccessorThatCannotStartEndsTheTrampolineWithOne) {
  const fs::path dir = root() / "install-b";
  fs::create_directories(dir);
  // A file the user may run that holds no program.
  std::ofstream(dir / platform::path_from_utf8(kListenerProgramName)).put('x');
  fs::permissions(dir / platform::path_from_utf8(kListenerProgramName), fs::perms::owner_all);
  name_in_record(dir / platform::path_from_utf8(kListenerProgramName));
  ::testing::internal::CaptureStderr();
  const auto ending = ListenerThread(quick_options()).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(1));
  const auto lines = handoff_lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0], handoff_to(dir / platform::path_from_utf8(kListenerProgramName)));
  // The warning carries the launch's own account of the failure.
  if (testing::kIsPosix) {
    EXPECT_EQ(lines[1],
              warn_line("HANDOFF_FAILED:listener-a posix_spawn failed (err=8): Exec format error"));
  } else {
    const std::string start = "\x1b[31m⚠ HANDOFF_FAILED:listener-a CreateProcessW failed (err=";
    EXPECT_TRUE(lines[1].starts_with(start)) << lines[1];
  }
  EXPECT_FALSE(fs::exists(ready_path(id)));
  EXPECT_EQ(registered_address(), std::nullopt);
}

// What the perch shows of a listening run.
struct PerchView {
  std::string info;
  std::optional<std::string> address;
  std::optional<std::uint32_t> registered_pid;
  bool ready = false;
  bool operator==(const PerchView&) const = default;
};

class HandoffSignalTest : public HandoffTest {
 protected:
  PerchView view() const {
    return {testing::slurp(info_path(id)), registered_address(),
            found(lookup_agent_pid(id, murlery_dir())), fs::exists(ready_path(id))};
  }

  // Starts a listener while nothing is installed, waits until it listens,
  // then installs a successor for its next pass. Gives the perch as it was
  // before the successor appeared, the ending and the console's lines.
  struct Run {
    PerchView before;
    std::optional<ListenerEnding> ending;
    std::string err;
  };
  Run run_until_successor_appears() {
    fs::remove(record);
    ignore_result(remove_agent(id, murlery_dir()));  // a row left by an earlier run
    Run run;
    ::testing::internal::CaptureStderr();
    {
      ListenerThread listener(quick_options());
      if (eventually([&] { return registered_address().has_value(); })) {
        run.before = view();
        name_in_record(successor);
        run.ending = listener.join();
      }
    }
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
  }

  const fs::path successor = install_helper("install-b");
};

TEST_F(HandoffSignalTest, UnderAWrapperTheListenerDefersAndLeavesThePerchAlone) {
  const struct {
    const char* wrapper;
    std::optional<std::string> child;
  } cases[] = {{"", std::nullopt}, {"1", std::nullopt}, {"", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("wrapper '{}' child {}", c.wrapper, c.child.value_or("unset")));
    ScopedEnv wrapper("MURL_UNDER_WRAPPER", c.wrapper);
    ScopedEnv child("MURL_HANDOFF_CHILD", c.child);
    // A deferring run keeps the perch until the process ends: each case
    // takes a home of its own.
    ScopedEnv case_home("KIV_HOME",
                        (root() / platform::path_from_utf8(fmt::format("home-{}", n++))).string());
    const Run run = run_until_successor_appears();
    ASSERT_TRUE(run.ending.has_value()) << run.err;
    EXPECT_EQ(*run.ending, ListenerEnding::exit_with(2));
    EXPECT_EQ(handoff_lines(run.err), std::vector<std::string>{"HANDOFF_DEFER:listener-a"});
    EXPECT_TRUE(run.err.ends_with("\nHANDOFF_DEFER:listener-a\n")) << run.err;
    EXPECT_EQ(run.before.registered_pid, platform::current_pid());
    EXPECT_TRUE(run.before.ready);
    EXPECT_EQ(view(), run.before);
    EXPECT_TRUE(perch_owner(perch_dir(id)).has_value()) << "the perch's lock was given up";
    EXPECT_FALSE(fs::exists(report));
  }
}

TEST_F(HandoffSignalTest, HandOffChildBubblesUpAndWithdraws) {
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(fmt::format("child '{}'", value));
    ScopedEnv child("MURL_HANDOFF_CHILD", value);
    const Run run = run_until_successor_appears();
    ASSERT_TRUE(run.ending.has_value()) << run.err;
    EXPECT_EQ(*run.ending, ListenerEnding::exit_with(42));
    EXPECT_EQ(handoff_lines(run.err), std::vector<std::string>{"HANDOFF_BUBBLE:listener-a"});
    EXPECT_TRUE(run.err.ends_with("\nHANDOFF_BUBBLE:listener-a\n")) << run.err;
    ASSERT_TRUE(run.before.ready && run.before.address);
    // Row and marker go; info.json stays as the run wrote it.
    EXPECT_EQ(view(), (PerchView{run.before.info, std::nullopt, std::nullopt, false}));
    EXPECT_FALSE(fs::exists(report));
  }
}

// A successor that bubbles up (42) is followed by the program the record
// names then, unless that one already bubbled in this trampoline: a program
// that always bubbles must not be restarted forever.
TEST_F(HandoffTest, BubbledSuccessorIsFollowedOnlyByAProgramNotYetTried) {
  const fs::path b = install_helper("install-b");
  const fs::path c = install_helper("install-c");
  const fs::path next_record = root() / "next.json";
  // The first successor bubbles after moving the next record into place.
  ScopedEnv move_from("CHILD_HELPER_MOVE_FROM", next_record.string());
  ScopedEnv move_to("CHILD_HELPER_MOVE_TO", record.string());
  ScopedEnv moved_exit("CHILD_HELPER_MOVED_EXIT", "42");
  const std::string respawn = ok_line(fmt::format("HANDOFF_RESPAWN:{} next={}", id, c.string()));
  const struct {
    const char* name;
    std::optional<std::string> next;  // the record the first successor installs
    const char* exit;                 // the code of a successor that moves nothing
    std::vector<std::string> lines;
    int code;
    fs::path last_started;
  } cases[] = {
      {"record still names b", std::nullopt, "42", {handoff_to(b), race()}, 42, b},
      {"record names nothing", R"({"plugins":{}})", "0", {handoff_to(b), race()}, 42, b},
      {"record names c",
       record_naming(c.parent_path()),
       "5",
       {handoff_to(b), respawn, handoff_to(c)},
       5,
       c},
      {"c bubbles too",
       record_naming(c.parent_path()),
       "42",
       {handoff_to(b), respawn, handoff_to(c), race()},
       42,
       c},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    name_in_record(b);
    fs::remove(report);
    fs::remove(next_record);
    if (k.next) replace_file(next_record, *k.next);
    ScopedEnv exit("CHILD_HELPER_EXIT", k.exit);
    // A trampoline that keeps restarting is stopped by taking its successor
    // away, so that the lines below show what it did.
    const auto [ending, err] = run_capturing_stderr(quick_options(), take_successor_away);
    ASSERT_TRUE(ending.has_value()) << "still restarting after 10 s";
    EXPECT_EQ(*ending, ListenerEnding::exit_with(k.code));
    EXPECT_EQ(handoff_lines(err), k.lines);
    EXPECT_EQ(report_values(report, "ARG"),
              (std::vector<std::string>{k.last_started.string(), "poll", id, "listen", "--live"}));
  }
}

// An upgrade in place: the installed program is replaced by a new file at
// the same path while its copy runs as the successor, which then bubbles.
// The new file is a new program and is started; the replaced one is gone.
TEST_F(HandoffTest, ProgramReplacedInPlaceIsStartedAfterTheBubble) {
  if (!testing::kIsPosix) GTEST_SKIP() << "Windows refuses to rename over a running program";
  const fs::path b = install_helper("install-b");
  name_in_record(b);
  const fs::path upgrade = root() / "upgrade";
  fs::copy_file(helper, upgrade);
  ScopedEnv move_from("CHILD_HELPER_MOVE_FROM", upgrade.string());
  ScopedEnv move_to("CHILD_HELPER_MOVE_TO", b.string());
  ScopedEnv moved_exit("CHILD_HELPER_MOVED_EXIT", "42");
  ScopedEnv exit("CHILD_HELPER_EXIT", "5");  // the new file, which moves nothing
  const auto [ending, err] = run_capturing_stderr(quick_options(), take_successor_away);
  ASSERT_TRUE(ending.has_value()) << "still restarting after 10 s";
  EXPECT_EQ(*ending, ListenerEnding::exit_with(5)) << err;
  EXPECT_EQ(handoff_lines(err),
            (std::vector<std::string>{
                handoff_to(b), ok_line(fmt::format("HANDOFF_RESPAWN:{} next={}", id, b.string())),
                handoff_to(b)}));
  EXPECT_FALSE(fs::exists(upgrade));
}

std::optional<std::uint32_t> parent_pid_of(std::uint32_t pid) {
  const auto table = platform::process_table_snapshot();
  if (!table) return std::nullopt;
  const auto it = table->find(pid);
  if (it == table->end()) return std::nullopt;
  return it->second.parent_pid;
}

// Two installed copies of the real listener program: the running one is
// copy a, the record names copy b. The running one is strict, and so is its
// successor, though nothing on its command line says so.
TEST_F(HandoffTest, RunningListenerHandsItsPerchToTheInstalledProgram) {
  const fs::path murl = testing::built_program("murl");
  const fs::path first = install("copy-a", murl);
  const fs::path second = install("copy-b", murl);
  name_in_record(second);
  const fs::path err_file = root() / "err.txt";
  platform::ChildOptions options;
  options.program = first;
  options.args = {"poll", id, "listen", "--live", "--poll-ms", "50", "--strict-peers"};
  options.stdout_path = root() / "out.txt";
  options.stderr_path = err_file;
  auto trampoline = platform::ChildProcess::start(options);
  ASSERT_TRUE(trampoline) << trampoline.error();
  // Whatever fails below, the successor is told to end; a trampoline that
  // still runs is then killed.
  struct EndOnLeaving {
    fs::path ready;
    ~EndOnLeaving() { remove_file_quietly(ready); }
  } end_on_leaving{ready_path(id)};

  const std::optional<std::uint32_t> trampoline_pid = trampoline->pid();
  std::optional<std::uint32_t> successor_pid;
  ASSERT_TRUE(eventually(
      [&] {
        successor_pid = read_perch_pid(perch_dir(id));
        return successor_pid && *successor_pid != *trampoline_pid;
      },
      10s));
  EXPECT_EQ(testing::executable_of(*successor_pid), fs::canonical(second));
  EXPECT_EQ(parent_pid_of(*successor_pid), trampoline_pid);
  // Only POSIX shows another process's environment from outside.
  if (const auto successor_env = testing::environment_of(*successor_pid)) {
    EXPECT_NE(std::find(successor_env->begin(), successor_env->end(), "MURL_HANDOFF_CHILD=1"),
              successor_env->end());
  } else {
    EXPECT_FALSE(testing::kIsPosix);
  }
  // It listens: its own row in the registry and a fresh ready marker.
  EXPECT_TRUE(
      eventually([&] { return found(lookup_agent_pid(id, murlery_dir())) == successor_pid; }));
  const auto row = found(lookup_agent(id, murlery_dir()));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->peers, std::string(kPeersStrict));
  EXPECT_TRUE(fs::exists(ready_path(id)));
  // It owns the perch: the trampoline gave the lock up for it.
  const auto owner = perch_owner(perch_dir(id));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, successor_pid);

  fs::remove(ready_path(id));
  EXPECT_EQ(trampoline->wait_for(15s), 0);
  const std::string err = testing::slurp(err_file);
  EXPECT_EQ(handoff_lines(err), std::vector<std::string>{handoff_to(second)}) << err;
  const auto handoff = err.find(handoff_to(second));
  const auto ready_again = err.find("READY:" + id, handoff);
  EXPECT_NE(ready_again, std::string::npos) << err;
  EXPECT_NE(err.find("✖ TERMINATED:" + id, ready_again), std::string::npos) << err;
}

}  // namespace
}  // namespace kiv
