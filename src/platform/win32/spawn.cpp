#include "platform/spawn.h"

#include <windows.h>

#include <memory>
#include <string>

#include "platform/win32/launch_plan.h"

namespace kiv::platform {
namespace {

constexpr const char* kSizeProbeFailed = "InitializeProcThreadAttributeList size probe failed";
constexpr const char* kInitFailed = "InitializeProcThreadAttributeList init failed";
constexpr const char* kUpdateFailed = "UpdateProcThreadAttribute failed";

// A process-thread attribute list with room for one attribute, deleted on
// every path once initialised.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  Result<void, std::string> init() {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return Err(std::string(kSizeProbeFailed));
    buffer_ = std::make_unique<unsigned char[]>(size);  // zero-filled
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      return Err(std::string(kInitFailed));
    }
    initialised_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
  }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  bool initialised_ = false;
};

std::array<HANDLE, 3> standard_handles() {
  return {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
          ::GetStdHandle(STD_ERROR_HANDLE)};
}

// Waits for the child without a limit and reads its code (0 when the query
// fails); the handles are closed before this returns.
int wait_for_exit_code(PROCESS_INFORMATION& process) {
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) code = 0;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return win32::exit_code_value(code);
}

// Only the usable standard handles are handed on (the handle-list
// attribute); they are marked inheritable, and the marks stay on them. The
// child leaves this process's job where the job allows it. The attribute
// list is gone when this returns, whatever the outcome.
Result<PROCESS_INFORMATION, std::string> start_child(win32::LaunchPlan& plan) {
  for (HANDLE handle : plan.inherited) {
    (void)::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  AttributeList attributes;
  if (auto ready = attributes.init(); !ready) return Err(ready.error());
  if (plan.use_handle_list &&
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   plan.inherited.data(), plan.inherited.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return Err(std::string(kUpdateFailed));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = plan.startup_size;
  startup.StartupInfo.dwFlags = plan.startup_flags;
  startup.StartupInfo.hStdInput = plan.std_handles[0];
  startup.StartupInfo.hStdOutput = plan.std_handles[1];
  startup.StartupInfo.hStdError = plan.std_handles[2];
  if (plan.use_handle_list) startup.lpAttributeList = attributes.get();

  void* environment = plan.environment ? plan.environment->data() : nullptr;
  PROCESS_INFORMATION process{};
  const auto create = [&](DWORD flags) {
    std::wstring line = plan.command_line;  // CreateProcessW may write into it
    return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, environment,
                            nullptr, &startup.StartupInfo, &process);
  };
  BOOL created = create(plan.creation_flags);
  DWORD err = created ? ERROR_SUCCESS : ::GetLastError();
  if (!created && err == ERROR_ACCESS_DENIED) {
    created = create(win32::retry_flags(plan.creation_flags));
    err = created ? ERROR_SUCCESS : ::GetLastError();
  }
  if (!created) return Err("CreateProcessW failed (err=" + std::to_string(err) + ")");
  return process;
}

}  // namespace

Result<int, std::string> spawn_and_wait(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::vector<EnvVar>>& env) {
  win32::LaunchPlan plan = win32::plan_launch(standard_handles(), exe, args, env);
  auto process = start_child(plan);
  if (!process) return Err(process.error());
  return wait_for_exit_code(*process);
}

Result<int, std::string> run_in_place(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args) {
  return spawn_and_wait(exe, args, std::nullopt);
}

}  // namespace kiv::platform
