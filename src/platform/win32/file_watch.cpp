#include "platform/file_watch.h"

#include <thread>

// Windows tells of changes per directory, and late for a file that stays
// open; nothing here relies on it, so every look reports a write.

namespace kiv::platform {

FileWriteWatch FileWriteWatch::start(const std::filesystem::path&) { return {}; }

bool FileWriteWatch::written_since_last_look() { return true; }

bool FileWriteWatch::wait_for_write(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  return true;
}

void FileWriteWatch::close() noexcept { handle_ = -1; }

}  // namespace kiv::platform
