#include "platform/fs.h"

#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/long_path.h"
#include "platform/win32/own_file.h"

namespace kiv::platform {
namespace {

// Windows keeps the rights of a new entry from its directory: below the
// user's profile they are the user's already, so nothing is set here.

// Readers and writers share everything: a reader must never keep a writer
// from replacing the file, nor a writer a reader from opening it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replacement waits for readers to let go of the file it
// replaces. Readers hold a file only while they read it whole, well under a
// millisecond for the system's small records, and the gaps between two
// reads are as short: the replacement first tries again at once, giving up
// the processor in between, then also pauses now and then. Only readers
// that read without pause hold it off for long, and the listener's
// info.json write is fatal when it fails: the bound is generous.
constexpr auto kReplaceBound = std::chrono::seconds(5);
constexpr int kQuickTries = 64;
constexpr auto kReplacePause = std::chrono::milliseconds(1);

// Owns a handle and closes it on every path.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

HANDLE open_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(win32::long_form(path).c_str(), access, kShareAll, nullptr, disposition,
                       flags, nullptr);
}

std::error_code write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return win32::last_error_code();
    data.remove_prefix(written);
  }
  return {};
}

bool entry_is_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(win32::long_form(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool entry_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(win32::long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The retry covers what an open reader causes: access denied while a reader
// holds the target, a sharing violation while one is opening it.
bool held_by_reader(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

std::int64_t unix_nanos(const FILETIME& time) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - kUnixEpochIn100ns) * 100;
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (entry_exists(dir)) return {};
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (entry_exists(p)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(win32::long_form(*it).c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      if (entry_is_directory(*it)) continue;
      if (std::next(it) == missing.rend()) continue;  // the target itself: any entry counts
    }
    return win32::error_code_of(err);
  }
  return {};
}

namespace {

// FlushFileBuffers needs a handle that may write, which this one is.
std::error_code fill_file(Handle& file, std::string_view data, bool sync) {
  std::error_code ec = write_all(file.get(), data);
  if (!ec && sync && !::FlushFileBuffers(file.get())) ec = win32::last_error_code();
  if (!::CloseHandle(file.release()) && !ec) ec = win32::last_error_code();
  return ec;
}

}  // namespace

// Opened as it is and cut short only once it is known to be a file of its
// own, not a link (CREATE_ALWAYS would write through one).
std::error_code write_private_file(const std::filesystem::path& path, std::string_view data,
                                   bool sync) {
  std::error_code ec;
  Handle file(win32::open_own_file(path, GENERIC_WRITE, kShareAll, OPEN_ALWAYS, ec));
  if (!file.valid()) return ec;
  if (!::SetEndOfFile(file.get())) return win32::last_error_code();
  return fill_file(file, data, sync);
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view data,
                                       bool sync) {
  std::error_code ec;
  Handle file(win32::open_own_file(path, GENERIC_WRITE, kShareAll, CREATE_NEW, ec));
  if (!file.valid()) return ec;
  return fill_file(file, data, sync);
}

Result<bool, std::error_code> remove_link(const std::filesystem::path& path) {
  bool is_directory = false;
  if (!win32::is_link(path, &is_directory)) return false;
  // Deleting a reparse point removes the link itself, never its target.
  const std::wstring name = win32::long_form(path);
  const BOOL removed =
      is_directory ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str());
  if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND) return Err(win32::last_error_code());
  return true;
}

std::error_code create_private_file_if_missing(const std::filesystem::path& path) {
  Handle file(open_file(path, GENERIC_WRITE, CREATE_NEW));
  if (file.valid()) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return {};
  // An existing directory refuses a new file with access denied.
  if (err == ERROR_ACCESS_DENIED && entry_exists(path)) return {};
  return win32::error_code_of(err);
}

// replace_file moves with MOVEFILE_WRITE_THROUGH, which returns only once
// the move is on disk; nothing is left to flush.
std::error_code sync_directory_entry(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (!entry_is_directory(dir)) return std::make_error_code(std::errc::no_such_file_or_directory);
  return {};
}

