// What a sender's proof costs per message: one connection, one frame and its
// signed answer over loopback, the listener's side on a thread of its own,
// for a frame that asks for the answer only and for one that also proves
// its sender. The difference of the two rows is the proof's cost: one code
// on each side and 64 bytes more on the wire.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "platform/net.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Form { answered = 0, proven = 1 };

void BM_Exchange(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  const std::string body(static_cast<std::size_t>(state.range(1)), 'a');
  const std::string token = kiv::random_hex_token();
  auto listener = kiv::platform::listen_loopback();
  if (!listener) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const auto address = kiv::platform::local_address(*listener);
  bool ok = true;
  for (auto _ : state) {
    std::thread server([&] {
      if (!kiv::platform::wait_readable(*listener, 5000)) return;
      auto connection = kiv::platform::accept_connection(*listener);
      if (!connection) return;
      connection->set_deadline(Clock::now() + 5s);
      auto request = kiv::read_request(*connection);
      if (!request) return;
      if (form == proven && !kiv::proves_sender(*request, token)) return;
      (void)kiv::write_all(*connection, kiv::acknowledgement(token, request->nonce));
    });
    auto connection = kiv::platform::connect_with_timeout(*address, 2s);
    const std::string nonce = kiv::random_hex_token();
    bool delivered = false;
    if (connection) {
      connection->set_deadline(Clock::now() + 5s);
      const auto written = form == proven
                               ? kiv::write_proven_frame(*connection, token, nonce, "bench", body)
                               : kiv::write_answered_frame(*connection, nonce, "bench", body);
      const auto answer = kiv::read_answer(*connection);
      delivered = written && answer && *answer == kiv::acknowledgement(token, nonce);
    }
    server.join();
    ok = ok && delivered;
  }
  if (!ok) state.SkipWithError("a message was not acknowledged");
  state.SetLabel(form == proven ? "proven" : "answered only");
}

BENCHMARK(BM_Exchange)
    ->ArgsProduct({{answered, proven}, {16, 4096, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
