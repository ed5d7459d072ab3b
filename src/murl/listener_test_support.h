// listener_test_support: listener runs and run records for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "common/test_support.h"
#include "murl/listener_run.h"
#include "murl/murl_child_test_support.h"
#include "murl/poll.h"
#include "platform/net.h"

namespace kiv::testing {

/// The options of a listener run in a test, with quick defaults: identity
/// "listener-a", mode "msg", forced, live, a 50 ms poll.
ListenerOptions quick_options();

/// A listener on a thread of the test. Destroying it ends the listener (its
/// ready marker is removed) and waits for it.
class ListenerThread {
 public:
  explicit ListenerThread(ListenerOptions options);
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  /// The run's ending, or none when it has not ended within `limit`.
  std::optional<ListenerEnding> join(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string id_;
  std::future<ListenerEnding> future_;
};

/// How a listener run on a thread of the test ended, and what it wrote to
/// standard error.
struct CapturedRun {
  std::optional<ListenerEnding> ending;  // none: still running after 10 s
  std::string err;
};

/// Runs a listener with `options` on a thread of the test, its standard error
/// captured, until it ends. One that still runs after 10 s is first given
/// `if_still_running` (a way to make it end), then ended as ListenerThread
/// ends it.
CapturedRun run_capturing_stderr(const ListenerOptions& options,
                                 const std::function<void()>& if_still_running = {});

// The record of a listener run in this process, for the tests of the run's
// steps: what they set up and look at, through the parts of the record.

/// Gives `run` the id `id`, its paths and its kept spool, as start-up does;
/// nothing started, no file made but the home and the murlery.
void prepare_run(ListenerRun& run, const std::string& id);
/// When the run's spool deadline ends; none while it does not run.
std::optional<std::chrono::steady_clock::time_point> run_spool_deadline(const ListenerRun& run);
/// Lets the run's spool deadline have run out a second ago.
void run_out_spool_deadline(ListenerRun& run);
/// Makes the run's perch anew (an old one removed) with its ready marker,
/// and its `.idle-ready` marker when `idle`.
void make_run_perch(ListenerRun& run, bool idle);
/// Whether the run's ready marker is there.
bool run_ready_exists(const ListenerRun& run);
/// The run's `.idle-ready` marker, and the file the run keeps under a second
/// name to link in as the marker.
const std::filesystem::path& run_idle_ready_file(const ListenerRun& run);
const std::filesystem::path& run_kept_idle_ready_file(const ListenerRun& run);
/// Whether the run still owes a write of `.idle-ready` that failed.
bool run_owes_idle_ready(const ListenerRun& run);
/// The intake as a new run of the same listener meets it: the spool opened
/// again, no message id printed yet, no alarm cached.
void renew_run_intake(ListenerRun& run);
/// The run's pulse file.
const std::filesystem::path& run_pulse_file(const ListenerRun& run);
/// Loads the run's alarm cache from its pulse file.
void reload_run_alarms(ListenerRun& run);
/// Takes an interrupt slot for the run and raises its flag, as a Ctrl-C
/// would; false when no slot was free.
bool interrupt_run(ListenerRun& run);
/// Leaves the run's endpoint, if it has one, as an ended process would.
void abandon_run_endpoint(ListenerRun& run);

/// The state of a run of listener `id` in this process, for the tests of
/// its parts: the id, its paths and the kept spool; nothing started, no
/// file made.
class RunStateTest : public HomeTest {
 protected:
  explicit RunStateTest(const std::string& id);

  const std::string& id() const { return run.options.murl_id; }
  /// Binds the run's endpoint (and registers it), as start-up does.
  void bind();
  /// Holds a received message without a waiting sender, as when the spool
  /// refused it.
  void hold(std::string from_id, std::string body);
  /// How many received messages the run holds.
  std::size_t held_count() const { return run.intake.held.size(); }

  ListenerRun run;
};

/// The murl program's listener as a child of the test:
/// `murl poll <id> msg --force --live --poll-ms <poll_ms> --exit-after
/// <exit_after_secs> <extra...>`.
struct ListenerChildArgs {
  std::string id;
  int poll_ms = 50;
  int exit_after_secs = 30;
  std::vector<std::string> extra;
  MurlStdout stdout_to = MurlStdout::pipe;
  MurlAsk ask = MurlAsk::not_needed;
};

/// Starts that child with home `home` in directory `dir` (made here), which
/// also takes its scratch files.
std::unique_ptr<MurlProcess> start_listener_child(const std::filesystem::path& dir,
                                                  const std::filesystem::path& home,
                                                  const ListenerChildArgs& args);

/// Whether the listener of `id` has published its endpoint in the registry
/// and marked its agent idle, within 10 s. Given `pid`, only a row of that
/// process counts (not one that an earlier listener left).
bool listener_published(const std::string& id, std::optional<std::uint32_t> pid = std::nullopt);

/// A connection to the endpoint that the registry names for `id`, its reads
/// and writes bounded by 5 s.
Result<platform::Socket, std::string> connect_to_listener(const std::string& id);

/// Sends one message to the listener of `id` as the user's own sender does,
/// proving itself with the row's token in the opening the row names (the
/// listener must be serving meanwhile, to give the challenge), then closes
/// without waiting for the answer. The error says what failed.
Result<void, std::string> send_proven(const std::string& id, std::string_view from,
                                      std::string_view body,
                                      const std::optional<std::string>& message_id = std::nullopt);

}  // namespace kiv::testing
