#include "platform/std_output.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

// How often the watcher looks at the stop flag while writes go on.
constexpr auto kStopLook = std::chrono::milliseconds(50);
// The most one WriteFile is given.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// The most UTF-16 code units one WriteConsoleW is given: older consoles
// refuse a buffer much past 64 KiB. The system's lines are far shorter.
constexpr std::size_t kConsolePiece = 8192;

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool is_console(HANDLE handle, DWORD* mode = nullptr) {
  DWORD found = 0;
  if (!usable(handle) || !::GetConsoleMode(handle, &found)) return false;
  if (mode != nullptr) *mode = found;
  return true;
}

bool write_console(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kConsolePiece);
    if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return false;
    }
    text.remove_prefix(std::min<std::size_t>(written, text.size()));
  }
  return true;
}

// A console shows characters, not bytes: each line goes to it as UTF-16 in
// one call, so that neither the console's code page nor a write of another
// process can come between the bytes of one character or the pieces of one
// line. A line ends in "\r\n" there, whatever the console's newline mode.
OutputOutcome write_console_lines(HANDLE console, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    std::wstring wide = win32::to_wide(line);
    if (end != std::string_view::npos) wide += L"\r\n";
    if (!write_console(console, wide)) return OutputOutcome::closed;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return OutputOutcome::written;
}

OutputOutcome write_file_bytes(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kChunkBytes));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return OutputOutcome::closed;
    bytes.remove_prefix(written);
  }
  return OutputOutcome::written;
}

}  // namespace

// A write to a full pipe blocks inside WriteFile, where no flag is seen, and
// only CancelSynchronousIo from another thread ends it (the write then fails
// with ERROR_OPERATION_ABORTED). One watcher thread serves every write
// through the watch: started at the first write, it looks at the flag every
// kStopLook while writes go on, and sleeps once a look finds none begun
// since the last. It cancels only while the mutex shows a write in WriteFile:
// the writer marks the write's end under the same mutex, so a cancel never
// reaches other I/O of the writing thread. A cancel that comes before the
// write is pending finds nothing, and is repeated at the next look.
struct OutputWatch::State {
  explicit State(const std::atomic<bool>& flag) : stop(flag) {}
  ~State() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    woken.notify_one();
    if (watcher.joinable()) watcher.join();
    if (writer != nullptr) ::CloseHandle(writer);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Marks a write as begun by the calling thread; false when it cannot be
  // watched (the thread's handle cannot be had).
  bool begin_write() {
    std::lock_guard<std::mutex> lock(mutex);
    const DWORD id = ::GetCurrentThreadId();
    if (writer == nullptr || writer_id != id) {
      if (writer != nullptr) ::CloseHandle(writer);
      HANDLE process = ::GetCurrentProcess();
      if (!::DuplicateHandle(process, ::GetCurrentThread(), process, &writer, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        writer = nullptr;
        return false;
      }
      writer_id = id;
    }
    if (!watcher.joinable()) watcher = std::thread([this] { watch(); });
    writing = true;
    ++writes_begun;
    if (asleep) woken.notify_one();
    return true;
  }

  void end_write() {
    std::lock_guard<std::mutex> lock(mutex);
    writing = false;
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    std::uint64_t seen = writes_begun;
    while (!done) {
      if (!writing && seen == writes_begun) {
        asleep = true;
        woken.wait(lock, [this] { return done || writing; });
        asleep = false;
        seen = writes_begun;
        continue;
      }
      seen = writes_begun;
      if (woken.wait_for(lock, kStopLook, [this] { return done; })) break;
      if (writing && stop.load()) (void)::CancelSynchronousIo(writer);
    }
  }

  const std::atomic<bool>& stop;
  std::mutex mutex;  // guards everything below
  std::condition_variable woken;
  HANDLE writer = nullptr;  // the writing thread's own handle
  DWORD writer_id = 0;
  bool writing = false;  // a write of `writer` is in WriteFile, or about to be
  std::uint64_t writes_begun = 0;
  bool asleep = false;  // the watcher waits for a write to begin
  bool done = false;
  std::thread watcher;
};

OutputWatch::OutputWatch(const std::atomic<bool>& stop) : state_(std::make_unique<State>(stop)) {}
OutputWatch::OutputWatch(OutputWatch&& other) noexcept = default;
OutputWatch& OutputWatch::operator=(OutputWatch&& other) noexcept = default;
OutputWatch::~OutputWatch() = default;

// Through the system handle, so that no text mode turns "\n" into "\r\n". A
// pipe whose reader has gone reports ERROR_NO_DATA or ERROR_BROKEN_PIPE. A
// console takes its lines without waiting for a reader, and a file without
// waiting at all: only a pipe (or what the system cannot name) is watched.
// The kind is asked first, since under Wine asking a file or a pipe whether
// it is a console costs a round trip to its server at every line.
OutputOutcome write_standard_output(std::string_view bytes, OutputWatch* watch) {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(output)) return OutputOutcome::closed;
  const DWORD kind = ::GetFileType(output);
  if (kind == FILE_TYPE_DISK) return write_file_bytes(output, bytes);
  if (kind == FILE_TYPE_CHAR && is_console(output)) return write_console_lines(output, bytes);
  OutputWatch::State* state = watch ? watch->state_.get() : nullptr;
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kChunkBytes));
    DWORD written = 0;
    const bool watched = state != nullptr && state->begin_write();
    const BOOL ok = ::WriteFile(output, bytes.data(), chunk, &written, nullptr);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (watched) state->end_write();
    if (!ok) {
      if (err == ERROR_OPERATION_ABORTED && state != nullptr && state->stop.load()) {
        return OutputOutcome::interrupted;
      }
      return OutputOutcome::closed;
    }
    bytes.remove_prefix(written);
  }
  return OutputOutcome::written;
}

