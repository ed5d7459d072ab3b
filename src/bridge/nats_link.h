#pragma once

// The bridge's link to NATS JetStream: one connection, the realm's stream,
// the durable consumer of this machine's subject, publishing with a message
// id and fetching with explicit acknowledgement. It hides the client
// library; every call reports its failure as text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::bridge {

/// How to reach the servers and prove who we are to them.
struct LinkOptions {
  std::vector<std::string> servers;             // nats://host:port URLs, user and password allowed
  std::optional<std::filesystem::path> creds;   // a NATS credentials file
  std::optional<std::filesystem::path> tls_ca;  // a CA file: TLS, checked against it
  std::string name;                             // the connection's name on the server
};

/// The stream that holds every machine's messages, and how it is made
/// when it is missing.
struct StreamOptions {
  std::string name;
  std::string subjects;  // e.g. "kiv.>"
  std::int64_t max_bytes = 0;
  std::chrono::seconds max_age{0};
  std::chrono::seconds duplicate_window{0};
  int replicas = 1;
};

/// One message taken from the consumer; it must be acknowledged, refused
/// for a later redelivery or ended for good.
class Fetched {
 public:
  ~Fetched();
  Fetched(Fetched&&) noexcept;
  Fetched& operator=(Fetched&&) = delete;
  Fetched(const Fetched&) = delete;
  const std::string& data() const { return data_; }
  /// The acknowledgement, confirmed by the server: only after it has the
  /// message left the consumer for good.
  Result<void, std::string> ack();
  /// The acknowledgement, sent without waiting for the server: for a
  /// message that may come again harmlessly.
  void ack_unconfirmed();
  /// Asks for the message again later (a delivery that failed).
  void nak();
  /// Never again (a message that no delivery can take).
  void term();

 private:
  friend class Link;
  explicit Fetched(void* msg);
  void* msg_ = nullptr;
  std::string data_;
};

class Link {
 public:
  /// Connects to one of the servers; keeps reconnecting on its own later.
  static Result<std::unique_ptr<Link>, std::string> connect(const LinkOptions& options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// The server connected to now, or empty while disconnected.
  std::string connected_url() const;
  bool connected() const;
  /// Makes the stream when it does not exist yet.
  Result<void, std::string> ensure_stream(const StreamOptions& stream);
  /// Binds the durable pull consumer `durable` of `stream` on `subject`.
  Result<void, std::string> subscribe(const std::string& stream, const std::string& subject,
                                      const std::string& durable);
  /// Publishes `data` on `subject` and waits for the stream to say it holds
  /// it. The stream drops a second publication of one `message_id` within
  /// its duplicate window (and says so as success).
  Result<void, std::string> publish(const std::string& subject, const std::string& message_id,
                                    std::string_view data, std::chrono::milliseconds wait);
  /// Publishes `data` on `subject` without waiting for anything: the
  /// stream keeps it if the server gets it; nobody is told when it does not.
  Result<void, std::string> send(const std::string& subject, std::string_view data);
  /// Up to `batch` messages, waiting at most `wait` for the first; none on
  /// a time-out.
  Result<std::vector<Fetched>, std::string> fetch(int batch, std::chrono::milliseconds wait);

 private:
  Link() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::bridge
