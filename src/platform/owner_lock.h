#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace kiv::platform {

/// An exclusive lock on one file, held through a handle of this process
/// that no child inherits. The operating system releases it when the handle
/// is closed or the process ends, however it ends, so a lock is never left
/// behind by a dead holder. Two holders in one process exclude each other as
/// two processes do. While the lock is held, others may still read the
/// file's content, which belongs to the holder.
class OwnerLock {
 public:
  /// Takes the lock on `path` (created owner-only when missing) without
  /// waiting. None when someone else holds it.
  static Result<std::optional<OwnerLock>, std::error_code> try_acquire(
      const std::filesystem::path& path);

  OwnerLock(OwnerLock&& other) noexcept;
  OwnerLock& operator=(OwnerLock&& other) noexcept;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  /// Releases the lock, unless it is kept until the process ends.
  ~OwnerLock();

  /// Replaces the lock file's content with `text`.
  std::error_code write_content(std::string_view text);

  /// Keeps the lock held until the process ends, whatever happens to this
  /// object: what an ending that leaves everything to the process exit needs.
  void keep_until_exit() noexcept;

 private:
  explicit OwnerLock(std::intptr_t handle) : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;  // the system's handle of the open lock file
};

/// Whether someone holds the lock on `path` right now. A missing file is
/// not held; the file is never created. A free lock is taken for a moment
/// to find out, so a starter that fails to take it should look again
/// shortly before it gives up.
Result<bool, std::error_code> owner_lock_held(const std::filesystem::path& path);

}  // namespace kiv::platform
