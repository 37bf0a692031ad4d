#include "control/service/install.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "control/service/service_control.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "platform/link_pipe.hpp"
#include "platform/path_text.hpp"
#include "runtime/state_dir.hpp"
#include "support/text.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

constexpr int kStopLooks = 50;
constexpr std::chrono::milliseconds kStopLookGap{200};

Result<void> link_check(const fs::path& program) {
  for (fs::path path = program; !path.empty() && path != path.root_path();
       path = path.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
      return fail(Error::from_code(ec).context("look at " + platform::path_text(path)));
    }
    if (fs::is_symlink(status)) {
      return fail(Error(platform::path_text(path) + " is a link or junction"));
    }
  }
  return {};
}

// Creates the registration, or takes over an existing one and rewrites its configuration.
Result<platform::ServiceHandle> create_or_update(const platform::ServiceManagerHandle& manager,
                                                 const platform::ServiceConfig& registration) {
  auto created = manager.create_service(kServiceName, registration, kInstallAccess);
  if (created) return std::move(created).value();
  // Whatever made the creation fail, an existing service is updated; if there is none, the
  // failure to open it is what the caller sees.
  auto existing = open_service(manager, kInstallAccess);
  if (!existing) return fail(service_error(existing.error()).context("open the existing service"));
  auto changed = existing->change_config(registration);
  if (!changed) return fail(service_error(changed.error()).context("update the service"));
  return std::move(existing).value();
}

Result<void> register_service(const fs::path& program, std::ostream& out) {
  auto manager =
      open_service_manager(platform::kScManagerConnect | platform::kScManagerCreateService);
  if (!manager) return manager.failure();

  auto service = create_or_update(*manager, service_registration(program));
  if (!service) return service.failure();

  auto path_set = service->set_binary_path(service_command_line(program));
  if (!path_set) {
    return fail(service_error(path_set.error()).context("set the service's binary path"));
  }

  auto secured = service->set_security(kServiceSecurity);
  if (!secured) {
    // The manager refuses a descriptor text it cannot read with 1338; anything else is a failure
    // to apply it.
    const char* context = secured.error().code == platform::kErrorInvalidSecurityDescriptor
                              ? "build the service's security descriptor"
                              : "let signed-in users start and stop the service";
    return fail(service_error(secured.error()).context(context));
  }

  auto described = service->set_description(kServiceDescription);
  if (!described) return fail(service_error(described.error()));
  auto actions = service->set_failure_actions(service_failure_actions());
  if (!actions) return fail(service_error(actions.error()));
  auto non_crash = service->set_failure_actions_on_non_crash(true);
  if (!non_crash) return fail(service_error(non_crash.error()));

  out << "Service " << kServiceName
      << " installed (auto-start, LocalService). Enrol, then run `wendrel start`.\n";
  return {};
}

// Leaves nothing that grants the removed service's account anything, since its ids may be given
// out again once the account goes: the state folder's files become root's with no group access
// (the first pass takes the files the service wrote, trusted only while its account is known, for
// root; the second resets every access as for a service that runs as root), and the pipe's folder
// goes.
Result<void> release_service_account() {
  adopt_local_service_account();
  const StateDir state = default_state_dir();
  if (platform::exists(state.path)) {
    if (auto r = secure_state_dir(state); !r) return r;
    platform::set_service_account(std::nullopt);
    if (auto r = secure_state_dir(state); !r) return r;
  }
  platform::set_service_account(std::nullopt);
  return platform::remove_link_pipe_folder(platform::link_pipe_folder());
}

}  // namespace

void adopt_local_service_account() {
  auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
  if (!manager) return;
  auto account = manager->local_service_account();
  if (!account) return;
  platform::set_service_account(*account);
}

Result<fs::path> expected_program_path() {
  auto program_files = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
  if (!program_files) return fail(Error("find the Program Files folder"));
  return *program_files / kProgramFolder / kProgramFile;
}

std::string service_command_line(const fs::path& program) {
  return "\"" + platform::path_text(program) + "\" service";
}

platform::ServiceConfig service_registration(const fs::path& program) {
  platform::ServiceConfig config;
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  config.binary_path = service_command_line(program);
  config.account = std::string(kServiceAccount);
  config.display_name = std::string(kServiceDisplayName);
  return config;
}