// Windows refuses to replace a file that a reader holds open, whatever the
// reader shares. Readers hold files for one whole read only, so the
// replacement tries again until they have let go, within a short bound.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto give_up = std::chrono::steady_clock::now() + kReplaceBound;
  for (int tries = 1;; ++tries) {
    if (::MoveFileExW(win32::long_form(from).c_str(), win32::long_form(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD err = ::GetLastError();
    if (!held_by_reader(err) || entry_is_directory(to) ||
        std::chrono::steady_clock::now() >= give_up) {
      return win32::error_code_of(err);
    }
    if (tries % kQuickTries == 0) {
      std::this_thread::sleep_for(kReplacePause);
    } else {
      std::this_thread::yield();
    }
  }
}

std::error_code link_file(const std::filesystem::path& existing,
                          const std::filesystem::path& name) {
  if (!::CreateHardLinkW(win32::long_form(name).c_str(), win32::long_form(existing).c_str(),
                         nullptr)) {
    return win32::last_error_code();
  }
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(win32::long_form(path).c_str())) return win32::last_error_code();
  return {};
}

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Handle file(open_file(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.valid()) return Err(win32::last_error_code());
  std::string content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return Err(win32::last_error_code());
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

bool open_files_can_be_removed() {
  // SQLite and most programs open files without FILE_SHARE_DELETE.
  return false;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  Handle file(open_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
  stamp.mtime_ns = unix_nanos(info.ftLastWriteTime);
  return stamp;
}

std::optional<FileStamp> file_size_and_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win32::long_form(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                         data.nFileSizeLow);
  stamp.mtime_ns = unix_nanos(data.ftLastWriteTime);
  return stamp;
}

// LockFileEx locks belong to the handle, so two handles opened by two
// threads of one process exclude each other too.
Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& lock_path) {
  std::error_code ec;
  Handle file(
      win32::open_own_file(lock_path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS, ec));
  if (!file.valid()) return Err(ec);
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return Err(win32::last_error_code());
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

Result<FileLock, std::error_code> FileLock::acquire_within(const std::filesystem::path& lock_path,
                                                           std::chrono::milliseconds limit) {
  // A holder's lock is looked at again this often while the wait lasts.
  constexpr auto kRetryEvery = std::chrono::milliseconds(1);
  std::error_code ec;
  Handle file(
      win32::open_own_file(lock_path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS, ec));
  if (!file.valid()) return Err(ec);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
      return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION) return Err(win32::error_code_of(err));
    if (std::chrono::steady_clock::now() >= give_up) {
      return Err(win32::error_code_of(WAIT_TIMEOUT));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

Result<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileExW(win32::long_form(dir / L"*").c_str(), FindExInfoBasic,
                                         &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A file in the place of the directory says "no such file" too.
    if (entry_exists(dir) && !entry_is_directory(dir)) {
      return Err(win32::error_code_of(ERROR_DIRECTORY));
    }
    if (err == ERROR_FILE_NOT_FOUND && entry_is_directory(dir)) {
      return std::vector<DirectoryEntry>();
    }
    return Err(win32::error_code_of(err));
  }
  std::vector<DirectoryEntry> entries;
  DWORD err = ERROR_SUCCESS;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entries.push_back(DirectoryEntry{std::filesystem::path(std::wstring(name)), is_directory});
  } while (::FindNextFileW(find, &found));
  err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Err(win32::error_code_of(err));
  return entries;
}

// Neither a link in the directory's place nor one among its entries is
// followed: a reparse point is never listed into, nor deleted as a file.
std::error_code remove_regular_files(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path&)>& pick) {
  if (win32::is_link(dir)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  auto entries = list_directory(dir);
  if (!entries) return entries.error();
  for (const DirectoryEntry& entry : *entries) {
    if (entry.is_directory || !pick(entry.name)) continue;
    const std::filesystem::path path = dir / entry.name;
    const DWORD attributes = ::GetFileAttributesW(win32::long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      continue;
    }
    (void)::DeleteFileW(win32::long_form(path).c_str());
  }
  return {};
}

}  // namespace kiv::platform
