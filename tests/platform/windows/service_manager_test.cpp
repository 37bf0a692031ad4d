// The Windows service manager through the platform layer: registration read back, a service
// started, controlled and stopped, and the errors the program relies on.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service_manager.hpp"

namespace wendrel::platform {
namespace {

namespace fs = std::filesystem;

// The service's descriptor as `install` writes it.
constexpr std::string_view kInstallSecurity =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

// The folder of this test executable, where the test service executable is looked for.
// GetModuleFileNameW returns the number of characters copied, so only that many are kept.
fs::path own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

// Polls `done` until it holds or a bound generous for a loaded machine passes.
bool eventually(const std::function<bool()>& done) {
  // The bound is 60 seconds, checked every 50 ms. A timeout returns false rather than failing, so
  // the caller's assertion names what was awaited.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Wine's service manager keeps no descriptor and no failure actions to read back.
bool under_wine() {
  // Wine is recognised by the wine_get_version export of ntdll, which Windows does not have.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The descriptor that `text` converts to, written back as text.
std::string canonical_sddl(std::string_view text) {
  // Parses the text and writes back only the access list, so an owner or group in the text drops
  // out. The fixed texts returned on failure never equal a descriptor text.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide(text.begin(), text.end());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return "not a descriptor";
  }
  wchar_t* back = nullptr;
  std::string result = "not written back";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &back, nullptr)) {
    result = std::string(back, back + wcslen(back));
    LocalFree(back);
  }
  LocalFree(descriptor);
  return result;
}

std::string read_text(const fs::path& path) {
  // A marker the service has not written yet reads as an empty string, so the polls on it keep
  // waiting.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test registers a service named after this process's id, so parallel runs on one machine
// never share a name or a marker file.
class WindowsServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "WendrelTest" + std::to_string(GetCurrentProcessId());
    marker_ = fs::temp_directory_path() / (name_ + ".marker");
    // A marker left from an earlier run under the same id is removed first, so it cannot satisfy
    // the waits on it.
    fs::remove(marker_);
    auto manager = ServiceManagerHandle::open(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager) << manager.error().display();
    manager_.emplace(std::move(*manager));
  }
  // The service is stopped and removed if it is still registered; both results are ignored,
  // because the test may already have stopped or removed it. Without a manager there is nothing to
  // clean.
  void TearDown() override {
    if (!manager_) return;
    auto service = manager_->open_service(name_, kServiceAllAccess);
    if (service) {
      (void)service->control(kControlStop);
      (void)service->remove();
    }
    fs::remove(marker_);
  }

  ServiceConfig config(std::uint32_t exit_code = 0) const {
    ServiceConfig c;
    c.service_type = kServiceWin32OwnProcess;
    c.start_type = kServiceDemandStart;
    c.error_control = kServiceErrorNormal;
    // The executable and the marker paths are quoted so that spaces survive. For example,
    // config(7) passes --exit-code 7, which the start test reads back as the service's exit code.
    c.binary_path = "\"" + (own_folder() / "windows_test_service.exe").string() + "\" --name " +
                    name_ + " --marker \"" + marker_.string() + "\" --exit-code " +
                    std::to_string(exit_code);
    // The service runs as LocalService, not as the system account.
    c.account = "NT AUTHORITY\\LocalService";
    c.display_name = name_ + " display";
    return c;
  }

  std::uint32_t state(const ServiceHandle& service) const {
    auto status = service.query_status();
    // A failed query gives 0, which is neither of the states the polls wait for, so polling goes
    // on.
    return status ? status->current_state : 0;
  }

  std::string name_;
  fs::path marker_;
  std::optional<ServiceManagerHandle> manager_;
};

