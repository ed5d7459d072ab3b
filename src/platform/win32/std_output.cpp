#include "platform/std_output.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kiv::platform {
namespace {

// How often a blocked write looks at its stop flag.
constexpr auto kStopLook = std::chrono::milliseconds(50);
// The most one WriteFile is given.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// A write to a full pipe blocks inside WriteFile, where no flag is seen.
// While one runs, this watch cancels it once `stop` is raised; the write
// then fails with ERROR_OPERATION_ABORTED. A cancel that comes when no write
// is pending finds nothing, so it is repeated until the write ends.
class BlockedWriteWatch {
 public:
  explicit BlockedWriteWatch(const std::atomic<bool>& stop) : stop_(stop) {
    HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetCurrentThread(), process, &writer_, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      writer_ = nullptr;
      return;
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~BlockedWriteWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    woken_.notify_one();
    if (watcher_.joinable()) watcher_.join();
    if (writer_ != nullptr) ::CloseHandle(writer_);
  }
  BlockedWriteWatch(const BlockedWriteWatch&) = delete;
  BlockedWriteWatch& operator=(const BlockedWriteWatch&) = delete;

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!woken_.wait_for(lock, kStopLook, [this] { return done_; })) {
      if (stop_.load()) (void)::CancelSynchronousIo(writer_);
    }
  }

  const std::atomic<bool>& stop_;
  HANDLE writer_ = nullptr;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace

// Through the system handle, so that no text mode turns "\n" into "\r\n". A
// pipe whose reader has gone reports ERROR_NO_DATA or ERROR_BROKEN_PIPE.
OutputOutcome write_standard_output(std::string_view bytes, const std::atomic<bool>* stop) {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return OutputOutcome::closed;
  std::optional<BlockedWriteWatch> watch;
  if (stop) watch.emplace(*stop);
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kChunkBytes));
    DWORD written = 0;
    if (!::WriteFile(output, bytes.data(), chunk, &written, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED && stop && stop->load()) {
        return OutputOutcome::interrupted;
      }
      return OutputOutcome::closed;
    }
    bytes.remove_prefix(written);
  }
  return OutputOutcome::written;
}

// Windows has no SIGPIPE: a write to a pipe without a reader fails by itself.
void ignore_broken_pipe_signal() {}

}  // namespace kiv::platform
