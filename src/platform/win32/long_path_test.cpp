#include "platform/win32/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::platform::win32 {
namespace {

// Catches: a long path handed to a file call as it is (refused past 260
// characters without the machine's long-path setting), a long form that
// keeps "/" or ".." (which the system no longer resolves in it), and a short
// path or a device changed.
TEST(LongForm, OnlyPathsPastTheLimitTakeTheResolvedPrefixedForm) {
  const std::wstring deep(100, L'd');
  const std::wstring long_dir = L"C:\\k\\" + deep + L"\\" + deep + L"\\" + deep;
  struct Case {
    std::wstring path;
    std::wstring form;
  };
  const Case cases[] = {
      {L"C:\\short\\spool.db", L"C:\\short\\spool.db"},
      {long_dir + L"\\spool.db", L"\\\\?\\" + long_dir + L"\\spool.db"},
      {L"C:/k/" + deep + L"/" + deep + L"/" + deep + L"/x/../spool.db",
       L"\\\\?\\" + long_dir + L"\\spool.db"},
      {L"\\\\server\\share\\" + deep + L"\\" + deep + L"\\" + deep,
       L"\\\\?\\UNC\\server\\share\\" + deep + L"\\" + deep + L"\\" + deep},
      {L"\\\\?\\" + long_dir, L"\\\\?\\" + long_dir},
      {L"\\\\.\\CONOUT$", L"\\\\.\\CONOUT$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(long_form(std::filesystem::path(c.path)), c.form);
  }
}

}  // namespace
}  // namespace kiv::platform::win32
