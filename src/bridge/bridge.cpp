#include "bridge/bridge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "bridge/nats_link.h"
#include "common/delivery.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/info_record.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/relay.h"
#include "common/spool.h"
#include "murl/console.h"
#include "murl/events.h"
#include "platform/file_watch.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace kiv::bridge {
namespace fs = std::filesystem;

namespace {

// The stream, when a bridge has to make it: a gigabyte of messages kept a
// week at most, and a duplicate window long enough for a bridge that was
// killed after publishing and restarted to publish the same rows again.
constexpr std::int64_t kStreamMaxBytes = std::int64_t{1} << 30;
constexpr std::chrono::seconds kStreamMaxAge = std::chrono::hours(24 * 7);
constexpr std::chrono::seconds kDuplicateWindow = std::chrono::hours(1);
constexpr std::chrono::milliseconds kPublishWait{5000};
constexpr std::size_t kPublishBatchRows = 64;
constexpr int kFetchBatch = 64;

// The longest wait for a receipt: a message whose receiving machine stays
// away is published again after the first wait, then after twice as long,
// and so on up to this.
constexpr std::chrono::seconds kLongestResendWait = std::chrono::hours(1);

// What one run keeps: the link, its place in the home, and what it told
// the user last, so that an outage is reported once and not at every pass.
// Two threads share it: the main one receives, the publisher publishes.
struct BridgeRun {
  explicit BridgeRun(const BridgeOptions& run_options)
      : options(run_options), murlery(murlery_dir()), perch(perch_dir(kBridgeId)) {}
  const BridgeOptions& options;
  fs::path murlery;
  fs::path perch;
  bool authenticated = false;
  std::unique_ptr<Link> link;  // set before the publisher starts; thread-safe
  std::atomic<bool> stream_ready{false};
  std::atomic<bool> stopping{false};
  bool subscribed = false;  // the main thread's
  bool announced = false;   // the line that names the connected server
  std::mutex report_mutex;  // guards last_problem
  std::string last_problem;
  std::mutex receipts_mutex;  // guards receipts
  // The message ids that receiving machines confirmed, taken by the
  // publisher at its next pass.
  std::vector<std::string> receipts;
  std::mutex status_mutex;  // guards what follows, and the status file
  std::optional<std::int64_t> backlog;
  std::optional<std::int64_t> oldest;
  std::string last_status;
};

// A row that the stream holds and whose receipt from the receiving
// machine has not come yet.
struct Unconfirmed {
  std::string message_id;
  std::chrono::steady_clock::time_point due;  // published again then
  int publications = 1;
};

// What the publisher knows of the rows it published in this run. A row
// leaves the spool only with its receipt; one that was published before a
// restart goes out again under its message id (the stream's duplicate
// window drops it when it still holds it) and waits for its receipt anew.
struct Outbox {
  std::int64_t published_through = 0;                // the last row published
  std::map<std::int64_t, Unconfirmed> unconfirmed;   // by row id
  std::multimap<std::string, std::int64_t> rows_of;  // message id -> row ids
};

std::string url_host(const std::string& url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

// Reported once for each new kind of trouble, and once when it is over.
void report_problem(BridgeRun& run, const std::string& problem) {
  std::lock_guard lock(run.report_mutex);
  if (problem == run.last_problem) return;
  run.last_problem = problem;
  if (!problem.empty()) warn(fmt::format("BRIDGE: {}", problem));
}

// Written when what it says changed: the server, or the backlog that the
// publisher counts on its own connection to the spool.
void write_status(BridgeRun& run) {
  BridgeStatus status;
  status.host = run.options.host;
  if (const std::string url = run.link ? run.link->connected_url() : std::string(); !url.empty()) {
    status.server = url_for_display(url);
  }
  status.authenticated = run.authenticated;
  std::lock_guard lock(run.status_mutex);
  status.backlog = run.backlog;
  status.oldest = run.oldest;
  const std::string text = bridge_status_text(status);
  if (text == run.last_status) return;
  run.last_status = text;
  // Renamed into place (a link there is replaced, never followed): murl
  // list and murl doctor never read half of it.
  (void)replace_info_file(status_in(run.perch), text);
}

// Makes the stream and binds this machine's consumer, once the servers can
// be reached; until then the bridge keeps what senders give it.
bool link_ready(BridgeRun& run) {
  if (!run.link->connected()) {
    report_problem(run, "no NATS server reachable; messages wait in the bridge's spool");
    return false;
  }
  if (!run.stream_ready) {
    StreamOptions stream{run.options.stream, "kiv.>",          kStreamMaxBytes,
                         kStreamMaxAge,      kDuplicateWindow, run.options.replicas};
    if (auto made = run.link->ensure_stream(stream); !made) {
      report_problem(
          run, fmt::format("the stream {} cannot be made: {}", run.options.stream, made.error()));
      return false;
    }
    run.stream_ready = true;
  }
  if (!run.subscribed) {
    const std::string durable = "kiv-" + run.options.host;
    if (auto bound =
            run.link->subscribe(run.options.stream, host_subject(run.options.host), durable);
        !bound) {
      report_problem(run,
                     fmt::format("the consumer {} cannot be bound: {}", durable, bound.error()));
      return false;
    }
    run.subscribed = true;
  }
  bool recovered = false;
  {
    std::lock_guard lock(run.report_mutex);
    recovered = !run.last_problem.empty();
    run.last_problem.clear();
  }
  if (recovered || !run.announced) {
    run.announced = true;
    note(kMarkOk, fmt::format("BRIDGE {} connected to {}", run.options.host,
                              url_for_display(run.link->connected_url())));
  }
  return true;
}

std::chrono::steady_clock::duration resend_wait(const BridgeRun& run, int publications) {
  std::chrono::seconds wait(run.options.resend_after_secs);
  for (int i = 1; i < publications && wait < kLongestResendWait; ++i) wait *= 2;
  return std::min<std::chrono::seconds>(wait, kLongestResendWait);
}

// The envelope of a spool row as it goes out, with its sender and this
// machine; none (said once) for a row that holds no message for another
// machine: nothing can ever publish it.
std::optional<RelayEnvelope> outgoing_envelope(const BridgeRun& run, const SpoolRow& row) {
  auto envelope = envelope_from_json(row.body);
  if (!envelope) {
    warn(
        fmt::format("BRIDGE: spool row {} is not a message for another machine ({}); "
                    "left aside",
                    row.id, envelope.error()));
    return std::nullopt;
  }
  envelope->from = row.from_id;
  envelope->from_host = run.options.host;
  // The receiving machine prints a message once by its id; a row written
  // without one gets one that stays the same across restarts.
  if (envelope->message_id.empty()) {
    envelope->message_id = fmt::format("{}-{}-{}", run.options.host, row.id, row.created_at);
  }
  return std::move(*envelope);
}

// Publishes under `publication_id`, the stream's duplicate check; false
// (reported) when the stream did not say it holds the message.
bool publish_envelope(BridgeRun& run, const RelayEnvelope& envelope,
                      const std::string& publication_id) {
  auto published = run.link->publish(host_subject(envelope.to_host), publication_id,
                                     envelope_to_json(envelope), kPublishWait);
  if (!published) {
    report_problem(run, fmt::format("publishing failed: {}; retrying", published.error()));
    return false;
  }
  return true;
}

// Rows that came since the last pass go out in their order, and wait in
// the spool for their receipts. False when the link failed, so that the
// pass does not go on trying, or when no more rows wait.
bool publish_new(BridgeRun& run, SqliteConnection& spool, Outbox& outbox) {
  auto batch = read_pending_batch(
      spool, DrainLimits{kPublishBatchRows, kDrainBatchBytes, outbox.published_through});
  if (!batch) {
    report_problem(run,
                   fmt::format("the bridge's spool cannot be read: {}", to_string(batch.error())));
    return false;
  }
  std::vector<std::int64_t> aside;
  bool failed = false;
  for (const SpoolRow& row : batch->rows) {
    auto envelope = outgoing_envelope(run, row);
    if (envelope && !publish_envelope(run, *envelope, envelope->message_id)) {
      failed = true;
      break;
    }
    outbox.published_through = row.id;
    if (!envelope) {
      // Marked, it stays in the spool for the user to look at and blocks
      // nothing behind it.
      aside.push_back(row.id);
      continue;
    }
    outbox.unconfirmed[row.id] =
        Unconfirmed{envelope->message_id, std::chrono::steady_clock::now() + resend_wait(run, 1)};
    outbox.rows_of.emplace(envelope->message_id, row.id);
  }
  if (auto marked = mark_delivered(spool, aside); !marked) {
    report_problem(
        run, fmt::format("the bridge's spool cannot be marked: {}", to_string(marked.error())));
  }
  return !failed && batch->more;
}

// Rows whose receipt is overdue go out again, each time under a publication
// id of its own: the stream may have lost the first (a server killed before
// it wrote it down, a purge), and its duplicate window would drop a second
// one under the same id. The receiving machine prints a message once by its
// message id, however many copies come.
void resend_overdue(BridgeRun& run, SqliteConnection& spool, Outbox& outbox) {
  const auto now = std::chrono::steady_clock::now();
  const auto overdue = [&](const auto& entry) { return entry.second.due <= now; };
  // Rows in front of the first overdue one are not looked at again.
  const auto first = std::find_if(outbox.unconfirmed.begin(), outbox.unconfirmed.end(), overdue);
  if (first == outbox.unconfirmed.end()) return;
  std::int64_t after = first->first - 1;
  for (bool more = true; more && after < outbox.published_through;) {
    auto batch = read_pending_batch(spool, DrainLimits{kPublishBatchRows, kDrainBatchBytes, after});
    if (!batch) {
      report_problem(
          run, fmt::format("the bridge's spool cannot be read: {}", to_string(batch.error())));
      return;
    }
    more = batch->more;
    for (const SpoolRow& row : batch->rows) {
      if (row.id > outbox.published_through) {
        after = outbox.published_through;  // what follows has not gone out yet
        break;
      }
      after = row.id;
      const auto it = outbox.unconfirmed.find(row.id);
      if (it == outbox.unconfirmed.end() || it->second.due > now) continue;
      const auto envelope = outgoing_envelope(run, row);
      if (!envelope) continue;
      if (!publish_envelope(run, *envelope, envelope->message_id + "." + random_hex_token())) {
        return;
      }
      ++it->second.publications;
      it->second.due = now + resend_wait(run, it->second.publications);
    }
  }
  // Still overdue after a whole pass: the row waits no more (it expired,
  // or the user marked it), and nothing is owed for it.
  for (auto it = outbox.unconfirmed.begin(); it != outbox.unconfirmed.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    const auto [first, last] = outbox.rows_of.equal_range(it->second.message_id);
    for (auto row = first; row != last;) {
      row = row->second == it->first ? outbox.rows_of.erase(row) : std::next(row);
    }
    it = outbox.unconfirmed.erase(it);
  }
}

// The rows that receiving machines confirmed leave the spool.
void settle_receipts(BridgeRun& run, SqliteConnection& spool, Outbox& outbox) {
  std::vector<std::string> confirmed;
  {
    std::lock_guard lock(run.receipts_mutex);
    confirmed.swap(run.receipts);
  }
  std::vector<std::int64_t> rows;
  for (const auto& message_id : confirmed) {
    const auto [first, last] = outbox.rows_of.equal_range(message_id);
    for (auto row = first; row != last; ++row) rows.push_back(row->second);
  }
  if (rows.empty()) return;
  if (auto marked = mark_delivered(spool, rows); !marked) {
    report_problem(
        run, fmt::format("the bridge's spool cannot be marked: {}", to_string(marked.error())));
    std::lock_guard lock(run.receipts_mutex);
    run.receipts.insert(run.receipts.end(), confirmed.begin(), confirmed.end());
    return;
  }
  for (const auto& message_id : confirmed) outbox.rows_of.erase(message_id);
  for (const std::int64_t row : rows) outbox.unconfirmed.erase(row);
}

// The backlog, counted on the publisher's connection: what waits to be
// published or confirmed, and since when the oldest of it waits.
void count_backlog(BridgeRun& run, SqliteConnection& spool) {
  const auto backlog = pending_backlog(spool);
  {
    std::lock_guard lock(run.status_mutex);
    run.backlog = backlog ? std::optional<std::int64_t>(backlog->count) : std::nullopt;
    run.oldest = backlog ? backlog->oldest : std::nullopt;
  }
  write_status(run);
}

// A message for one of this machine's agents goes through the ordinary
// delivery, with the bridge's own proof; the stream forgets it only once
// that delivery has printed or stored it. What another machine sends
// cannot pose as an event of this one: EVENT text in it is shown as the
// message that carries it.
void deliver_fetched(BridgeRun& run, Fetched& message) {
  if (auto receipt = receipt_from_json(message.data())) {
    // Lost, it only makes the sender publish the message again.
    {
      std::lock_guard lock(run.receipts_mutex);
      run.receipts.push_back(std::move(receipt->message_id));
    }
    message.ack_unconfirmed();
    return;
  }
  auto envelope = envelope_from_json(message.data());
  if (!envelope || envelope->to_host != run.options.host) {
    warn(fmt::format("BRIDGE: a message that is not for this machine was dropped ({})",
                     envelope ? "for " + envelope->to_host : envelope.error()));
    message.term();
    return;
  }
  const std::string from = relayed_sender(*envelope);
  const std::string body = body_from_another_machine(from, envelope->body);
  std::optional<std::string> message_id;
  if (!envelope->message_id.empty()) message_id = envelope->message_id;
  auto delivered = try_deliver_message(envelope->to, from, body, message_id);
  if (!delivered || *delivered == DeliveryOutcome::unconfirmed) {
    // Unconfirmed: the listener may hold it, and knows its id when it comes again.
    report_problem(
        run, fmt::format("a message to {} could not be delivered: {}; asked again", envelope->to,
                         delivered ? std::string("not confirmed") : delivered.error()));
    message.nak();
    return;
  }
  if (auto acked = message.ack(); !acked) {
    // The stream sends it again; the listener knows its id.
    report_problem(run, fmt::format("an acknowledgement failed: {}", acked.error()));
  }
  // The sending machine keeps the message until this comes, and publishes
  // it again when it does not: a receipt lost costs a copy, never the
  // message.
  if (host_name_problem(envelope->from_host).empty() && !envelope->message_id.empty()) {
    const RelayReceipt receipt{envelope->message_id, run.options.host};
    if (auto sent = run.link->send(host_subject(envelope->from_host), receipt_to_json(receipt));
        !sent) {
      report_problem(run, fmt::format("a receipt could not be sent: {}", sent.error()));
    }
  }
}

bool receive_waiting(BridgeRun& run, std::chrono::milliseconds wait) {
  auto fetched = run.link->fetch(kFetchBatch, wait);
  if (!fetched) {
    report_problem(run, fmt::format("fetching failed: {}", fetched.error()));
    return false;
  }
  for (Fetched& message : *fetched) deliver_fetched(run, message);
  return !fetched->empty();
}

// The publisher: the bridge's spool is watched, so that a message that a
// sender has just stored goes out at once, not at the next look. The
// connection stays open for the run, which keeps the spool's log in place
// for the watch (the last connection's close would delete it), and counts
// the backlog for the status without opening the spool again.
void publish_until_stopped(BridgeRun& run) {
  const std::chrono::milliseconds poll(run.options.poll_ms);
  std::optional<SqliteConnection> spool;
  platform::FileWriteWatch watch;
  Outbox outbox;
  while (!run.stopping) {
    if (!spool) {
      auto opened = open_spool(kBridgeId, run.murlery);
      if (opened) {
        spool.emplace(std::move(*opened));
      } else {
        report_problem(
            run, fmt::format("the bridge's spool cannot be opened: {}", to_string(opened.error())));
      }
    }
    if (spool && !watch.watching())
      watch = platform::FileWriteWatch::start(spool_log_in(run.perch));
    if (spool) {
      // New messages first: marking the confirmed ones is a write of the
      // spool, which they need not wait for.
      if (run.stream_ready) {
        while (!run.stopping && publish_new(run, *spool, outbox)) {
        }
      }
      settle_receipts(run, *spool, outbox);
      if (run.stream_ready) resend_overdue(run, *spool, outbox);
      count_backlog(run, *spool);
    }
    (void)watch.wait_for_write(poll);
  }
}

bool stop_asked(const BridgeRun& run, const std::optional<platform::InterruptSlot>& slot,
                std::chrono::steady_clock::time_point end) {
  if (slot && slot->interrupted()) return true;
  if (std::chrono::steady_clock::now() >= end) return true;
  const fs::path stop = stop_in(run.perch);
  if (entry_exists(stop)) {
    remove_file_quietly(stop);
    return true;
  }
  return false;
}

}  // namespace

std::string host_subject(const std::string& host) { return "kiv." + host; }

bool is_loopback_url(const std::string& url) {
  const std::string host = url_host(url);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool url_has_credentials(const std::string& url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  const auto at = rest.find('@');
  return at != std::string_view::npos && at > 0 && at < rest.find('/');
}

std::string url_for_display(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = url.find('@', start);
  if (at == std::string::npos || at > url.find('/', start)) return url;
  const std::string userinfo = url.substr(start, at - start);
  const auto colon = userinfo.find(':');
  // A lone token is a secret as a whole; a user keeps its name.
  const std::string shown = colon == std::string::npos ? "***" : userinfo.substr(0, colon) + ":***";
  return url.substr(0, start) + shown + url.substr(at);
}

std::string bridge_options_problem(const BridgeOptions& options) {
  if (const auto problem = host_name_problem(options.host); !problem.empty()) return problem;
  if (options.servers.empty()) {
    return fmt::format("no NATS server: give --server URL or set {}", kNatsUrlVariable);
  }
  if (options.replicas < 1 || options.replicas > 5) return "--replicas takes 1 to 5";
  if (options.creds) return {};
  for (const auto& url : options.servers) {
    if (!is_loopback_url(url) && !url_has_credentials(url)) {
      return fmt::format(
          "{} is not on this machine, and the bridge would connect to it without "
          "authentication: give --creds FILE or a user and password in the URL",
          url_for_display(url));
    }
  }
  return {};
}

int run_bridge(const BridgeOptions& options) {
  if (const auto problem = bridge_options_problem(options); !problem.empty()) {
    print_error(fmt::format("murl bridge: {}\n", problem));
    return kExitUsage;
  }
  BridgeRun run(options);
  if (const auto ec = platform::create_private_dirs(run.perch)) {
    print_error(fmt::format("murl bridge: the bridge's perch {} cannot be made: {}\n",
                            run.perch.string(), ec.message()));
    return kExitFatal;
  }
  auto lock = take_perch_ownership(run.perch, platform::current_pid(), std::chrono::seconds(0));
  if (!lock) {
    print_error(fmt::format("murl bridge: the bridge's lock cannot be taken: {}\n",
                            lock.error().message()));
    return kExitFatal;
  }
  if (!*lock) {
    print_error("murl bridge: another bridge runs for this home\n");
    return kExitFailure;
  }
  remove_file_quietly(stop_in(run.perch));
  run.authenticated =
      options.creds.has_value() ||
      std::any_of(options.servers.begin(), options.servers.end(), url_has_credentials);
  LinkOptions link_options{options.servers, options.creds, options.tls_ca,
                           "kiv bridge " + options.host};
  auto link = Link::connect(link_options);
  if (!link) {
    print_error(fmt::format("murl bridge: {}\n", link.error()));
    return kExitFatal;
  }
  run.link = std::move(*link);
  std::vector<std::string> shown;
  for (const auto& url : options.servers) shown.push_back(url_for_display(url));
  note(kMarkOk,
       fmt::format("BRIDGE {} for {} ({}), {}", options.host,
                   shown.size() == 1 ? "1 server" : fmt::format("{} servers", shown.size()),
                   fmt::join(shown, ", "),
                   run.authenticated ? "authenticated" : "unauthenticated, on loopback"));
  auto slot = platform::InterruptSlot::acquire();
  const auto end = options.exit_after_secs ? std::chrono::steady_clock::now() +
                                                 std::chrono::seconds(*options.exit_after_secs)
                                           : std::chrono::steady_clock::time_point::max();
  const std::chrono::milliseconds poll(options.poll_ms);
  std::thread publisher([&run] { publish_until_stopped(run); });
  while (!stop_asked(run, slot, end)) {
    write_status(run);
    if (!link_ready(run)) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    (void)receive_waiting(run, poll);
  }
  run.stopping = true;
  publisher.join();
  run.link.reset();
  remove_file_quietly(status_in(run.perch));
  note(kMarkStop, fmt::format("BRIDGE {} stopped", options.host));
  return kExitOk;
}

}  // namespace kiv::bridge
