// A local process that cannot prove its user: it knows a listener's address
// (from the test, not from the registry) and sends it one frame of the form
// it is told, then reports what the listener answered.
//
//   peer_sender_helper ADDRESS FORM FROM BODY [REGISTRY]
//
// FORM: "plain" (a frame as senders of every version write it), "answered"
// (opened with a nonce, asking for a signed answer) or "proven" (opened for
// a proof, which it makes with a token it has guessed). With REGISTRY, it
// first tries to read that file and reports "REGISTRY readable" or
// "REGISTRY unreadable". Then "ANSWER " and the answer without its line
// feed, or "ANSWER none" when the connection ended without one, or
// "SEND-FAILED <error>" when the frame could not be written. Exit code 0
// once it has reported, 64 for bad arguments.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/peer_test_support.h"
#include "common/protocol.h"
#include "platform/net.h"
#include "platform/program.h"

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc != 5 && argc != 6) return 64;
  const std::string address = argv[1];
  const std::string form = argv[2];
  const std::string from = argv[3];
  const std::string body = argv[4];
  if (argc == 6) {
    std::ifstream registry(argv[5], std::ios::binary);
    char byte = 0;
    const bool readable = registry && registry.read(&byte, 1);
    std::printf("REGISTRY %s\n", readable ? "readable" : "unreadable");
  }
  auto connection = kiv::platform::connect_with_timeout(address, std::chrono::seconds(2));
  if (!connection) {
    std::printf("SEND-FAILED %s\n", connection.error().message.c_str());
    return 0;
  }
  connection->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  const std::string nonce = kiv::random_hex_token();
  if (form != "plain" && form != "answered" && form != "proven") return 64;
  const auto written =
      form == "plain" ? kiv::write_frame(*connection, from, body)
      : form == "answered"
          ? kiv::testing::write_answered_frame(*connection, nonce, from, body)
          : kiv::write_proven_frame(*connection, kiv::random_hex_token(), nonce, from, body);
  if (!written) {
    std::printf("SEND-FAILED %s\n", written.error().message.c_str());
    return 0;
  }
  auto answer = kiv::read_answer(*connection);
  std::string text = answer ? *answer : std::string();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::printf("ANSWER %s\n", text.empty() ? "none" : text.c_str());
  return 0;
}
