// The service's side of the service manager: the dispatcher that runs the service's entry and
// feeds its control handler from the control channel (and from SIGTERM), and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/identity.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "platform/service_manager.hpp"

namespace wendrel::platform {

// The service's end of its control channel. Status reports (from any thread) and the
// dispatcher's answers share it; writes are serialised.
struct ServiceStatusHandle::Channel {
  explicit Channel(int socket) : fd(socket) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  bool send(const Json& message) {
    const auto line = scm::to_line(message);
    if (!line) return false;
    std::lock_guard lock(mutex);
    return fd >= 0 && scm::send_all(fd, *line);
  }
  void close() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::mutex mutex;
  int fd;
  // The controls the service last said it accepts (for SIGTERM).
  std::atomic<std::uint32_t> accepted{0};
};

namespace {

using Channel = ServiceStatusHandle::Channel;

// The dispatcher of this process, while it runs.
struct Dispatcher {
  std::mutex mutex;
  bool taken = false;  // the channel has been taken; it serves one dispatcher run only
  std::shared_ptr<Channel> channel;
  ServiceControlHandler handler;
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

// SIGTERM is written to a pipe that the dispatcher's thread watches.
std::atomic<int> g_sigterm_fd{-1};

void on_sigterm(int) {
  const int saved = errno;
  const int fd = g_sigterm_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// The channel's descriptor from the environment; none when the variable is missing, malformed or
// names no socket.
std::optional<int> channel_from_environment() {
  const std::string variable(scm::kChannelVariable);
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  int fd = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return fd;
}

// Tells the identity functions which account is LOCAL SERVICE.
void take_service_account() {
  const std::string variable(scm::kServiceAccountVariable);
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr) return;
  const std::string_view value(text);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  const auto uid_text = value.substr(0, colon);
  const auto gid_text = value.substr(colon + 1);
  const auto [uid_end, uid_ec] =
      std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  const auto [gid_end, gid_ec] =
      std::from_chars(gid_text.data(), gid_text.data() + gid_text.size(), gid);
  if (uid_ec != std::errc() || gid_ec != std::errc() ||
      uid_end != uid_text.data() + uid_text.size() ||
      gid_end != gid_text.data() + gid_text.size()) {
    return;
  }
  set_service_account(Account{uid, gid});
}

ServiceControlHandler current_handler() {
  std::lock_guard lock(dispatcher().mutex);
  return dispatcher().handler;
}

// Runs the handler for one control; the service's answer, or 1061 when it has no handler yet.
std::uint32_t deliver(std::uint32_t control) {
  const ServiceControlHandler handler = current_handler();
  if (!handler) return kErrorServiceCannotAcceptControl;
  return handler(control);
}

// SIGTERM asks the service to shut down (or to stop, when it does not take shutdown); a service
// that takes neither ends as SIGTERM ends any process.
void sigterm_received(const Channel& channel) {
  const std::uint32_t accepted = channel.accepted.load();
  if (current_handler()) {
    if (accepted & kAcceptShutdown) {
      (void)deliver(kControlShutdown);
      return;
    }
    if (accepted & kAcceptStop) {
      (void)deliver(kControlStop);
      return;
    }
  }
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool ok() const { return read >= 0; }
};

}  // namespace

ScResult<void> run_service_dispatcher(std::string_view name, ServiceMain main) {
  const auto fd = channel_from_environment();
  {
    std::lock_guard lock(dispatcher().mutex);
    if (dispatcher().channel) return fail(SystemError{kErrorServiceAlreadyRunning});
    if (!fd || dispatcher().taken) return fail(SystemError{kErrorFailedServiceControllerConnect});
    dispatcher().taken = true;
  }
  // The service's own child processes do not inherit the channel.
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  auto channel = std::make_shared<Channel>(*fd);
  take_service_account();

  // Connect: the manager answers with the start arguments.
  scm::LineBuffer buffer;
  std::vector<std::string> arguments;
  {
    if (!channel->send(Json{{"op", "connect"}, {"name", name}})) {
      return fail(SystemError{kErrorFailedServiceControllerConnect});
    }
    const auto line = scm::read_line(*fd, buffer);
    const auto message = line ? scm::parse_object(*line) : std::nullopt;
    const auto it = message ? message->find("args") : Json::const_iterator();
    if (!message || scm::member_text(*message, "op") != "start" || it == message->end() ||
        !it->is_array()) {
      return fail(SystemError{kErrorFailedServiceControllerConnect});
    }
    for (const auto& arg : *it) {
      if (arg.is_string()) arguments.push_back(arg.get<std::string>());
    }
  }

  Pipe done;
  Pipe sigterm;
  if (!done.ok() || !sigterm.ok()) return fail(SystemError{kErrorFailedServiceControllerConnect});
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().channel = channel;
    dispatcher().handler = nullptr;
  }
  g_sigterm_fd.store(sigterm.write);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous);

  std::thread service_thread([&main, &arguments, done_fd = done.write] {
    main(std::move(arguments));
    const char byte = 1;
    (void)!::write(done_fd, &byte, 1);
  });

  bool channel_open = true;
  for (;;) {
    pollfd fds[3] = {{done.read, POLLIN, 0}, {sigterm.read, POLLIN, 0}, {*fd, POLLIN, 0}};
    const nfds_t count = channel_open ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // the service's entry has returned
    if (fds[1].revents != 0) {
      char bytes[16];
      while (::read(sigterm.read, bytes, sizeof bytes) > 0) {
      }
      sigterm_received(*channel);
    }
    if (channel_open && fds[2].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::recv(*fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !buffer.append(chunk, static_cast<std::size_t>(n))) {
        channel_open = false;  // the manager is gone: the service runs on until its entry ends
        continue;
      }
      while (auto line = buffer.next_line()) {
        const auto message = scm::parse_object(*line);
        if (!message || scm::member_text(*message, "op") != "control") continue;
        const auto id = scm::member_u64(*message, "id");
        const auto control = scm::member_u32(*message, "control");
        if (!id || !control) continue;
        const std::uint32_t code = deliver(*control);
        channel->send(Json{{"op", "answer"}, {"id", *id}, {"code", code}});
      }
    }
  }
  service_thread.join();

  ::sigaction(SIGTERM, &previous, nullptr);
  g_sigterm_fd.store(-1);
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().channel.reset();
    dispatcher().handler = nullptr;
  }
  channel->close();
  return {};
}

ServiceStatusHandle::ServiceStatusHandle(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

ScResult<void> ServiceStatusHandle::set_status(const ServiceStatus& status) const {
  if (!channel_) return fail(SystemError{kErrorInvalidHandle});
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return fail(SystemError{kErrorInvalidParameter});
  }
  channel_->accepted.store(status.controls_accepted);
  if (!channel_->send(Json{{"op", "status"}, {"status", scm::status_to_json(status)}})) {
    return fail(SystemError{kErrorInvalidHandle});
  }
  return {};
}

ScResult<ServiceStatusHandle> register_service_control_handler(std::string_view /*name*/,
                                                               ServiceControlHandler handler) {
  std::lock_guard lock(dispatcher().mutex);
  if (!dispatcher().channel) return fail(SystemError{kErrorServiceNotInExe});
  dispatcher().handler = std::move(handler);
  return ServiceStatusHandle(dispatcher().channel);
}

}  // namespace wendrel::platform
