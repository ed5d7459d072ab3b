#include "platform/owner_lock.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/win32/own_file.h"

namespace kiv::platform {
namespace {

// The locked byte lies far beyond any content, so that readers of the pid
// the holder writes at the start are never refused: Windows locks are
// mandatory for the bytes they cover.
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Every sharing mode, so that others may read the file and a clean-up may
// delete the perch while it is open; never through a link. The handle is not
// inheritable.
HANDLE open_lock_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                      std::error_code& ec) {
  return win32::open_own_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              disposition, ec);
}

enum class LockOutcome { taken, held, failed };

// Locks are per handle: a second handle in the same process is refused as a
// second process is.
LockOutcome try_lock(HANDLE file) {
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    return LockOutcome::taken;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockOutcome::held;
  return LockOutcome::failed;
}

}  // namespace

Result<std::optional<OwnerLock>, std::error_code> OwnerLock::try_acquire(
    const std::filesystem::path& path) {
  std::error_code open_error;
  const HANDLE file = open_lock_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, open_error);
  if (file == INVALID_HANDLE_VALUE) return Err(open_error);
  const LockOutcome outcome = try_lock(file);
  if (outcome == LockOutcome::taken) {
    return std::optional<OwnerLock>(OwnerLock(reinterpret_cast<std::intptr_t>(file)));
  }
  const std::error_code ec = last_error();
  ::CloseHandle(file);
  if (outcome == LockOutcome::held) return std::optional<OwnerLock>();
  return Err(ec);
}

void OwnerLock::close() noexcept {
  // Closing the handle releases its lock.
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

std::error_code OwnerLock::write_content(std::string_view text) {
  if (handle_ == -1) return std::make_error_code(std::errc::bad_file_descriptor);
  const HANDLE file = as_handle(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
    return last_error();
  }
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) return last_error();
    text.remove_prefix(written);
  }
  return {};
}

Result<bool, std::error_code> owner_lock_held(const std::filesystem::path& path) {
  std::error_code open_error;
  const HANDLE file = open_lock_file(path, GENERIC_READ, OPEN_EXISTING, open_error);
  if (file == INVALID_HANDLE_VALUE) {
    if (open_error == std::errc::no_such_file_or_directory) return false;
    return Err(open_error);
  }
  const LockOutcome outcome = try_lock(file);
  const std::error_code ec = last_error();
  ::CloseHandle(file);  // releases the lock if it was taken
  if (outcome == LockOutcome::failed) return Err(ec);
  return outcome == LockOutcome::held;
}

}  // namespace kiv::platform
