#pragma once

// What a bridge is started with: the words of `murl bridge`, which murl
// reads before it hands them to the bridge's own program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::bridge {

/// The variable that names the servers when no --server is given
/// (comma-separated URLs).
inline constexpr const char* kNatsUrlVariable = "KIV_NATS_URL";

struct BridgeOptions {
  std::string host;                  // this machine's name in the realm
  std::vector<std::string> servers;  // nats://[user:password@]host:port
  std::optional<std::filesystem::path> creds;
  std::optional<std::filesystem::path> tls_ca;
  std::string stream = "KIV";
  int replicas = 1;  // copies of the stream's messages, where it is made
  std::uint64_t poll_ms = 200;
  // A message whose receipt from the receiving machine has not come this
  // long after its publication is published again (the wait doubles each
  // time, up to an hour).
  std::uint64_t resend_after_secs = 60;
  std::optional<std::uint64_t> exit_after_secs;
};

}  // namespace kiv::bridge
