#include "platform/program.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/console_modes.h"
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

struct FoundMode {
  HANDLE handle = nullptr;
  DWORD mode = 0;
};
// Written once at the start, before any other thread runs; read at the end.
FoundMode g_found[2];
std::atomic<bool> g_prepared{false};

// On a real console: the ANSI colour sequences of the status lines, where
// the console can process them (an older one refuses, and then gets no
// colours). Text needs no code page: it goes to a console as UTF-16, and the
// console's pages stay as the user set them. A pipe or a file takes the
// bytes as they are.
void prepare_console(DWORD which, FoundMode& found) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return;
  if (::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) found = {handle, mode};
}

}  // namespace

namespace win32 {

void prepare_console_modes() {
  prepare_console(STD_OUTPUT_HANDLE, g_found[0]);
  prepare_console(STD_ERROR_HANDLE, g_found[1]);
  g_prepared.store(true);
  std::atexit(restore_console_modes);
}

void restore_console_modes() {
  if (!g_prepared.exchange(false)) return;
  for (const FoundMode& found : g_found) {
    if (found.handle != nullptr) (void)::SetConsoleMode(found.handle, found.mode);
  }
}

}  // namespace win32

// As cmd.exe writes them; a closed console window stops a listener cleanly.
HelpTerms help_terms() {
  return HelpTerms{
      "%KIV_HOME%, else\n"
      "              %LOCALAPPDATA%\\kiv, else %USERPROFILE%\\AppData\\Local\\kiv",
      "Ctrl-C or closing its window", "start /b murl poll alice listen"};
}

ProgramArguments enter_program(int argc, char** argv) {
  ProgramArguments args;
  args.texts = utf8_arguments(argc, argv);
  for (std::string& text : args.texts) args.pointers.push_back(text.data());
  args.pointers.push_back(nullptr);
  // EVENT lines end in "\n" alone: no stream translates line ends.
  (void)::_setmode(_fileno(stdin), _O_BINARY);
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
  win32::prepare_console_modes();
  return args;
}

}  // namespace kiv::platform
