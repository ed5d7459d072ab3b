// Every Windows program of the system carries the application manifest that
// lets it use paths past MAX_PATH.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/test_support.h"

namespace kiv::platform {
namespace {

// The manifest built into the program at `path`, or "" when it has none.
std::string manifest_of(const std::wstring& path) {
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "";
  std::string text;
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = ::LoadResource(module, found)) {
      text.assign(static_cast<const char*>(::LockResource(loaded)),
                  ::SizeofResource(module, found));
    }
  }
  ::FreeLibrary(module);
  return text;
}

// Catches: a program built without the manifest (its paths stop at 260
// characters even where the machine allows longer ones).
TEST(ProgramManifest, EveryProgramIsLongPathAware) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::vector<std::wstring> programs = {self};
  for (const char* name : {"murl", "mid_iteration_alarm", "console_session_helper"}) {
    programs.push_back(testing::built_program(name).wstring());
  }
  for (const std::wstring& program : programs) {
    const std::string manifest = manifest_of(program);
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
        << std::filesystem::path(program).filename().string() << ": " << manifest;
  }
}

}  // namespace
}  // namespace kiv::platform
