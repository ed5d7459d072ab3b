#include "platform/process_table.h"

#include <windows.h>
// tlhelp32.h needs the definitions of windows.h first.
#include <tlhelp32.h>

#include <cwchar>

#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

// The entry that Process32FirstW and Process32NextW fill in: its size field
// must say 568 bytes, and the name holds at most 260 UTF-16 units.
static_assert(sizeof(PROCESSENTRY32W) == 568);
static_assert(sizeof(PROCESSENTRY32W::szExeFile) / sizeof(wchar_t) == MAX_PATH);

std::string exe_name(const PROCESSENTRY32W& entry) {
  const std::size_t capacity = sizeof entry.szExeFile / sizeof entry.szExeFile[0];
  std::size_t length = 0;
  while (length < capacity && entry.szExeFile[length] != L'\0') ++length;
  return win32::to_utf8_lossy(std::wstring_view(entry.szExeFile, length));
}

}  // namespace

std::optional<ProcessTable> process_table_snapshot() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  ProcessTable table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    table.insert_or_assign(
        static_cast<std::uint32_t>(entry.th32ProcessID),
        ProcessInfo{static_cast<std::uint32_t>(entry.th32ParentProcessID), exe_name(entry)});
    entry.dwSize = sizeof entry;
  }
  ::CloseHandle(snapshot);
  return table;
}

// A process that exists but refuses this access counts as not alive. One
// that has ended stays open while anyone holds a handle to it, so it counts
// as alive only while its object is not yet signalled.
bool is_process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  // A process that refuses to be opened (one that runs elevated, or as
  // another user) exists; only one that is gone has no such id at all.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace kiv::platform
