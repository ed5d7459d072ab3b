#include "platform/dir_watch.h"

#include <windows.h>

#include "platform/win32/long_path.h"

// One change notification per directory. Windows keeps a change that comes
// between a notification and the next request for one, and the next request
// is then ready at once, so nothing between two looks is missed. The
// notifications have no queue to overflow; a directory that can no longer
// be followed fails the request.

namespace kiv::platform {

namespace {

constexpr DWORD kNameFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kContentFilter =
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

HANDLE handle_of(WaitHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

DirectoryWatch DirectoryWatch::start(const std::vector<Folder>& folders) {
  DirectoryWatch watch;
  for (const Folder& folder : folders) {
    const DWORD filter = kNameFilter | (folder.contents ? kContentFilter : 0);
    const HANDLE handle =
        ::FindFirstChangeNotificationW(win32::long_form(folder.path).c_str(), FALSE, filter);
    if (handle == INVALID_HANDLE_VALUE) {
      watch.lost_ = true;
      watch.followed_.push_back({-1, folder.contents});
      continue;
    }
    watch.followed_.push_back({static_cast<std::int64_t>(watch.handles_.size()), folder.contents});
    watch.handles_.push_back(reinterpret_cast<WaitHandle>(handle));
  }
  return watch;
}

// A notification names no entry: a folder whose handle is signalled had
// some change.
DirectoryWatch::News DirectoryWatch::take_news() {
  News news;
  if (handles_.empty()) {
    news.lost = true;
    return news;
  }
  for (std::size_t k = 0; k < followed_.size(); ++k) {
    if (followed_[k].key < 0) continue;
    const HANDLE handle = handle_of(handles_[static_cast<std::size_t>(followed_[k].key)]);
    const DWORD state = ::WaitForSingleObject(handle, 0);
    if (state == WAIT_TIMEOUT) continue;
    news.unnamed.push_back(k);
    if (state != WAIT_OBJECT_0 || !::FindNextChangeNotification(handle)) lost_ = true;
  }
  news.lost = lost_;
  return news;
}

void DirectoryWatch::close() noexcept {
  for (const WaitHandle handle : handles_) (void)::FindCloseChangeNotification(handle_of(handle));
  handles_.clear();
}

}  // namespace kiv::platform
