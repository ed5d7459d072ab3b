#include "platform/platform_test_support.h"

#include <stdlib.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include "platform/win32/wide.h"

namespace kiv::testing {

const bool kIsPosix = false;
// A multiple of 4 far above the ids Windows hands out, inside the signed
// range so that no check of the range alone refuses it.
const std::uint32_t kNeverRunningPid = 0x7FFFFF00u;
// U+D800 alone, as WTF-8.
const std::string_view kNotValidText = "\xED\xA0\x80";
const std::string_view kPathListSeparator = ";";
const ZoneNames kZones = {"America/Los_Angeles", "America/Phoenix", "UTC", "Europe/Berlin",
                          "Asia/Kolkata"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  // Widening char by char is right for ASCII only; the lone high surrogate at the end makes the
  // name invalid UTF-16.
  return std::wstring(ascii_stem.begin(), ascii_stem.end()) + L'\xD800';
}

std::optional<std::filesystem::path> executable_of(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  std::wstring name(32768, L'\0');
  // Goes in as the capacity in characters and comes back as the length without the terminator,
  // which the resize below relies on.
  DWORD size = static_cast<DWORD>(name.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, name.data(), &size);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  name.resize(size);
  return std::filesystem::path(name);
}

// No value, unlike an empty list, cannot be mistaken for a process without variables.
std::optional<std::vector<std::string>> environment_of(std::uint32_t) { return std::nullopt; }

std::error_code freeze_process(std::uint32_t) {
  return std::make_error_code(std::errc::not_supported);
}
std::error_code thaw_process(std::uint32_t) {
  return std::make_error_code(std::errc::not_supported);
}

bool has_superuser_rights() { return false; }

std::error_code make_symlink(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
  std::error_code ec;
  const DWORD flags =
      (std::filesystem::is_directory(target, ec) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const BOOL made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  // Wine answers success without making anything.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::make_error_code(std::errc::not_supported);
  }
  return {};
}

Result<std::uint32_t, std::error_code> start_unopenable_process(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  SECURITY_DESCRIPTOR descriptor;
  ACL nothing_granted;
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::InitializeAcl(&nothing_granted, sizeof nothing_granted, ACL_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, &nothing_granted, FALSE)) {
    return Err(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& arg : args) line += L" \"" + platform::win32::to_wide(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), &attributes, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return Err(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<std::uint32_t>(process.dwProcessId);
}

std::error_code make_fifo(const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

std::optional<platform::ChildOptions> as_other_local_user(platform::ChildOptions,
                                                          std::string& why_not) {
  why_not = "the tests run as one Windows user and create no other";
  return std::nullopt;
}

std::optional<ResidentMemory> resident_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  // The current-process pseudo handle needs no closing.
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    return std::nullopt;
  }
  return ResidentMemory{counters.WorkingSetSize, counters.PeakWorkingSetSize};
}

void unset_env(const std::string& name) {
  const std::wstring wide_name = platform::win32::to_wide(name);
  ::_wputenv_s(wide_name.c_str(), L"");
  ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

std::optional<std::uint64_t> set_descriptor_limit(std::uint64_t) { return std::nullopt; }

std::optional<double> process_cpu_seconds(std::uint32_t) { return std::nullopt; }

std::error_code let_everyone_write(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &old_dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  wchar_t everyone[] = L"S-1-1-0";
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(everyone, &sid)) {
    LocalFree(descriptor);
    return {static_cast<int>(GetLastError()), std::system_category()};
  }
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL new_dacl = nullptr;
  status = SetEntriesInAclW(1, &access, old_dacl, &new_dacl);
  if (status == ERROR_SUCCESS) {
    status = SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
  }
  LocalFree(new_dacl);
  LocalFree(sid);
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  return {};
}

std::error_code give_to_another_user(const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

// Windows has no per-process descriptor limit to reach.
DescriptorHoard::DescriptorHoard() = default;
DescriptorHoard::~DescriptorHoard() = default;

}  // namespace kiv::testing
