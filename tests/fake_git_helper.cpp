// A stand-in for git that tests put first on PATH, as a copy named "git":
//   git ARG...
// writes its arguments, one a line, to the file $FAKE_GIT_ARGS; then prints
// the bytes of the file $FAKE_GIT_OUTPUT (when it is set and exists) and
// ends with the number in the file "$FAKE_GIT_OUTPUT.rc" (0 without one).
// With $FAKE_GIT_HANG set to N, it first sleeps N seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/program.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(kiv::platform::path_from_utf8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments arguments = kiv::platform::enter_program(raw_argc, raw_argv);
  if (const auto hang = kiv::platform::get_env("FAKE_GIT_HANG")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hang->c_str())));
  }
  if (const auto args_file = kiv::platform::get_env("FAKE_GIT_ARGS")) {
    std::ofstream args(kiv::platform::path_from_utf8(*args_file), std::ios::binary);
    for (int i = 1; i < arguments.argc(); ++i) args << arguments.texts[i] << '\n';
  }
  const auto output = kiv::platform::get_env("FAKE_GIT_OUTPUT");
  if (!output) return 0;
  const std::string text = file_text(*output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  const std::string code = file_text(*output + ".rc");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
