#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kiv::testing {

/// A free port on the loopback interface, as far as one can tell: the
/// system picked it for a listener that is closed again.
int free_loopback_port();

/// A certificate authority and a server certificate that it signed for
/// 127.0.0.1 and localhost, made with openssl in `dir` (PEM files).
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
/// Made by openssl; a test failure when they cannot be.
std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir);

/// An operator of a realm, an account of it with JetStream and a user of
/// that account, made with NATS's own keys and tokens (Ed25519, through
/// libsodium) in `dir`: the lines of a server configuration that trusts the
/// operator and knows the account, the user's creds file, and the creds
/// file of a user of an account that the server does not know.
struct TestIdentities {
  std::string server_config;
  std::filesystem::path creds;
  std::filesystem::path stranger_creds;
};
TestIdentities make_test_identities(const std::filesystem::path& dir);

/// A real NATS server with JetStream on the loopback interface, its store
/// in a folder of the test's. Destroying it kills the server.
class NatsServer {
 public:
  struct Options {
    std::string name = "n1";
    /// A cluster: its name, this node's route port and the other nodes'.
    std::string cluster_name;
    int cluster_port = 0;
    std::vector<int> route_ports;
    /// A server that wants this user and password from its clients.
    std::string user;
    std::string password;
    /// A server that speaks only TLS, with this certificate and key.
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    /// The lines of a configuration file that the server reads too.
    std::string config;
    /// Where it listens, and what runs it there (`ip netns exec <namespace>`
    /// for a server on a host of its own); this machine's loopback when
    /// empty.
    std::string address = "127.0.0.1";
    std::vector<std::string> launcher;
  };
  NatsServer(const std::filesystem::path& root, Options options);
  explicit NatsServer(const std::filesystem::path& root) : NatsServer(root, Options{}) {}
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  /// The server's URL, with the user and password when it wants them.
  std::string url() const;
  int port() const { return port_; }
  /// The number of messages that the stream `stream` holds, asked of the
  /// server with the client library (none when it cannot tell).
  std::optional<std::uint64_t> stream_messages(const std::string& stream) const;
  /// Removes every message of the stream, as an operator's purge does.
  bool purge_stream(const std::string& stream) const;
  /// Ends the server at once (SIGKILL), its store left as it was.
  void kill();
  /// Starts it again on the same port and store; true once it takes
  /// connections.
  bool start();

 private:
  std::filesystem::path root_;
  Options options_;
  int port_;
  std::optional<platform::ChildProcess> child_;
};

}  // namespace kiv::testing