TEST_F(WindowsServiceManager, RegistrationReadsBackAsWritten) {
  auto service = manager_->create_service(name_, config(), kServiceAllAccess);
  ASSERT_TRUE(service) << service.error().display();

  ServiceConfig changed = config();
  changed.start_type = kServiceAutoStart;
  ASSERT_TRUE(service->change_config(changed));
  const std::string command = "\"C:\\Program Files\\Wendrel\\Wendrel.exe\" service";
  ASSERT_TRUE(service->set_binary_path(command));
  auto secured = service->set_security(kInstallSecurity);
  ASSERT_TRUE(secured) << secured.error().display();
  ASSERT_TRUE(service->set_description("NAT-traversal tunnels"));
  // The reset period and three restart actions with growing delays; the read-back later compares
  // them whole.
  const FailureActions actions{86400,
                               {{FailureActionType::Restart, 5000},
                                {FailureActionType::Restart, 30000},
                                {FailureActionType::Restart, 60000}}};
  auto acted = service->set_failure_actions(actions);
  ASSERT_TRUE(acted) << acted.error().display();

  // What the system keeps reads back as it was written.
  auto read = service->query_config();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(read->start_type, kServiceAutoStart);
  EXPECT_EQ(read->error_control, kServiceErrorNormal);
  EXPECT_EQ(read->binary_path, command);
  EXPECT_EQ(read->display_name, name_ + " display");
  auto description = service->query_description();
  ASSERT_TRUE(description) << description.error().display();
  EXPECT_EQ(*description, "NAT-traversal tunnels");
  // The descriptor text is the system's own form of itself, so the service's reads back equal.
  EXPECT_EQ(canonical_sddl(kInstallSecurity), kInstallSecurity);
  // Under wine, setting the descriptor and failure actions was accepted but cannot be read back,
  // so only the other fields are checked.
  if (under_wine()) {
    std::cout << "[ NOTE     ] wine keeps no service descriptor and no failure actions to read "
                 "back; both were accepted\n";
  } else {
    auto sddl = service->query_security();
    ASSERT_TRUE(sddl) << sddl.error().display();
    EXPECT_EQ(*sddl, kInstallSecurity);
    auto failure_actions = service->query_failure_actions();
    ASSERT_TRUE(failure_actions) << failure_actions.error().display();
    EXPECT_EQ(*failure_actions, actions);
  }

  // A text that is not a descriptor is refused as one.
  auto bad = service->set_security("D:(A;;XX;;;NOBODY)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kErrorInvalidSecurityDescriptor);

  // The name is taken; once removed it is gone.
  auto again = manager_->create_service(name_, config(), kServiceAllAccess);
  ASSERT_FALSE(again);
  // A second registration under a taken name fails with service-exists.
  EXPECT_EQ(again.error().code, kErrorServiceExists);
  ASSERT_TRUE(service->remove());
  // Replacing the result with an error drops the held service handle before the name is looked up
  // again.
  service = fail(SystemError{});
  auto gone = manager_->open_service(name_, kServiceQueryStatus);
  ASSERT_FALSE(gone);
  // After removal, the name no longer opens.
  EXPECT_EQ(gone.error().code, kErrorServiceDoesNotExist);
}

TEST_F(WindowsServiceManager, FailureActionsApplyToErrorExitsToo) {
  auto service = manager_->create_service(name_, config(), kServiceAllAccess);
  ASSERT_TRUE(service) << service.error().display();
  auto flagged = service->set_failure_actions_on_non_crash(true);
  // A manager that lacks this setting answers ERROR_INVALID_LEVEL; only that code skips the test,
  // and any other failure fails it.
  if (!flagged && flagged.error().code == ERROR_INVALID_LEVEL) {
    GTEST_SKIP() << "this system's service manager lacks the setting (wine)";
  }
  ASSERT_TRUE(flagged) << flagged.error().display();
  auto non_crash = service->query_failure_actions_on_non_crash();
  ASSERT_TRUE(non_crash) << non_crash.error().display();
  EXPECT_TRUE(*non_crash);
}

TEST_F(WindowsServiceManager, StartsControlsAndStopsAService) {
  auto service = manager_->create_service(name_, config(7), kServiceAllAccess);
  ASSERT_TRUE(service) << service.error().display();
  // Stopping a service that is not running fails with not-active, not success.
  auto stopped_stop = service->control(kControlStop);
  ASSERT_FALSE(stopped_stop);
  EXPECT_EQ(stopped_stop.error().code, kErrorServiceNotActive);

  auto started = service->start({"one", "two"});
  ASSERT_TRUE(started) << started.error().display();
  // Starting returns before the service reports running, so the state is polled.
  ASSERT_TRUE(eventually([&] { return state(*service) == kServiceRunning; }));
  auto process = service->query_status_process();
  ASSERT_TRUE(process);
  EXPECT_NE(process->process_id, 0u);
  // The service accepts exactly stop and shutdown. This is why pause is refused below while
  // interrogate succeeds.
  EXPECT_EQ(process->status.controls_accepted, kAcceptStop | kAcceptShutdown);
  // The marker may be written after running is reported, so its line is awaited before the exact
  // comparison: the service's name, then the two start arguments.
  ASSERT_TRUE(eventually([&] { return read_text(marker_).find("start") != std::string::npos; }));
  EXPECT_EQ(read_text(marker_), "start " + name_ + ",one,two\n");

  // Starting a service that is already running fails with already-running.
  auto twice = service->start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, kErrorServiceAlreadyRunning);
  EXPECT_TRUE(service->control(kControlInterrogate));
  EXPECT_FALSE(service->control(kControlPause));
  // The sc query text of a running service contains RUNNING; once stopped, it no longer does.
  auto sc = sc_query_output(name_);
  ASSERT_TRUE(sc) << sc.error().display();
  EXPECT_NE(sc->find("RUNNING"), std::string::npos) << *sc;

  auto stopping = service->control(kControlStop);
  ASSERT_TRUE(stopping) << stopping.error().display();
  ASSERT_TRUE(eventually([&] { return state(*service) == kServiceStopped; }));
  auto status = service->query_status();
  ASSERT_TRUE(status);
  // The exit code 7 from config(7) comes back as the Win32 exit code of the stopped service.
  EXPECT_EQ(status->win32_exit_code, 7u);
  EXPECT_EQ(read_text(marker_), "start " + name_ + ",one,two\nstop 1\n");
  auto sc_stopped = sc_query_output(name_);
  ASSERT_TRUE(sc_stopped) << sc_stopped.error().display();
  EXPECT_EQ(sc_stopped->find("RUNNING"), std::string::npos) << *sc_stopped;
}

