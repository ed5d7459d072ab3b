#include "platform/child_process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/win32/launch_plan.h"
#include "platform/win32/long_path.h"
#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using WideEnv = std::vector<std::pair<std::wstring, std::wstring>>;
using win32::to_wide;

// The code a child killed by `kill` ends with, as a shell reports SIGKILL.
constexpr UINT kKilledExitCode = 128 + 9;
// How often a time-limited read looks whether the pipe holds something.
constexpr auto kReadStep = std::chrono::milliseconds(2);
constexpr DWORD kReadChunk = 64 * 1024;

std::string failure(const char* step, DWORD err) {
  return std::string(step) + " failed (err=" + std::to_string(err) + ")";
}

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Handles that this process owns for the time of the start.
class OwnedHandles {
 public:
  OwnedHandles() = default;
  OwnedHandles(const OwnedHandles&) = delete;
  OwnedHandles& operator=(const OwnedHandles&) = delete;
  ~OwnedHandles() {
    for (HANDLE handle : handles_) ::CloseHandle(handle);
  }
  HANDLE keep(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) handles_.push_back(handle);
    return handle;
  }

 private:
  std::vector<HANDLE> handles_;
};

// An inheritable handle on `path` (the null device when none), or
// INVALID_HANDLE_VALUE.
HANDLE open_inheritable(const std::optional<std::filesystem::path>& path, bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring name = path ? win32::long_form(*path) : std::wstring(L"NUL");
  const DWORD access = for_writing ? GENERIC_WRITE : GENERIC_READ;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD disposition = for_writing && path ? CREATE_ALWAYS : OPEN_EXISTING;
  return ::CreateFileW(name.c_str(), access, share, &inherit, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// One argument as the C runtime's command-line parser reads it back: as it
// is when that needs no quotation marks, else quoted.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
  } else {
    line += win32::quote_argument(arg);
  }
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

WideEnv own_environment() {
  WideEnv env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Names may begin with '=' (the per-drive directories): look past it.
    const std::size_t eq = text.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    env.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

void set_variable(WideEnv& env, std::wstring name, std::wstring value) {
  const auto same = [&](const auto& var) { return same_name(var.first, name); };
  env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
  env.emplace_back(std::move(name), std::move(value));
}

// The UTF-16 block "name=value\0...\0\0", sorted by name as Windows keeps it.
std::wstring environment_block(WideEnv env) {
  std::sort(env.begin(), env.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()),
                                  b.first.c_str(), static_cast<int>(b.first.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name + L"=" + value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A process-thread attribute list that hands on exactly `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST, std::string> make() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return Err(failure("InitializeProcThreadAttributeList", ::GetLastError()));
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Err(failure("UpdateProcThreadAttribute", ::GetLastError()));
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

}  // namespace

Result<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  OwnedHandles owned;
  const HANDLE input = owned.keep(open_inheritable(options.stdin_path, false));
  if (input == INVALID_HANDLE_VALUE) return Err(failure("CreateFileW (input)", ::GetLastError()));
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE pipe_read = INVALID_HANDLE_VALUE;
  if (options.stdout_to_pipe) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&pipe_read, &output, &inherit, 0)) {
      return Err(failure("CreatePipe", ::GetLastError()));
    }
    owned.keep(output);
    if (!::SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(pipe_read);
      return Err(failure("SetHandleInformation", err));
    }
  } else {
    output = owned.keep(open_inheritable(options.stdout_path, true));
    if (output == INVALID_HANDLE_VALUE) {
      return Err(failure("CreateFileW (output)", ::GetLastError()));
    }
  }
  const auto fail = [&](const std::string& text) {
    if (pipe_read != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_read);
    return Err(text);
  };
  const HANDLE error = owned.keep(open_inheritable(options.stderr_path, true));
  if (error == INVALID_HANDLE_VALUE) return fail(failure("CreateFileW (error)", ::GetLastError()));

  HandleList handles({input, output, error});
  auto attributes = handles.make();
  if (!attributes) return fail(attributes.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = *attributes;

  const std::wstring program = options.program.wstring();
  std::wstring line;
  append_argument(line, program);
  for (const std::string& arg : options.args) append_argument(line, to_wide(arg));

  WideEnv env;
  if (options.env) {
    for (const auto& [name, value] : *options.env) env.emplace_back(to_wide(name), to_wide(value));
  } else {
    env = own_environment();
  }
  for (const auto& [name, value] : options.extra_env) {
    set_variable(env, to_wide(name), to_wide(value));
  }
  std::wstring block = environment_block(std::move(env));
  const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();

  PROCESS_INFORMATION info{};
  // Under load, Wine now and then refuses a start with an internal error
  // (1359) that the same start a moment later does not meet; a test's child
  // gets a few more tries before that counts as a failure.
  constexpr int kStartTries = 5;
  for (int tries = 1;; ++tries) {
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                         options.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_INTERNAL_ERROR || tries == kStartTries) {
      return fail(failure("CreateProcessW", err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::CloseHandle(info.hThread);
  ChildProcess child;
  child.pid_ = info.dwProcessId;
  child.process_ = value_of(info.hProcess);
  child.output_ = pipe_read == INVALID_HANDLE_VALUE ? -1 : value_of(pipe_read);
  return child;
}

void ChildProcess::close_all() {
  if (process_ != -1) {
    kill();
    (void)wait_for(std::chrono::hours(1));
    ::CloseHandle(handle_of(process_));
    process_ = -1;
  }
  if (output_ != -1) ::CloseHandle(handle_of(output_));
  output_ = -1;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (exit_code_ || process_ == -1) return exit_code_;
  const auto ms = static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
  const DWORD waited = ::WaitForSingleObject(handle_of(process_), ms);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(handle_of(process_), &code)) {
    exit_code_ = -1;
  } else {
    exit_code_ = static_cast<int>(code);
  }
  // An open handle keeps an ended process visible to others (OpenProcess
  // still succeeds): let it go as soon as the code is known.
  ::CloseHandle(handle_of(process_));
  process_ = -1;
  return exit_code_;
}

void ChildProcess::kill() {
  if (process_ != -1) (void)::TerminateProcess(handle_of(process_), kKilledExitCode);
}

namespace {

// Windows has no signal that stops a process: each of its threads is
// suspended (or resumed) on its own.
void for_each_thread(std::uint32_t pid, DWORD (*action)(HANDLE)) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    (void)action(thread);
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}

DWORD suspend_thread(HANDLE thread) { return ::SuspendThread(thread); }
DWORD resume_thread(HANDLE thread) { return ::ResumeThread(thread); }

}  // namespace

void ChildProcess::suspend() {
  if (process_ != -1 && !exit_code_) for_each_thread(pid_, suspend_thread);
}

void ChildProcess::resume() {
  if (process_ != -1 && !exit_code_) for_each_thread(pid_, resume_thread);
}

// A console control event would reach every process of the console, the
// test runner's too; a child has no other way to be asked.
bool ChildProcess::request_termination() { return false; }

void ChildProcess::close_output() {
  if (output_ != -1) ::CloseHandle(handle_of(output_));
  output_ = -1;
}

Result<PipeRead, std::string> ChildProcess::read_output(std::chrono::milliseconds limit) {
  if (output_ == -1) return Err(std::string("the child has no output pipe"));
  const HANDLE pipe = handle_of(output_);
  const auto deadline = Clock::now() + limit;
  // An anonymous pipe cannot wait with a time limit: look until it holds
  // something, or its writers are gone.
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return PipeRead{{}, true};
      return Err(failure("PeekNamedPipe", err));
    }
    if (available > 0) {
      std::string data(std::min(available, kReadChunk), '\0');
      DWORD got = 0;
      if (!::ReadFile(pipe, data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE) return PipeRead{{}, true};
        return Err(failure("ReadFile", err));
      }
      data.resize(got);
      return PipeRead{std::move(data), false};
    }
    if (Clock::now() >= deadline) return PipeRead{};
    std::this_thread::sleep_for(kReadStep);
  }
}

}  // namespace kiv::platform
