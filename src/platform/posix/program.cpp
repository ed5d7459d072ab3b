#include "platform/program.h"

namespace kiv::platform {

// POSIX hands the program its arguments as bytes already, and its streams
// translate nothing.
ProgramArguments enter_program(int argc, char** argv) {
  ProgramArguments args;
  args.texts.assign(argv, argv + argc);
  for (std::string& text : args.texts) args.pointers.push_back(text.data());
  args.pointers.push_back(nullptr);
  return args;
}

}  // namespace kiv::platform
