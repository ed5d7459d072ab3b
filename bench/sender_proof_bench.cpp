// What a sender's proof costs per message: one connection, one frame and its
// signed answer over loopback, the listener's side on a thread of its own,
// for a frame that asks for the answer only, for the earlier proof over the
// nonce alone, and for the challenge opening, whose proof covers the
// listener's challenge, the message id and the payload. The differences of
// the rows are the proofs' costs: the challenge opening adds one round trip
// and codes over the payload on each side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/peer_test_support.h"
#include "common/protocol.h"
#include "platform/net.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Form { answered = 0, proven = 1, challenge = 2 };

const char* label_of(Form form) {
  switch (form) {
    case answered:
      return "answered only";
    case proven:
      return "earlier proof (nonce only)";
    case challenge:
      break;
  }
  return "challenge opening";
}

// The listener's side of one exchange.
void serve_one(const kiv::platform::TcpListener& listener, const std::string& token, Form form) {
  if (!kiv::platform::wait_for_input(&listener, {}, 5000).listener) return;
  auto connection = kiv::platform::accept_connection(listener);
  if (!connection) return;
  connection->set_deadline(Clock::now() + 5s);
  auto request = kiv::read_request(*connection, kiv::random_hex_token());
  if (!request) return;
  const kiv::AnswerKey key = kiv::answer_key(*request);
  if (form == challenge && !kiv::proves_sender(*request, token, key)) return;
  (void)kiv::write_all(*connection, kiv::acknowledgement(token, key));
}

// The sender's side: true when the answer acknowledges the message.
bool send_one(kiv::platform::Socket& connection, const std::string& token, Form form,
              const std::optional<std::string>& id, const std::string& body) {
  const std::string nonce = kiv::random_hex_token();
  kiv::AnswerKey key{form == answered ? kiv::Opening::answered : kiv::Opening::proven, nonce};
  if (form == challenge) {
    if (!kiv::write_all(connection, kiv::kChallengeMagic)) return false;
    const auto line = kiv::read_answer(connection);
    const auto given = line ? kiv::parse_challenge(*line) : std::nullopt;
    if (!given) return false;
    auto sent = kiv::write_challenge_reply(connection, {token, nonce, *given, id}, "bench", body);
    if (!sent) return false;
    key = std::move(*sent);
  } else {
    const auto written = form == proven
                             ? kiv::write_proven_frame(connection, token, nonce, "bench", body)
                             : kiv::testing::write_answered_frame(connection, nonce, "bench", body);
    if (!written) return false;
  }
  const auto answer = kiv::read_answer(connection);
  return answer && kiv::acknowledges(*answer, token, key);
}

void BM_Exchange(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  const std::string body(static_cast<std::size_t>(state.range(1)), 'a');
  const std::string token = kiv::random_hex_token();
  const std::optional<std::string> id = kiv::random_hex_token();
  auto listener = kiv::platform::listen_loopback();
  if (!listener) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const auto address = kiv::platform::local_address(*listener);
  bool ok = true;
  for (auto _ : state) {
    std::thread server([&] { serve_one(*listener, token, form); });
    auto connection = kiv::platform::connect_with_timeout(*address, 2s);
    bool delivered = false;
    if (connection) {
      connection->set_deadline(Clock::now() + 5s);
      delivered = send_one(*connection, token, form, id, body);
    }
    server.join();
    ok = ok && delivered;
  }
  if (!ok) state.SkipWithError("a message was not acknowledged");
  state.SetLabel(label_of(form));
}

BENCHMARK(BM_Exchange)
    ->ArgsProduct({{answered, proven, challenge}, {16, 4096, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
