#include "platform/program.h"

namespace kiv::platform {

HelpTerms help_terms() {
  return HelpTerms{
      "$KIV_HOME, else $LOCALAPPDATA/kiv,\n"
      "              else $USERPROFILE/AppData/Local/kiv, else $XDG_DATA_HOME/kiv\n"
      "              or ~/.local/share/kiv",
      "Ctrl-C or SIGTERM", "murl poll alice listen &"};
}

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
