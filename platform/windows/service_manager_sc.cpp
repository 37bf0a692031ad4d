// `sc query NAME`: the system's own report of a service's state, read from the system folder's
// `sc.exe`, started without a console window.
#include <windows.h>

#include <string>

#include "platform/service_manager.hpp"
#include "platform/windows/win32.hpp"
#include "support/text.hpp"

namespace wendrel::platform {
namespace {

// Valid UTF-8 is kept, every other byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    std::size_t length = 0;
    if (decode_utf8(bytes, i, code_point, length)) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return text;
}

Error system_error(DWORD code, std::string context) {
  return win32::error_of(code).context(std::move(context));
}

}  // namespace

Result<std::string> sc_query_output(std::string_view name) {
  // The system folder's copy: never one that the current folder or PATH offers.
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return fail(system_error(GetLastError(), "find the system folder"));
  }
  const std::wstring program = std::wstring(folder, length) + L"\\sc.exe";
  std::wstring command = L"\"" + program + L"\" query \"" + win32::wide(name) + L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return fail(system_error(GetLastError(), "make the pipe for sc's output"));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Its input and its error output go nowhere; only its standard output is read.
  HANDLE nothing =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = write_end;
  startup.hStdError = nothing;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD start_error = GetLastError();
  CloseHandle(write_end);
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  if (!started) {
    CloseHandle(read_end);
    return fail(system_error(start_error, "run sc"));
  }
  std::string output;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(read_end, chunk, sizeof(chunk), &got, nullptr) && got > 0)
    output.append(chunk, got);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return lossy_utf8(output);
}

}  // namespace wendrel::platform