OutputOutcome write_standard_error(std::string_view text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!usable(error)) return OutputOutcome::closed;
  if (is_console(error)) return write_console_lines(error, text);
  return write_file_bytes(error, text);
}

// A console shows the sequences as they are unless it processes them
// (Windows 10 and later, once the program has asked; see enter_program); a
// file or a pipe would keep them as bytes.
bool standard_error_takes_colours() {
  DWORD mode = 0;
  if (!is_console(::GetStdHandle(STD_ERROR_HANDLE), &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Windows has no SIGPIPE: a write to a pipe without a reader fails by itself.
// An anonymous pipe tells nobody how much room it has.
namespace {

// FILE_PIPE_LOCAL_INFORMATION, which MinGW's headers leave out.
struct PipeLocalInformation {
  ULONG named_pipe_type;
  ULONG named_pipe_configuration;
  ULONG maximum_instances;
  ULONG current_instances;
  ULONG inbound_quota;
  ULONG read_data_available;
  ULONG outbound_quota;
  ULONG write_quota_available;
  ULONG named_pipe_state;
  ULONG named_pipe_end;
};
constexpr int kFilePipeLocalInformation = 24;
using QueryInformationFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, PVOID, ULONG, int);

// The room left in a pipe for writes, as the system counts it: what a
// reader waits for with a read under way counts as taken, so it errs only
// towards too little. None when it cannot be told.
std::optional<ULONG> pipe_room(HANDLE pipe) {
  static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return std::nullopt;
  IO_STATUS_BLOCK status{};
  PipeLocalInformation info{};
  if (query(pipe, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) return std::nullopt;
  return info.write_quota_available;
}

}  // namespace

// A file always takes what is written at once; a pipe when it has the room.
// A console may hold a write for as long as its user selects text in it.
bool standard_output_takes_at_once(std::size_t bytes) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out)) return false;
  switch (::GetFileType(out)) {
    case FILE_TYPE_DISK:
      return true;
    case FILE_TYPE_PIPE: {
      const auto room = pipe_room(out);
      return room && bytes <= *room;
    }
    default:
      return false;
  }
}

void ignore_broken_pipe_signal() {}

}  // namespace kiv::platform