platform::FailureActions service_failure_actions() {
  using platform::FailureAction;
  using platform::FailureActionType;
  platform::FailureActions actions;
  actions.reset_period_s = 86400;
  actions.actions = {FailureAction{FailureActionType::Restart, 5000},
                     FailureAction{FailureActionType::Restart, 30000},
                     FailureAction{FailureActionType::Restart, 60000}};
  return actions;
}

Result<void> check_no_link_below(const fs::path& program) {
  auto checked = link_check(program);
  if (!checked) {
    return fail(std::move(checked).error().context("refusing to register a service below a link"));
  }
  return {};
}

Result<void> check_program_location(const fs::path& running, const fs::path& expected) {
  std::error_code running_ec;
  std::error_code expected_ec;
  const fs::path running_final = fs::canonical(running, running_ec);
  const fs::path expected_final = fs::canonical(expected, expected_ec);
  const bool same = !running_ec && !expected_ec && running_final == expected_final &&
                    equal_ignoring_ascii_case(platform::file_name_text(running), kProgramFile);
  if (!same) {
    return fail(Error("Wendrel runs as a service only from " + platform::path_text(expected) +
                      "; run the Wendrel installer (this copy is " + platform::path_text(running) +
                      ")"));
  }
  return {};
}

Result<void> install_service(bool start, std::ostream& out) {
  auto running = platform::current_executable_path();
  if (!running) return fail(std::move(running).error().context("find this executable"));
  return install_service_from(*running, start, out);
}

Result<void> install_service_from(const fs::path& running, bool start, std::ostream& out) {
  auto expected = expected_program_path();
  if (!expected) return expected.failure();

  auto no_link = check_no_link_below(*expected);
  if (!no_link) return no_link.failure();
  auto located = check_program_location(running, *expected);
  if (!located) return located.failure();

  // The folder is made safe before the service that writes into it can exist, for the account
  // the service will run as.
  adopt_local_service_account();
  auto secured = secure_state_dir(default_state_dir());
  if (!secured) return secured.failure();
  // The link pipe's folder belongs to the service's account: nobody else can put a pipe there.
  auto pipe_folder = platform::check_link_pipe_folder(platform::link_pipe_folder());
  if (!pipe_folder) return pipe_folder.failure();

  auto registered = register_service(*expected, out);
  if (!registered) return registered.failure();

  if (start) {
    auto started = start_service();
    if (!started) {
      // A service that runs already cannot be started; that is what the caller wanted.
      auto query = platform::sc_query_output(kServiceName);
      if (!query || query->find("RUNNING") == std::string::npos) return started.failure();
    }
  }
  return {};
}

Result<void> uninstall_service(std::ostream& out) {
  return uninstall_service(out,
                           [](std::chrono::milliseconds gap) { std::this_thread::sleep_for(gap); });
}

Result<void> uninstall_service(std::ostream& out, const Pause& pause) {
  auto manager = open_service_manager(platform::kScManagerConnect);
  if (!manager) return manager.failure();
  auto service = open_service(
      *manager, platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus);
  if (!service) return fail(service_error(service.error()));

  auto status = service->query_status();
  if (!status) return fail(service_error(status.error()));
  if (status->current_state != platform::kServiceStopped) {
    (void)service->control(platform::kControlStop);
    for (int look = 0; look < kStopLooks; ++look) {
      status = service->query_status();
      if (!status) return fail(service_error(status.error()));
      if (status->current_state == platform::kServiceStopped) break;
      if (look + 1 < kStopLooks) pause(kStopLookGap);
    }
    // A service that has not stopped by now is still marked for deletion; it goes when it stops.
  }

  auto removed = service->remove();
  if (!removed) return fail(service_error(removed.error()));
  auto released = release_service_account();
  if (!released) {
    return fail(std::move(released).error().context(
        "the service was removed, but what its account was given could not be taken back"));
  }
  out << "Service removed. The state directory was left in place.\n";
  return {};
}

Result<void> start_service_command() {
  return start_service();
}

Result<void> stop_service() {
  auto manager = open_service_manager(platform::kScManagerConnect);
  if (!manager) return manager.failure();
  auto service = open_service(*manager, platform::kServiceStop | platform::kServiceQueryStatus);
  if (!service) return fail(service_error(service.error()));
  auto stopped = service->control(platform::kControlStop);
  if (!stopped && stopped.error().code != platform::kErrorServiceNotActive) {
    // Only the error's own text: the system's message is not part of it.
    const Error error = service_error(stopped.error());
    return fail(Error("stop the service: " + error.message(), error.kind()));
  }
  return {};
}

}  // namespace wendrel
