// wendrel-scmd: the service manager's daemon. Runs as root; keeps the service store, runs the
// services under their accounts and answers programs on its socket until SIGTERM or SIGINT.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/linux/scm_daemon.hpp"
#include "support/stderr_log.hpp"

namespace {

// Standard input, output and error are open (on /dev/null when they were closed), so that no
// socket or file of the daemon ever takes their numbers.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors();
  CLI::App app{"wendrel-scmd: the service manager (run as root)"};
  wendrel::platform::scm::DaemonOptions options;
  std::string root = options.root.string();
  std::string service_log;
  long long start_timeout_ms = options.start_timeout.count();
  long long control_timeout_ms = options.control_timeout.count();
  long long stop_timeout_ms = options.stop_timeout.count();
  app.add_option("--root", root, "folder of the service store")->capture_default_str();
  app.add_option("--socket", options.socket, "path of the manager's socket")->capture_default_str();
  app.add_option("--service-user", options.service_user,
                 "account of NT AUTHORITY\\LocalService, created when missing; never a shared one "
                 "such as nobody (default: wendrel-service)");
  app.add_option("--service-log", service_log,
                 "file the services' standard output and error are appended to (default: none)");
  app.add_option("--start-timeout-ms", start_timeout_ms,
                 "how long a started service has for its first status report")
      ->check(CLI::Range(1LL, 3600000LL))
      ->capture_default_str();
  app.add_option("--control-timeout-ms", control_timeout_ms,
                 "how long a service has to answer a control")
      ->check(CLI::Range(1LL, 3600000LL))
      ->capture_default_str();
  app.add_option("--stop-timeout-ms", stop_timeout_ms,
                 "how long stopping services have to end before they are killed")
      ->check(CLI::Range(1LL, 3600000LL))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  options.root = root;
  options.service_log = service_log;
  options.start_timeout = std::chrono::milliseconds(start_timeout_ms);
  options.control_timeout = std::chrono::milliseconds(control_timeout_ms);
  options.stop_timeout = std::chrono::milliseconds(stop_timeout_ms);

  wendrel::log::log_to_stderr(spdlog::level::info);
  return wendrel::platform::scm::run_daemon(options);
}
