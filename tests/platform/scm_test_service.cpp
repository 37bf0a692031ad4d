// A small service for the service manager's tests. It runs the dispatcher, reports RUNNING and
// appends a line to its marker file at each start and stop:
//   "start uid=U service_uid=S args=A,B pid=P" and "stop REASON exit=N".
// Controls: STOP and SHUTDOWN stop it with the exit code of --exit-code; 129 stops it on its own
// (as after an error) with that exit code; 200 crashes it; INTERROGATE is answered; everything
// else (PAUSE included) is answered with 120.
// Options: --marker FILE, --exit-code N, --accept-pause, --no-report (never reports a status),
// --report-fd N (marks "fd N open" or "fd N closed" after the start line), --flood-and-exit (once
// running, leaves a child that writes to the control channel without end, and ends as soon as the
// channel is full).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/identity.hpp"
#include "platform/service_manager.hpp"

namespace {

using namespace wendrel::platform;

struct Options {
  std::string marker;
  std::uint32_t exit_code = 0;
  bool accept_pause = false;
  bool no_report = false;
  int report_fd = -1;
  bool flood_and_exit = false;
};

Options g_options;
std::mutex g_mutex;
std::condition_variable g_changed;
std::string g_stop_reason;  // empty while running

void mark(const std::string& line) {
  if (g_options.marker.empty()) return;
  const int fd = ::open(g_options.marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void stop_with(const std::string& reason) {
  std::lock_guard lock(g_mutex);
  if (g_stop_reason.empty()) g_stop_reason = reason;
  g_changed.notify_all();
}

// A child of the service that keeps writing lines to the control channel (it shares the channel's
// descriptor) until the manager closes its end; the service's own process ends once the child's
// lines fill the channel.
[[noreturn]] void flood_and_exit() {
  const char* variable = std::getenv("WENDREL_SCM_CHANNEL");
  const int channel = variable != nullptr ? std::atoi(variable) : -1;
  std::string lines;  // made before the fork: the child only writes
  for (int i = 0; i < 16384; ++i)
    lines += "{}\n";
  int flowing[2];
  if (::pipe(flowing) != 0) ::_exit(2);
  if (::fork() == 0) {
    ::alarm(60);  // never outlives a test
    for (int sent = 1; ::send(channel, lines.data(), lines.size(), MSG_NOSIGNAL) > 0; ++sent) {
      if (sent == 8) ::close(flowing[1]);  // more than the channel holds: it is full now
    }
    ::_exit(0);
  }
  ::close(flowing[1]);
  char byte = 0;
  (void)!::read(flowing[0], &byte, 1);
  ::_exit(1);
}

std::uint32_t handler(std::uint32_t control) {
  switch (control) {
    case kControlStop:
      stop_with("stop");
      return kNoError;
    case kControlShutdown:
      stop_with("shutdown");
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    case 129:
      stop_with("fail");
      return kNoError;
    case 200:
      std::abort();
    default:
      return kErrorCallNotImplemented;
  }
}

void service_main(std::vector<std::string> arguments) {
  auto status_handle = register_service_control_handler("ScmTest", handler);
  if (!status_handle) return;
  if (g_options.no_report) {
    for (;;)
      ::pause();
  }
  std::string args;
  for (std::size_t i = 0; i < arguments.size(); ++i)
    args += (i == 0 ? "" : ",") + arguments[i];
  mark("start uid=" + std::to_string(::getuid()) +
       " service_uid=" + std::to_string(service_account().uid) + " args=" + args +
       " pid=" + std::to_string(::getpid()));
  if (g_options.report_fd >= 0) {
    const bool open = ::fcntl(g_options.report_fd, F_GETFD) >= 0;
    mark("fd " + std::to_string(g_options.report_fd) + (open ? " open" : " closed"));
  }

  ServiceStatus status;
  status.current_state = kServiceRunning;
  status.controls_accepted =
      kAcceptStop | kAcceptShutdown | (g_options.accept_pause ? kAcceptPauseContinue : 0);
  (void)status_handle->set_status(status);
  if (g_options.flood_and_exit) flood_and_exit();

  std::string reason;
  {
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [] { return !g_stop_reason.empty(); });
    reason = g_stop_reason;
  }
  mark("stop " + reason + " exit=" + std::to_string(g_options.exit_code));
  status.current_state = kServiceStopped;
  status.controls_accepted = 0;
  status.win32_exit_code = g_options.exit_code;
  (void)status_handle->set_status(status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--marker" && i + 1 < argc) {
      g_options.marker = argv[++i];
    } else if (arg == "--exit-code" && i + 1 < argc) {
      g_options.exit_code = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--accept-pause") {
      g_options.accept_pause = true;
    } else if (arg == "--no-report") {
      g_options.no_report = true;
    } else if (arg == "--report-fd" && i + 1 < argc) {
      g_options.report_fd = std::atoi(argv[++i]);
    } else if (arg == "--flood-and-exit") {
      g_options.flood_and_exit = true;
    } else {
      std::fprintf(stderr, "scm_test_service: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto dispatched = run_service_dispatcher("ScmTest", service_main);
  if (!dispatched) {
    std::fprintf(stderr, "scm_test_service: %s\n", dispatched.error().display().c_str());
    return 3;
  }
  return 0;
}
