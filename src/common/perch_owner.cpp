#include "common/perch_owner.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "common/murlery.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A pid, a line feed, or a token: anything longer is not ours.
constexpr std::size_t kSmallFileMaxBytes = 256;
constexpr auto kLockRetryStep = std::chrono::milliseconds(10);

// The decimal number at the start of `text`, when it ends at `end`.
std::optional<std::uint32_t> number_before(std::string_view text, char end) {
  std::uint32_t value = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || rest == text.data() || rest == text.data() + text.size() ||
      *rest != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = platform::read_own_file(path, kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::uint32_t> owner_lock_pid(const fs::path& perch) {
  const auto text = read_small_file(owner_lock_in(perch));
  if (!text || !text->ends_with('\n')) return std::nullopt;
  return number_before(*text, '\n');
}

namespace {

// The signed decimal number of `text` from `from` that ends at `end`.
std::optional<std::int64_t> order_in(std::string_view text, std::size_t from, char end) {
  if (from >= text.size()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data() + from;
  const char* last = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || rest == first) return std::nullopt;
  if (rest == last || *rest != end) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t start_order_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> owner_lock_order(const fs::path& perch) {
  const auto text = read_small_file(owner_lock_in(perch));
  if (!text) return std::nullopt;
  const auto line = text->find('\n');
  if (line == std::string::npos) return std::nullopt;
  return order_in(*text, line + 1, '\n');
}

std::optional<PerchOwner> perch_owner(const fs::path& perch) {
  const auto held = platform::owner_lock_held(owner_lock_in(perch));
  if (!held || !*held) return std::nullopt;
  return PerchOwner{owner_lock_pid(perch)};
}

Result<std::optional<platform::OwnerLock>, std::error_code> take_perch_ownership(
    const fs::path& perch, std::uint32_t pid, std::chrono::milliseconds wait,
    std::optional<std::int64_t> order) {
  // Readers of an older version take the number before the first line feed.
  const std::string content =
      order ? fmt::format("{}\n{}\n", pid, *order) : fmt::format("{}\n", pid);
  const fs::path path = owner_lock_in(perch);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto lock = platform::OwnerLock::try_acquire(path);
    if (!lock) return Err(lock.error());
    if (*lock) {
      if (const auto ec = (*lock)->write_content(content)) return Err(ec);
      return std::move(*lock);
    }
    // Someone holds it: a listener, or a look at the lock that ends at once.
    if (Clock::now() >= deadline) return std::optional<platform::OwnerLock>();
    std::this_thread::sleep_for(kLockRetryStep);
  }
}

std::string new_takeover_token(std::uint32_t pid, std::int64_t order) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}.{}", pid, order, counter++);
}

// The request is written under a name of its own and then renamed into
// place: the owner looks at every pass and takes whatever stands there as a
// request, so it must never find one half written (without its pid).
std::error_code write_takeover_request(const fs::path& perch, const std::string& token) {
  if (!entry_exists(perch)) return std::make_error_code(std::errc::no_such_file_or_directory);
  const fs::path temp = takeover_temp_in(perch, token);
  std::error_code ec = platform::write_new_private_file(temp, token + "\n");
  if (!ec) ec = platform::replace_file(temp, takeover_request_in(perch));
  if (ec) remove_file_quietly(temp);
  return ec;
}

std::optional<TakeoverRequest> read_takeover_request(const fs::path& path) {
  if (!entry_exists(path)) return std::nullopt;
  // Whatever stands there is a request, even one that cannot be read.
  TakeoverRequest request;
  if (auto text = read_small_file(path)) {
    if (text->ends_with('\n')) text->pop_back();
    request.pid = number_before(*text, '-');
    if (const auto dash = text->find('-'); request.pid && dash != std::string::npos) {
      request.order = order_in(*text, dash + 1, '.');
    }
    request.token = std::move(*text);
  }
  return request;
}

void clear_takeover_request(const fs::path& perch) {
  remove_file_quietly(takeover_request_in(perch));
}

}  // namespace kiv
