#include "platform/command.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/launch_plan.h"
#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {
using Clock = std::chrono::steady_clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

DWORD millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// The job that holds the program and everything it starts: closing the job
// handle, or a time-out, ends them all (the POSIX process group's part).
Result<HANDLE, IoError> make_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Err(win32::io_error_of(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(job);
    return Err(win32::io_error_of(err));
  }
  return job;
}

HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

// The output is read on a thread of its own: anonymous pipes cannot be
// waited for with a time limit.
struct OutputReader {
  HANDLE pipe = nullptr;
  std::string output;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void run() {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      output.append(buffer, n);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }

  bool wait_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return ended_cv.wait_until(lock, deadline, [this] { return ended; });
  }
};

}  // namespace

// A bare name is found through the system's search (CreateProcessW adds
// ".exe" to it); no shell stands between. It starts suspended, is put in
// the job, and only then runs, so nothing it starts escapes the job.
Result<CommandOutput, IoError> run_command(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  auto job_handle = make_job();
  if (!job_handle) return Err(job_handle.error());
  Handle job(*job_handle);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!::CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
    return Err(win32::io_error_of(::GetLastError()));
  }
  (void)::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(open_null(GENERIC_READ));
  Handle null_err(open_null(GENERIC_WRITE));
  if (null_in.get() == INVALID_HANDLE_VALUE || null_err.get() == INVALID_HANDLE_VALUE) {
    return Err(win32::io_error_of(::GetLastError()));
  }

  // Exactly these three handles reach the program.
  HANDLE handed[3] = {null_in.get(), write_end.get(), null_err.get()};
  SIZE_T size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attribute_buffer(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (size == 0 || !::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return Err(win32::io_error_of(::GetLastError()));
  }
  const BOOL listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  handed, sizeof handed, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handed[0];
  startup.StartupInfo.hStdOutput = handed[1];
  startup.StartupInfo.hStdError = handed[2];
  startup.lpAttributeList = attributes;
  // A program given by its absolute path is started as it is: no search of
  // the program's, the current or the system directories comes first.
  const std::wstring program_name = win32::to_wide(program);
  const bool by_path = std::filesystem::path(program_name).is_absolute();
  std::wstring line = win32::quote_argument(program_name);
  for (const std::string& arg : args) line += L" " + win32::quote_argument(win32::to_wide(arg));
  PROCESS_INFORMATION process{};
  const BOOL created =
      listed &&
      ::CreateProcessW(by_path ? program_name.c_str() : nullptr, line.data(), nullptr, nullptr,
                       TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return Err(win32::io_error_of(create_error));
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.hProcess)) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(process.hProcess, 1);
    return Err(win32::io_error_of(err));
  }
  ::ResumeThread(process.hThread);
  write_end.reset();  // the program holds the only writing end now
  null_in.reset();
  null_err.reset();

  OutputReader reader;
  reader.pipe = read_end.get();
  std::thread reading([&reader] { reader.run(); });
  // Done once the output has ended and the program has exited; a program
  // started by it that keeps the output open holds the run to its deadline.
  bool done = reader.wait_until(deadline) &&
              ::WaitForSingleObject(process.hProcess, millis_until(deadline)) == WAIT_OBJECT_0;
  if (!done) {
    ::TerminateJobObject(job.get(), 1);  // ends the writers, so the reader sees the end
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  reading.join();
  if (!done) return Err(IoError{IoErrorKind::timed_out, "program did not finish in time"});
  CommandOutput result;
  DWORD code = 0;
  if (::GetExitCodeProcess(process.hProcess, &code)) {
    result.exit_code = static_cast<int>(code);
  }
  result.output = std::move(reader.output);
  return result;
}

}  // namespace kiv::platform
