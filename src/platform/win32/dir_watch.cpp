#include "platform/dir_watch.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/long_path.h"

// Each folder is read for its changes (ReadDirectoryChangesW) through a
// handle of its own, with one read always under way: Windows keeps what
// changes between two reads for the next one, which then completes at once,
// so nothing between two looks is missed. A read that completes sets the
// folder's event, which ends the listener's wait, and names each entry that
// changed. Where the system kept more than the read can take, the read
// completes with nothing: that folder's news is then unnamed. A folder that
// can no longer be followed (removed, renamed) fails its read: lost.

namespace kiv::platform {

namespace {
namespace fs = std::filesystem;

constexpr DWORD kNameFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kContentFilter =
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Room for the news of one read: a few hundred changes of short names.
constexpr std::size_t kReadBytes = 16 * 1024;

HANDLE handle_of(WaitHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// One folder's read under way. It stays where it was made for as long as
// the read may still write into it; closing cancels the read and waits for
// the system to let go of it.
class FolderRead {
 public:
  FolderRead(const FolderRead&) = delete;
  FolderRead& operator=(const FolderRead&) = delete;

  // The read of `path`, started; none when the folder cannot be read.
  static std::unique_ptr<FolderRead> start(const fs::path& path, DWORD filter) {
    auto read = std::unique_ptr<FolderRead>(new FolderRead(filter));
    read->dir_ =
        ::CreateFileW(win32::long_form(path).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    read->event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (read->dir_ == INVALID_HANDLE_VALUE || read->event_ == nullptr || !read->issue()) {
      return nullptr;
    }
    return read;
  }

  ~FolderRead() {
    if (pending_) {
      (void)::CancelIoEx(dir_, &overlapped_);
      DWORD bytes = 0;
      (void)::GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
    }
    if (dir_ != INVALID_HANDLE_VALUE) ::CloseHandle(dir_);
    if (event_ != nullptr) ::CloseHandle(event_);
  }

  HANDLE event() const { return event_; }

  // What the completed read found, and the next read started; false when
  // the folder can no longer be followed. `on_entry` gets each entry's
  // change, or nothing with `unnamed` set where the system kept too much to
  // name.
  template <class OnEntry>
  bool take(bool& unnamed, OnEntry&& on_entry) {
    DWORD bytes = 0;
    if (!::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return true;  // its news is not in yet
      pending_ = false;
      if (err != ERROR_NOTIFY_ENUM_DIR) return false;
      bytes = 0;
    }
    pending_ = false;
    if (bytes == 0) unnamed = true;
    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (std::size_t at = 0; bytes > 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, data + at, sizeof info);
      const std::size_t name_at = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
      const std::size_t length = std::min<std::size_t>(info.FileNameLength, bytes - name_at);
      std::wstring name(length / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), data + name_at, name.size() * sizeof(wchar_t));
      on_entry(info.Action, fs::path(name));
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
    return issue();
  }

  bool done() const { return HasOverlappedIoCompleted(&overlapped_); }

 private:
  explicit FolderRead(DWORD filter) : filter_(filter), buffer_(kReadBytes / sizeof(DWORD)) {}

  bool issue() {
    overlapped_ = {};
    overlapped_.hEvent = event_;
    pending_ = ::ReadDirectoryChangesW(dir_, buffer_.data(),
                                       static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE,
                                       filter_, nullptr, &overlapped_, nullptr) != 0;
    return pending_;
  }

  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  DWORD filter_;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the system wants it
  bool pending_ = false;
};

// The reads of one watch, in the order of handles_.
using FolderReads = std::vector<std::unique_ptr<FolderRead>>;

FolderReads& reads_of(const std::shared_ptr<void>& native) {
  return *static_cast<FolderReads*>(native.get());
}

}  // namespace

DirectoryWatch DirectoryWatch::start(const std::vector<Folder>& folders) {
  DirectoryWatch watch;
  auto reads = std::make_shared<FolderReads>();
  for (const Folder& folder : folders) {
    const DWORD filter = kNameFilter | (folder.contents ? kContentFilter : 0);
    auto read = FolderRead::start(folder.path, filter);
    if (!read) {
      watch.lost_ = true;
      watch.followed_.push_back({-1, folder.contents});
      continue;
    }
    watch.followed_.push_back({static_cast<std::int64_t>(watch.handles_.size()), folder.contents});
    watch.handles_.push_back(reinterpret_cast<WaitHandle>(read->event()));
    reads->push_back(std::move(read));
  }
  watch.native_ = std::move(reads);
  return watch;
}

// One look at all the events together (which also lets the system finish
// the reads whose news is in), and one more after each that is set: a look
// that finds nothing asks once.
DirectoryWatch::News DirectoryWatch::take_news() {
  News news;
  if (handles_.empty() || !native_) {
    news.lost = true;
    return news;
  }
  FolderReads& reads = reads_of(native_);
  std::vector<HANDLE> events;
  events.reserve(handles_.size());
  for (const WaitHandle handle : handles_) events.push_back(handle_of(handle));
  std::vector<bool> completed(events.size(), false);
  std::size_t from = 0;
  while (from < events.size()) {
    const auto left = static_cast<DWORD>(events.size() - from);
    const DWORD state = ::WaitForMultipleObjects(left, events.data() + from, FALSE, 0);
    if (state == WAIT_TIMEOUT) break;
    if (state >= WAIT_OBJECT_0 + left) {
      lost_ = true;
      break;
    }
    const std::size_t set = from + (state - WAIT_OBJECT_0);
    completed[set] = true;
    from = set + 1;
  }
  for (std::size_t k = 0; k < followed_.size(); ++k) {
    if (followed_[k].key < 0) continue;
    const auto at = static_cast<std::size_t>(followed_[k].key);
    if (!completed[at] && !reads[at]->done()) continue;
    bool unnamed = false;
    const bool contents = followed_[k].contents;
    const bool going = reads[at]->take(unnamed, [&](DWORD action, fs::path name) {
      EntryChange change = EntryChange::written;
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) {
        change = EntryChange::came;
      } else if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
        change = EntryChange::went;
      } else if (!contents) {
        return;
      }
      news.entries.push_back({k, std::move(name), change});
    });
    if (unnamed) news.unnamed.push_back(k);
    if (!going) lost_ = true;
  }
  news.lost = lost_;
  return news;
}

void DirectoryWatch::close() noexcept {
  native_.reset();
  handles_.clear();
}

}  // namespace kiv::platform
