// The program itself under wine: one window program per user, the open marker of a second
// start handed to the first, and, since no WebView2 Runtime runs under wine, the message box the
// first shows when its window cannot get a web view, read back through the Win32 API.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tray/page/boot.hpp"
#include "tray/win32/wide_text.hpp"

namespace wendrel::tray::win32 {
namespace {

constexpr auto kBound = std::chrono::seconds(90);

// The program's path as wine sees it.
std::wstring program_path() {
  std::wstring path = L"Z:" + widen(WENDREL_PROGRAM);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

template <class F>
bool wait_for(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(50);
  }
  return true;
}

struct Process {
  PROCESS_INFORMATION info{};
  ~Process() {
    if (info.hProcess != nullptr) {
      TerminateProcess(info.hProcess, 9);
      WaitForSingleObject(info.hProcess, 10000);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  // The exit code once it ended within the bound; none otherwise.
  std::optional<DWORD> exit_code() const {
    if (WaitForSingleObject(info.hProcess, 90000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

std::unique_ptr<Process> start(const std::wstring& arguments) {
  auto process = std::make_unique<Process>();
  std::wstring line = L"\"" + program_path() + L"\"" + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process->info)) {
    ADD_FAILURE() << "cannot start " << narrow(line) << ": " << GetLastError();
    process->info = {};
  }
  return process;
}

bool lock_held(const std::filesystem::path& lock) {
  HANDLE file = CreateFileW(lock.wstring().c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped{};
  const bool free = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                               MAXDWORD, MAXDWORD, &overlapped) != FALSE;
  CloseHandle(file);  // releases a lock this test took
  return !free;
}

struct BoxSearch {
  DWORD process = 0;
  HWND box = nullptr;
};

BOOL CALLBACK find_box(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<BoxSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (owner == search->process && std::wstring(name) == L"#32770" &&
      std::wstring(title) == L"Wendrel") {
    search->box = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
  wchar_t text[2048] = {};
  GetWindowTextW(child, text, 2048);
  auto* all = reinterpret_cast<std::wstring*>(data);
  all->append(text).append(L"\n--\n");
  return TRUE;
}

TEST(WindowProgram, RunsOncePerUserAndShowsTheRuntimeMessageWhenItsWindowOpens) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const std::filesystem::path run =
      std::filesystem::path(temp) / ("wendrel-e2e-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(run);
  std::filesystem::create_directories(run / "state");
  SetEnvironmentVariableW(L"XDG_RUNTIME_DIR", run.wstring().c_str());
  SetEnvironmentVariableW(L"WENDREL_STATE_DIR", (run / "state").wstring().c_str());
  SetEnvironmentVariableW(L"USERNAME", L"e2e");
  SetEnvironmentVariableW(L"WENDREL_NOTIFY", L"0");
  const auto lock = run / "wendrel-tray-e2e.lock";
  const auto marker = run / "wendrel-tray-e2e.open";
  ASSERT_TRUE(std::filesystem::exists(program_path())) << narrow(program_path());

  auto first = start(L"");
  ASSERT_TRUE(wait_for([&] { return lock_held(lock); })) << "the first instance took no lock";

  // A second start without --open hands nothing over.
  EXPECT_EQ(start(L"")->exit_code(), std::optional<DWORD>(0));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // With --open it leaves the marker, which the first instance takes within a poller tick.
  EXPECT_EQ(start(L" --open")->exit_code(), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(marker); }));

  // The first opens its window, finds no WebView2 Runtime and says so in a box of its own.
  BoxSearch search{first->info.dwProcessId, nullptr};
  ASSERT_TRUE(wait_for([&] {
    search.box = nullptr;
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    return search.box != nullptr;
  })) << "no message box";
  std::wstring texts;
  EnumChildWindows(search.box, collect_text, reinterpret_cast<LPARAM>(&texts));
  const std::string shown = narrow(texts);
  const std::string head =
      "The Wendrel window needs the Microsoft Edge WebView2 Runtime, which could not be started:";
  const std::string tail = "\n\nInstall it from " + std::string(page::kWebView2RuntimeDownload) +
                           " and open Wendrel again. The service keeps running either way.";
  EXPECT_NE(shown.find(head), std::string::npos) << shown;
  EXPECT_NE(shown.find(tail), std::string::npos) << shown;
  // (Whether it is kept topmost wine does not say: its boxes carry no WS_EX_TOPMOST.)

  // Dismissed, the program runs on with its tray.
  PostMessageW(search.box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(wait_for([&] { return !IsWindow(search.box); }));
  EXPECT_EQ(WaitForSingleObject(first->info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(lock_held(lock));
  first.reset();
  std::error_code error;
  std::filesystem::remove_all(run, error);
}

}  // namespace
}  // namespace wendrel::tray::win32
