// Listener programs run as real processes, with real endpoints, registry
// rows and spools: project drops reach the companion, listeners talk to each
// other, and `murl send` reaches a listener whether it runs or not.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/delivery.h"
#include "common/murlery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::eventually;
using testing::found;
using testing::MurlProcess;
using Rows = std::vector<std::pair<std::string, std::string>>;

class ListenerProcessTest : public testing::HomeTest {
 protected:
  ListenerProcessTest() {
    fs::create_directories(scratch);
    fs::create_directories(claude);
  }

  // --exit-after ends a listener that a failed test left running.
  std::unique_ptr<MurlProcess> start(const std::string& id, const fs::path& cwd) const {
    return std::make_unique<MurlProcess>(
        scratch, home(), cwd,
        std::vector<std::string>{"poll", id, "listen", "--poll-ms", "50", "--exit-after", "30"});
  }

  fs::path perch(const std::string& id) const {
    return home() / kMurleryName / platform::path_from_utf8(id);
  }

  // Set up and serving: .idle-ready comes after the endpoint is registered.
  bool serving(const std::string& id) const {
    return eventually([&] { return entry_exists(perch(id) / kIdleReadyName); });
  }

  void stop(const std::string& id) const { fs::remove(perch(id) / kReadyName); }

  Rows undelivered(const std::string& id) const {
    auto rows = peek_undelivered(id, murlery_dir());
    Rows out;
    if (rows) {
      for (const auto& row : *rows) out.emplace_back(row.from_id, row.body);
    }
    return out;
  }

  // Returns once the running listener `id` has begun at least one whole pass
  // since the call: each message is shown in the waiting step of a pass, so
  // the second is shown after the drop step of the pass that follows the
  // first.
  void pass_barrier(const MurlProcess& listener, const std::string& id) {
    for (int i = 0; i < 2; ++i) {
      const std::string body = fmt::format("barrier {}", barriers++);
      auto sent = try_deliver_message(id, "test", body);
      ASSERT_TRUE(sent) << sent.error();
      ASSERT_EQ(*sent, DeliveryOutcome::direct);
      ASSERT_TRUE(listener.wait_for_out(
          fmt::format("<EVENT type=\"msg\" from=\"test\">{}</EVENT>\n", body)))
          << listener.err();
    }
  }

  static std::string drop_event(const std::string& kind, const fs::path& path) {
    return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"a\"></EVENT>",
                       kind, fs::canonical(path).generic_string());
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  const fs::path scratch = root() / "scratch";
  const fs::path project = root() / "project";
  const fs::path claude = project / ".claude";
  const fs::path commune = claude / "a-commune.md";
  const fs::path signoff = claude / "a-signoff.md";
  int barriers = 0;
};

// Catches: a drop forwarded on every pass, never forwarded again after it
// came back, forwarded with the wrong sender or path, or the file touched.
TEST_F(ListenerProcessTest, CommuneIsForwardedOnceForEachAppearance) {
  auto a = start("a", project);
  ASSERT_TRUE(serving("a")) << a->err();
  write(commune, "a note");
  const std::string event = drop_event("commune", commune);
  ASSERT_TRUE(eventually([&] { return !undelivered("a-psyche").empty(); })) << a->err();
  pass_barrier(*a, "a");
  pass_barrier(*a, "a");
  EXPECT_EQ(undelivered("a-psyche"), (Rows{{"a", event}}));
  EXPECT_EQ(testing::slurp(commune), "a note");

  fs::remove(commune);
  pass_barrier(*a, "a");
  write(commune, "another note");
  ASSERT_TRUE(eventually([&] { return undelivered("a-psyche").size() == 2; })) << a->err();
  pass_barrier(*a, "a");
  EXPECT_EQ(undelivered("a-psyche"), (Rows{{"a", event}, {"a", event}}));

  stop("a");
  EXPECT_EQ(a->wait(), 0) << a->err();
}

// Catches: signoff handled before commune, a signoff not forwarded, a
// listener that goes on running, a perch or registry row left behind, a
// directory not counted as a drop.
TEST_F(ListenerProcessTest, SignoffStopsTheListenerAfterTheCommuneIsForwarded) {
  write(commune, "left before the start");
  fs::create_directory(signoff);  // a directory counts as a drop file
  auto a = start("a", project);
  EXPECT_EQ(a->wait(), 0) << a->err();
  EXPECT_NE(a->err().find("✖ STOP:a (signoff dropped)"), std::string::npos) << a->err();
  EXPECT_EQ(undelivered("a-psyche"),
            (Rows{{"a", drop_event("commune", commune)}, {"a", drop_event("signoff", signoff)}}));
  EXPECT_FALSE(entry_exists(perch("a") / kReadyName));
  EXPECT_FALSE(entry_exists(perch("a") / kIdleReadyName));
  EXPECT_FALSE(found(lookup_agent_address("a", murlery_dir())));
}

