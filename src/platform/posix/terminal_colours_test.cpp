#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/test_support.h"
#include "platform/std_output.h"

namespace kiv::platform {
namespace {

// A descriptor that ends with the guard.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks standard_error_takes_colours() with standard error on `fd`, and puts
// the test's own standard error back.
bool takes_colours_on(int fd) {
  const Descriptor saved{::dup(STDERR_FILENO)};
  EXPECT_GE(saved.fd, 0);
  EXPECT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  const bool answer = standard_error_takes_colours();
  EXPECT_EQ(::dup2(saved.fd, STDERR_FILENO), STDERR_FILENO);
  return answer;
}

// Catches: colour sequences written into a file or a pipe, where a reader
// of the text would have to strip them, or kept from a terminal.
TEST(TerminalColours, OnlyATerminalTakesColours) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::function<int(Descriptor&)> open;
    bool colours;
  } cases[] = {
      {"file",
       [&](Descriptor&) { return ::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT, 0600); },
       false},
      {"pipe",
       [](Descriptor& other) {
         int ends[2] = {-1, -1};
         if (::pipe(ends) != 0) return -1;
         other.fd = ends[0];
         return ends[1];
       },
       false},
      {"terminal",
       [](Descriptor& other) {
         other.fd = ::posix_openpt(O_RDWR | O_NOCTTY);
         if (other.fd < 0 || ::grantpt(other.fd) != 0 || ::unlockpt(other.fd) != 0) return -1;
         const char* name = ::ptsname(other.fd);
         return name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
       },
       true},
      {"/dev/null", [](Descriptor&) { return ::open("/dev/null", O_WRONLY); }, false},
  };
  for (const auto& c : cases) {
    Descriptor other;
    const Descriptor target{c.open(other)};
    ASSERT_GE(target.fd, 0) << c.name;
    EXPECT_EQ(takes_colours_on(target.fd), c.colours) << c.name;
  }
}

}  // namespace
}  // namespace kiv::platform
