/*
 * Runs the bounded reader and the executable check on real files, links, a FIFO and folders. The
 * fixture's temporary directory holds whatever a test makes, and its helper writes the regular
 * files. Where a refusal has one expected cause, the test compares the error code too.
 */
#include "platform/outside_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "common/test_support.h"
#include "platform/path.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OutsideFileTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir;

  // Binary mode keeps the size on disk equal to the text's. A file of the same name is replaced,
  // so the table below can reuse "f" for each case.
  fs::path file_with(const std::string& name, const std::string& text) const {
    const fs::path path = dir.path() / platform::path_from_utf8(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(OutsideFileTest, ReadsARegularFileUpToItsBound) {
  // The bound is inclusive: 8 bytes pass a bound of 8, 9 do not. The last case also makes the
  // reader loop: it asks for 65537 bytes, and its buffer takes 65536 at a time.
  const struct {
    const char* name;
    std::size_t size;
    std::size_t bound;
    std::optional<std::errc> error;
  } cases[] = {
      {"empty", 0, 8, std::nullopt},
      {"below", 7, 8, std::nullopt},
      {"at the bound", 8, 8, std::nullopt},
      {"one past", 9, 8, std::errc::file_too_large},
      {"far past", 200000, 65536, std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.size, 'x');
    const auto got = read_outside_file(file_with("f", text), c.bound);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::make_error_code(*c.error));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, text);
    }
  }
}

// A FIFO would hold a plain reader until some writer came; an endless device
// would be read for ever. Both are refused at once.
TEST_F(OutsideFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path endless = dir.path() / "endless";
  // The outside reader follows links, so its type check sees the device itself.
  fs::create_symlink("/dev/zero", endless);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  for (const fs::path& path : {fifo, endless, folder}) {
    SCOPED_TRACE(path.string());
    // Read on another thread, so that a blocked read is reported after the wait below times out.
    auto read = std::async(std::launch::async, [&] { return read_outside_file(path, 1 << 20); });
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "the read blocks";
    const auto got = read.get();
    ASSERT_FALSE(got);
    // For the folder only the refusal counts, not its code.
    if (path != folder) {
      EXPECT_EQ(got.error(), std::make_error_code(std::errc::invalid_argument));
    }
  }
  const auto missing = read_outside_file(dir.path() / "missing", 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(OutsideFileTest, OnlyARegularFileTheUserMayRunIsAProgram) {
  const fs::path program = file_with("program", "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path plain = file_with("plain", "text");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(program, link);
  // The link passes because stat looks at its target. The folder has its execute bits set too, and
  // fails only for not being a regular file.
  EXPECT_TRUE(is_user_executable(program));
  EXPECT_TRUE(is_user_executable(link));
  EXPECT_FALSE(is_user_executable(plain));
  EXPECT_FALSE(is_user_executable(folder));
  EXPECT_FALSE(is_user_executable(dir.path() / "missing"));
}

}  // namespace
}  // namespace kiv::platform
