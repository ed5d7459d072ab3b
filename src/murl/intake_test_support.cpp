#include "murl/intake_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "murl/events.h"
#include "murl/listener_test_support.h"
#include "platform/path.h"

namespace kiv::testing {
namespace fs = std::filesystem;

// A connection to the endpoint that the registry names for `id`.
platform::Socket connect_to(const std::string& id) {
  auto socket = connect_to_listener(id);
  if (!socket) throw std::runtime_error(socket.error());
  return std::move(socket).value();
}

void write_bytes(platform::Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    auto wrote = socket.write(bytes.data(), bytes.size());
    if (!wrote || *wrote == 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(*wrote);
  }
}

// Whether the listener closed the connection: it does so once it has read
// the frame (or given up on it) and answered.
bool closed_by_peer(platform::Socket& socket) {
  char bytes[kMaxAnswerBytes];
  for (;;) {
    auto got = socket.read(bytes, sizeof bytes);
    if (!got) return false;
    if (*got == 0) return true;
  }
}

void send_message(const std::string& id, std::string_view from, std::string_view body) {
  if (auto sent = send_proven(id, from, body); !sent) throw std::runtime_error(sent.error());
}

void send_plain(const std::string& id, std::string_view from, std::string_view body) {
  auto socket = connect_to(id);
  if (!write_frame(socket, from, body)) throw std::runtime_error("write_frame failed");
}

// Returns once the listener has handled every message sent before: it
// refuses this frame's length at once and closes the connection, and it
// serves connections in their order.
// The listener refuses the probe's length in the very look that may also
// complete earlier frames, before it hands those on; a second probe is
// refused only in a later look, once the frames of the first have been
// taken.
void await_handled(const std::string& id) {
  for (int probe = 0; probe < 2; ++probe) {
    auto socket = connect_to(id);
    write_bytes(socket, std::string("\x01\x00\x00\x01", 4));
    if (!closed_by_peer(socket)) throw std::runtime_error("the listener kept the connection");
  }
}

std::string msg_event_line(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + escape_attr(from) + "\">" + escape_text(body) + "</EVENT>";
}

std::vector<std::string> undelivered_bodies(const std::string& id) {
  std::vector<std::string> bodies;
  if (auto rows = peek_undelivered(id, murlery_dir())) {
    for (const auto& row : *rows) bodies.push_back(row.body);
  }
  return bodies;
}

fs::path spool_file(const std::string& id) {
  return murlery_dir() / platform::path_from_utf8(id) / kSpoolName;
}

// The spool refuses every new row, as a full disk or a damaged file does,
// until mended. A trigger does it while the listener holds the file open,
// where Windows would refuse to remove the file.
void refuse_spool_rows(const std::string& id) {
  auto conn = open_spool(id, murlery_dir());
  ASSERT_TRUE(conn) << to_string(conn.error());
  ASSERT_TRUE(
      conn->execute("CREATE TRIGGER refuse_rows BEFORE INSERT ON messages "
                    "BEGIN SELECT RAISE(ABORT, 'the spool takes no rows'); END"));
}

void take_spool_rows_again(const std::string& id) {
  auto conn = open_spool(id, murlery_dir());
  ASSERT_TRUE(conn) << to_string(conn.error());
  ASSERT_TRUE(conn->execute("DROP TRIGGER refuse_rows"));
}

void write_idle_ready(const std::string& id) {
  std::ofstream(perch_dir(id) / kIdleReadyName).flush();
}

// Queues `n` numbered messages without a sender for `id`, each `size` bytes
// or so, in one transaction, as a busy producer would.
std::vector<std::string> queue_numbered(const std::string& id, std::size_t n, std::size_t size) {
  std::vector<std::string> bodies;
  auto conn = open_spool(id, murlery_dir());
  EXPECT_TRUE(conn);
  auto transaction = SqliteTransaction::begin_immediate(*conn);
  EXPECT_TRUE(transaction);
  for (std::size_t i = 0; i < n; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(std::max(size, body.size()), 'x');
    auto insert = SqliteStatement::prepare(
        *conn, "INSERT INTO messages (from_id, body, created_at) VALUES ('', ?1, 0)");
    EXPECT_TRUE(insert && insert->bind(1, body) && insert->run());
    bodies.push_back(std::move(body));
  }
  EXPECT_TRUE(transaction->commit());
  return bodies;
}

std::vector<std::string> lines_for(const std::vector<std::string>& bodies) {
  std::vector<std::string> lines;
  for (const std::string& body : bodies) lines.push_back(msg_event_line("", body));
  return lines;
}

}  // namespace kiv::testing
