// The host application's plug-in record on any content: the listener
// program it names is found only where something exists under that name.

#include "common/launch.h"
#include "common/murlery.h"
#include "fuzz_support.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path profile = fuzz::scratch_home().parent_path();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::put_file(profile / ".claude" / "plugins" / "installed_plugins.json", input);
  if (const auto exe = find_listener_exe()) {
    fuzz::require(entry_exists(*exe), "a program found exists");
    fuzz::require(exe->filename() == kListenerProgramName, "it has the program's name");
  }
  return 0;
}