TEST(WindowsServiceDispatcher, OutsideTheManagerFails) {
  // A process that the service manager did not start cannot connect the dispatcher, and gets the
  // failed-connect code.
  auto dispatched = run_service_dispatcher("Wendrel", [](std::vector<std::string>) {});
  ASSERT_FALSE(dispatched);
  EXPECT_EQ(dispatched.error().code, kErrorFailedServiceControllerConnect);
}

TEST(WindowsServiceErrors, ShowTheSystemsMessageAndNumber) {
  // The message is the system's own (its wording differs between systems and languages); it
  // comes on one line, followed by the number.
  for (const std::uint32_t code :
       {kErrorAccessDenied, kErrorServiceAlreadyRunning, kErrorServiceDoesNotExist,
        kErrorServiceNotActive, kErrorServiceExists, kErrorServerUnavailable}) {
    // Each message is non-empty, on one line and without a trailing space. The display appends the
    // code as " (os error N)".
    const SystemError error{code};
    const std::string message = error.message();
    EXPECT_FALSE(message.empty()) << code;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
    EXPECT_EQ(error.display(), message + " (os error " + std::to_string(code) + ")");
  }
  // A code without a system message falls back to "Unknown error" and the code in decimal:
  // 0x2000FFFF is 536936447.
  EXPECT_EQ(SystemError{0x2000FFFF}.message(), "Unknown error 536936447");
}

}  // namespace
}  // namespace wendrel::platform
