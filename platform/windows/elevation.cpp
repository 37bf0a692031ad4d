// Elevated runs on Windows: the shell's "runas" verb, which shows the elevation prompt; the run
// is hidden and its process handle kept, so its end and exit code can be awaited.
#include "platform/elevation.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <string>

#include "platform/os_error.hpp"

namespace wendrel::platform {
std::filesystem::path elevation_program() {
  return {};  // the shell itself asks
}

void set_elevation_program(std::optional<std::filesystem::path>) {}

ElevatedProcess::~ElevatedProcess() {
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
}

std::uint32_t ElevatedProcess::wait_for_exit() {
  if (process_ == nullptr) return 4294967295u;
  HANDLE process = static_cast<HANDLE>(process_);
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    code = 4294967295u;
  }
  CloseHandle(process);
  process_ = nullptr;
  return code;
}

bool elevation_declined(std::uint32_t) {
  return false;  // a declined prompt is told at the start
}

SpawnOutcome spawn_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  std::string parameters;
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument.find_first_of(" \"\t") != std::string::npos) {
      return SpawnNotStarted{"an argument needs quoting"};
    }
    if (!parameters.empty()) parameters += ' ';
    parameters += argument;
  }
  const std::wstring file = program.wstring();
  // The parameters as UTF-16, through the path type's UTF-8 conversion.
  const std::wstring wide_parameters =
      std::filesystem::path(std::u8string(parameters.begin(), parameters.end())).wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI
  info.fMask = 0x540;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    if (error == ERROR_CANCELLED) return SpawnUserCancelled{};
    return SpawnNotStarted{os_error_text(static_cast<int>(error))};
  }
  if (info.hProcess == nullptr) return SpawnNotStarted{"Windows started no process"};
  return SpawnStarted{ElevatedProcess(info.hProcess, GetProcessId(info.hProcess))};
}

}  // namespace wendrel::platform
