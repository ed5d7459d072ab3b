#include "murl/listener_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/murlery.h"
#include "common/peer_test_support.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "murl/alarm_firing.h"

namespace kiv::testing {

ListenerOptions quick_options() {
  ListenerOptions options;
  options.murl_id = "listener-a";
  options.mode = "msg";
  options.force = true;
  options.live = true;
  options.poll_ms = 50;
  return options;
}

ListenerThread::ListenerThread(ListenerOptions options) : id_(options.murl_id) {
  future_ = std::async(std::launch::async,
                       [options = std::move(options)] { return run_listener(options); });
}

ListenerThread::~ListenerThread() {
  // A join that returned an ending has emptied the future, and waiting on an empty future is
  // undefined.
  if (!future_.valid()) return;
  // The listener may still be starting and write its marker again: keep
  // removing it until the run has ended.
  do {
    remove_file_quietly(ready_path(id_));
  } while (future_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
}

std::optional<ListenerEnding> ListenerThread::join(std::chrono::milliseconds limit) {
  // A join that times out leaves the future as it was, so it may be tried again; after one that
  // returned an ending, join must not be called again.
  if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future_.get();
}

CapturedRun run_capturing_stderr(const ListenerOptions& options,
                                 const std::function<void()>& if_still_running) {
  CapturedRun run;
  ::testing::internal::CaptureStderr();
  {
    ListenerThread listener(options);
    run.ending = listener.join();
    if (!run.ending && if_still_running) if_still_running();
  }
  run.err = ::testing::internal::GetCapturedStderr();
  return run;
}

void prepare_run(ListenerRun& run, const std::string& id) {
  run.options.murl_id = id;
  resolve_run_paths(run);
}

std::optional<std::chrono::steady_clock::time_point> run_spool_deadline(const ListenerRun& run) {
  return run.intake.spool_deadline;
}

void run_out_spool_deadline(ListenerRun& run) {
  run.intake.spool_deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
}

void make_run_perch(ListenerRun& run, bool idle) {
  std::filesystem::remove_all(run.paths.perch);
  std::filesystem::create_directories(run.paths.perch);
  std::ofstream(run.paths.ready).flush();
  if (idle) touch_idle_ready(run.options.murl_id);
}

bool run_ready_exists(const ListenerRun& run) { return entry_exists(run.paths.ready); }

const std::filesystem::path& run_idle_ready_file(const ListenerRun& run) {
  return run.paths.idle_ready;
}

const std::filesystem::path& run_kept_idle_ready_file(const ListenerRun& run) {
  return run.paths.idle_ready_kept;
}

bool run_owes_idle_ready(const ListenerRun& run) { return run.markers.idle_ready_owed; }

void renew_run_intake(ListenerRun& run) {
  run.intake.spool = KeptSpool(run.options.murl_id, run.paths.murlery);
  run.intake.printed_ids = RecentIds{};
  run.alarms = AlarmCache{};
}

const std::filesystem::path& run_pulse_file(const ListenerRun& run) { return run.paths.pulse_file; }

void reload_run_alarms(ListenerRun& run) { reload_alarm_cache(run.alarms, run.paths.pulse_file); }

bool interrupt_run(ListenerRun& run) {
  run.console.interrupt = platform::InterruptSlot::acquire();
  if (!run.console.interrupt) return false;
  run.console.interrupt->flag() = true;
  return true;
}

void abandon_run_endpoint(ListenerRun& run) {
  if (run.intake.endpoint) run.intake.endpoint->abandon();
}

RunStateTest::RunStateTest(const std::string& id) { prepare_run(run, id); }

void RunStateTest::bind() {
  auto endpoint = bind_endpoint(id(), std::chrono::milliseconds(500));
  ASSERT_TRUE(endpoint) << endpoint.error();
  run.intake.endpoint.emplace(std::move(*endpoint));
}

void RunStateTest::hold(std::string from_id, std::string body) {
  run.intake.held.push_back({std::move(from_id), std::move(body), {}});
}

std::unique_ptr<MurlProcess> start_listener_child(const std::filesystem::path& dir,
                                                  const std::filesystem::path& home,
                                                  const ListenerChildArgs& a) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> args = {"poll",
                                   a.id,
                                   "msg",
                                   "--force",
                                   "--live",
                                   "--poll-ms",
                                   std::to_string(a.poll_ms),
                                   "--exit-after",
                                   std::to_string(a.exit_after_secs)};
  args.insert(args.end(), a.extra.begin(), a.extra.end());
  return std::make_unique<MurlProcess>(dir, home, dir, args, a.stdout_to, a.ask);
}

bool listener_published(const std::string& id, std::optional<std::uint32_t> pid) {
  return eventually(
      [&] {
        // The marker does not say whose it is, so the pid check on the row is what rules out an
        // earlier listener's row.
        const auto row = found(lookup_agent(id, murlery_dir()));
        return row && (!pid || row->pid == *pid) && idle_ready_exists(id);
      },
      std::chrono::seconds(10));
}

Result<platform::Socket, std::string> connect_to_listener(const std::string& id) {
  const auto address = lookup_agent_address(id, murlery_dir());
  if (!address) return Err("registry lookup: " + to_string(address.error()));
  if (!*address) return Err("no registry row for " + id);
  auto socket = platform::connect_with_timeout(**address, std::chrono::seconds(2));
  if (!socket) return Err("connect: " + to_string(socket.error()));
  // This is one fixed point in time, so the 5 s are shared by all reads and writes that follow,
  // not granted to each.
  socket->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return std::move(socket).value();
}

Result<void, std::string> send_proven(const std::string& id, std::string_view from,
                                      std::string_view body,
                                      const std::optional<std::string>& message_id) {
  const auto row = lookup_agent(id, murlery_dir());
  if (!row || !*row || !(*row)->token) return Err("no registry row with a token for " + id);
  auto socket = connect_to_listener(id);
  if (!socket) return Err(socket.error());
  const std::string& token = *(*row)->token;
  if ((*row)->opening != kOpeningChallenge) {
    const std::string nonce = random_hex_token();
    if (auto sent = write_proven_frame(*socket, token, nonce, from, body); !sent) {
      return Err("write: " + to_string(sent.error()));
    }
    return {};
  }
  if (auto sent = send_through_challenge(*socket, token, message_id, from, body); !sent) {
    return Err(sent.error());
  }
  return {};
}

}  // namespace kiv::testing