// Catches: a drop file that is a link (to a file of the user's elsewhere),
// lies behind a linked drop directory, is another user's or is no file at
// all being forwarded (naming what it leads to), or stopping the listener;
// and its warn line said at every pass instead of once.
TEST_F(ListenerProcessTest, DropFilesThatAreNotTheUsersOwnAreNotForwarded) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "bashrc", "secret");
  const struct {
    const char* name;
    const char* kind;
    std::function<std::error_code(const fs::path& drop_dir, const fs::path& file)> arrange;
    const char* fault;
  } cases[] = {
      {"a link to a file elsewhere", "commune",
       [&](const fs::path&, const fs::path& file) {
         return testing::make_symlink(elsewhere / "bashrc", file);
       },
       "is a symbolic link"},
      {"a signoff behind a linked drop directory", "signoff",
       [&](const fs::path& drop_dir, const fs::path& file) {
         const fs::path real = elsewhere / "real-claude";
         fs::create_directories(real);
         write(real / file.filename(), "bye");
         fs::remove(drop_dir);
         return testing::make_symlink(real, drop_dir);
       },
       "lies outside"},
      {"another user's signoff", "signoff",
       [&](const fs::path&, const fs::path& file) {
         write(file, "planted");
         return testing::give_to_another_user(file);
       },
       "not to"},
      {"a FIFO", "commune",
       [&](const fs::path&, const fs::path& file) { return testing::make_fifo(file); },
       "neither a regular file nor a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("d{}", n++);
    const fs::path project_dir = root() / platform::path_from_utf8("p" + id);
    const fs::path drop_dir = project_dir / ".claude";
    fs::create_directories(drop_dir);
    const fs::path file = drop_dir / platform::path_from_utf8(fmt::format("{}-{}.md", id, c.kind));
    if (const auto ec = c.arrange(drop_dir, file)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << ec.message() << "\n";
      continue;
    }
    MurlProcess listener(scratch, home(), project_dir,
                         {"poll", id, "listen", "--poll-ms", "20", "--exit-after", "1"});
    ASSERT_EQ(listener.wait(), 0) << listener.err();
    EXPECT_NE(listener.out().find("PULSE_TRIGGER"), std::string::npos)
        << "the listener ended early\n"
        << listener.err();
    const std::string warning =
        "Not forwarding a drop file that is not the user's own: " + platform::path_to_utf8(file);
    const std::string err = listener.err();
    const auto at = err.find(warning);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(c.fault, at), std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "said more than once\n" << err;
    EXPECT_TRUE(undelivered(id + "-psyche").empty());
  }
  EXPECT_EQ(testing::slurp(elsewhere / "bashrc"), "secret");
}

// Catches: a refused drop file that turns into one of the user's own in its
// place, without a pass between that found no file there (an editor saving
// by renaming over a planted link), never forwarded because its path was
// already seen; and a forwarded file that turns into a link not said.
TEST_F(ListenerProcessTest, ADropFileThatTurnsIntoTheUsersOwnInPlaceIsForwarded) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "bashrc", "secret");
  if (const auto ec = testing::make_symlink(elsewhere / "bashrc", commune)) {
    GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
  }
  auto a = start("a", project);
  ASSERT_TRUE(serving("a")) << a->err();
  const std::string warning =
      "Not forwarding a drop file that is not the user's own: " + platform::path_to_utf8(commune);
  ASSERT_TRUE(a->wait_for_err(warning)) << a->err();

  const fs::path saved = claude / "a-commune.md.saving";
  write(saved, "a note of the user's own");
  fs::rename(saved, commune);
  const std::string event = drop_event("commune", commune);
  ASSERT_TRUE(eventually([&] { return !undelivered("a-psyche").empty(); })) << a->err();
  pass_barrier(*a, "a");
  EXPECT_EQ(undelivered("a-psyche"), (Rows{{"a", event}}));

  const fs::path link = claude / "a-commune.md.link";
  ASSERT_FALSE(testing::make_symlink(elsewhere / "bashrc", link));
  fs::rename(link, commune);
  ASSERT_TRUE(eventually([&] {
    const std::string err = a->err();
    const auto first = err.find(warning);
    return first != std::string::npos && err.find(warning, first + 1) != std::string::npos;
  })) << a->err();
  pass_barrier(*a, "a");
  EXPECT_EQ(undelivered("a-psyche"), (Rows{{"a", event}}));
  EXPECT_EQ(testing::slurp(elsewhere / "bashrc"), "secret");

  stop("a");
  EXPECT_EQ(a->wait(), 0) << a->err();
}

