/*
 * Wraps socket calls for tests: failed setup steps throw, while waits and reads fold an error into
 * false or a shorter text.
 */
#include "platform/net_test_support.h"

#include <stdexcept>

namespace kiv::testing {
namespace {

template <class T>
T checked(Result<T, IoError> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + to_string(result.error()));
  return std::move(result).value();
}

}  // namespace

bool wait_readable(const platform::TcpListener& listener, int timeout_ms) {
  return platform::wait_for_input(&listener, {}, timeout_ms).listener;
}

SocketPair connect_pair() {
  auto listener = checked(platform::listen_loopback(), "listen");
  const auto address = checked(platform::local_address(listener), "local address");
  // One thread suffices: the system completes the handshake from the backlog before anything is
  // accepted.
  auto client =
      checked(platform::connect_with_timeout(address, std::chrono::seconds(5)), "connect");
  // accept_connection never blocks, so calling it before the connection is queued would fail.
  if (!wait_readable(listener, 5000)) throw std::runtime_error("no connection to accept");
  auto server = checked(platform::accept_connection(listener), "accept");
  return {std::move(client), std::move(server)};
}

std::string read_to_end(ByteStream& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = stream.read(buffer, sizeof buffer);
    // An error keeps the bytes read so far and looks like a normal end to the caller.
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

platform::Deadline deadline_in(std::chrono::milliseconds ms) {
  // A fixed instant, so successive reads share the `ms` instead of each getting it afresh.
  return std::chrono::steady_clock::now() + ms;
}

}  // namespace kiv::testing
