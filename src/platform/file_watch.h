#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kiv::platform {

/// Tells whether one file may have been written since the last look, so that
/// a caller can skip a costly look into the file while nothing happened to
/// it. It errs only one way: where it cannot know (no support on this
/// system, the system's limits reached, the file missing, removed or renamed,
/// news of it lost), every look reports a write.
///
/// What counts as a write: data written or the file truncated, its
/// attributes or links changed, and a handle that was open for writing
/// closed, by any process. Changes made through a file mapped into memory
/// are not seen.
class FileWriteWatch {
 public:
  /// Watches nothing: every look reports a write.
  FileWriteWatch() = default;
  /// Starts watching the file now at `path`; what happened to it before is
  /// not reported.
  static FileWriteWatch start(const std::filesystem::path& path);

  FileWriteWatch(FileWriteWatch&& other) noexcept;
  FileWriteWatch& operator=(FileWriteWatch&& other) noexcept;
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;
  ~FileWriteWatch();

  /// False only when the system has told that nothing was written to the
  /// file since the last look (or the start).
  bool written_since_last_look();

  /// Waits until the file may have been written, at most `limit`, and
  /// answers as written_since_last_look. Where the file is not watched it
  /// waits the whole `limit` and reports a write.
  bool wait_for_write(std::chrono::milliseconds limit);
  /// Whether looks can answer false: the system watches the file for this
  /// object and has not lost track of it.
  bool watching() const { return handle_ != -1 && !lost_; }

 private:
  explicit FileWriteWatch(std::intptr_t handle) : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;  // the system's handle of the watch
  bool lost_ = false;          // the file went away, or news of it was lost
};

}  // namespace kiv::platform