// Catches: a drop that never reaches a running companion, arrives out of
// order, goes through the companion's spool, or a listener that does not
// stop at its signoff.
TEST_F(ListenerProcessTest, DropsTravelStraightToARunningCompanion) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  auto b = start("a-psyche", elsewhere);
  ASSERT_TRUE(serving("a-psyche")) << b->err();
  auto a = start("a", project);
  ASSERT_TRUE(serving("a")) << a->err();

  write(commune, "for b");
  const std::string commune_event = drop_event("commune", commune);
  ASSERT_TRUE(b->wait_for_out(commune_event + "\n")) << b->err() << a->err();
  write(signoff, "bye");
  EXPECT_EQ(a->wait(), 0) << a->err();
  EXPECT_NE(a->err().find("✖ STOP:a (signoff dropped)"), std::string::npos) << a->err();
  const std::string signoff_event = drop_event("signoff", signoff);
  ASSERT_TRUE(b->wait_for_out(signoff_event + "\n")) << b->err();

  EXPECT_EQ(testing::lines_of(b->out()), (std::vector<std::string>{commune_event, signoff_event}));
  EXPECT_EQ(testing::spool_row_count(home(), "a-psyche"), 0);
  stop("a-psyche");
  EXPECT_EQ(b->wait(), 0) << b->err();
  EXPECT_NE(b->err().find("TERMINATED:a-psyche"), std::string::npos) << b->err();
}

// Catches: a send that, as the registry's last connection, deletes its log
// and index, so that the next send creates both again: with the recipient
// listening and with it stopped, each send after the first finds the two
// files it left, the same files.
TEST_F(ListenerProcessTest, SendsLeaveTheRegistrysLogFilesAsTheyFoundThem) {
  const fs::path murlery = home() / kMurleryName;
  std::vector<fs::path> files;
  for (const char* suffix : {"-wal", "-shm"}) {
    files.push_back(murlery / platform::path_from_utf8(std::string(kRegistryName) + suffix));
  }
  auto r = start("r", project);
  ASSERT_TRUE(serving("r")) << r->err();
  auto send = [&] {
    const auto sent = testing::run_murl(scratch, home(), {"send", "r", "a message", "--from", "s"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  };
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "stopped");
    if (!listening) {
      stop("r");
      ASSERT_EQ(r->wait(), 0) << r->err();
    }
    send();  // may make the files
    std::vector<std::optional<platform::FileStamp>> before;
    // Held open here, a file that a send deletes keeps its identity from
    // going to the one made next. (Where an open file cannot be deleted,
    // nothing is held: a deleted file is then simply gone after the send.)
    std::vector<std::ifstream> held;
    for (const fs::path& file : files) {
      before.push_back(platform::file_stamp(file));
      ASSERT_TRUE(before.back().has_value()) << file;
      if (platform::open_files_can_be_removed()) held.emplace_back(file);
    }
    for (int k = 0; k < 3; ++k) {
      send();
      for (std::size_t f = 0; f < files.size(); ++f) {
        const auto now = platform::file_stamp(files[f]);
        ASSERT_TRUE(now.has_value()) << files[f] << " after send " << k;
        EXPECT_EQ(now->device, before[f]->device) << files[f];
        EXPECT_EQ(now->inode, before[f]->inode) << files[f];
      }
    }
  }
  EXPECT_EQ(undelivered("r").size(), 4u);
}

// Catches: a running listener's message spooled instead of sent, its sender
// lost, a stopped listener's message lost, or not shown when the listener
// starts again.
TEST_F(ListenerProcessTest, SendReachesARunningListenerAndAStoppedOneThroughItsSpool) {
  auto r = start("r", project);
  ASSERT_TRUE(serving("r")) << r->err();
  const auto direct =
      testing::run_murl(scratch, home(), {"send", "r", "hello there", "--from", "s"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.err, "delivered\n");
  ASSERT_TRUE(r->wait_for_out("<EVENT type=\"msg\" from=\"s\">hello there</EVENT>\n")) << r->err();
  // A body that looks like a sender header stays body when the sender is named.
  const auto header_like =
      testing::run_murl(scratch, home(), {"send", "r", "__REPLY_TO__:boss\nreal", "--from", "s"});
  EXPECT_EQ(header_like.exit_code, 0) << header_like.err;
  ASSERT_TRUE(r->wait_for_out("<EVENT type=\"msg\" from=\"s\">__REPLY_TO__:boss<br>real</EVENT>\n"))
      << r->out();
  EXPECT_EQ(testing::spool_row_count(home(), "r"), 0);
  stop("r");
  ASSERT_EQ(r->wait(), 0) << r->err();

  const auto queued =
      testing::run_murl(scratch, home(), {"send", "r", "-", "--from", "s"}, "later, via the spool");
  EXPECT_EQ(queued.exit_code, 0) << queued.err;
  EXPECT_EQ(queued.err, "spooled\n");
  const auto peek = testing::run_murl(scratch, home(), {"peek", "r"});
  EXPECT_NE(peek.out.find("\ts\t"), std::string::npos) << peek.out;
  EXPECT_NE(peek.out.find("\tlater, via the spool\n"), std::string::npos) << peek.out;

  auto again = start("r", project);
  ASSERT_TRUE(again->wait_for_out("<EVENT type=\"msg\" from=\"s\">later, via the spool</EVENT>\n"))
      << again->err();
  // The row is marked delivered just after its line is printed.
  std::string left;
  EXPECT_TRUE(testing::eventually([&] {
    left = testing::run_murl(scratch, home(), {"peek", "r"}).out;
    return left.empty();
  })) << left;
}

}  // namespace
}  // namespace kiv
