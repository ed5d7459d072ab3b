#include "platform/program.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

// The arguments as the system's UTF-16 command line gives them; `argv`
// arrives in the ANSI code page, which cannot hold every name.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> texts;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    texts.assign(argv, argv + argc);
    return texts;
  }
  for (int i = 0; i < count; ++i) texts.push_back(win32::to_utf8(wide[i]));
  ::LocalFree(wide);
  return texts;
}

// On a real console: UTF-8 output and the ANSI colour sequences of the
// status lines. A pipe or a file takes the bytes as they are.
void prepare_console(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return;
  }
  (void)::SetConsoleOutputCP(CP_UTF8);
  (void)::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace

ProgramArguments enter_program(int argc, char** argv) {
  ProgramArguments args;
  args.texts = utf8_arguments(argc, argv);
  for (std::string& text : args.texts) args.pointers.push_back(text.data());
  args.pointers.push_back(nullptr);
  // EVENT lines end in "\n" alone: no stream translates line ends.
  (void)::_setmode(_fileno(stdin), _O_BINARY);
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
  prepare_console(STD_OUTPUT_HANDLE);
  prepare_console(STD_ERROR_HANDLE);
  return args;
}

}  // namespace kiv::platform
