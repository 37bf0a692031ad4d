/*
 * Runs the service manager daemon in one thread. set_up routes signals to a signalfd, ensures the
 * service account, opens the services' log, loads stored records, opens the listening socket and
 * auto-starts services; loop then polls the signal descriptor, the socket, each client and each
 * running service's channel. Clients send one JSON request per line: serve answers at once, or the
 * client waits until answer queues its reply. Each round rebuilds the poll set, handles ready
 * descriptors, then runs timers, held requests and deletions and drops closed clients. Shutdown
 * waits for services until a deadline, kills what remains, then waits once more.
 */
#include "platform/linux/scm_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/scm_daemon_state.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "support/log.hpp"

namespace wendrel::platform::scm {
namespace scmd {

// One named logger, made on first use and shared by every call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = log::logger("wendrel_scm::scmd");
  return lg;
}

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// A reply holding only a result code.
Json code_answer(std::uint32_t code) {
  return Json{{"code", code}};
}

Json status_answer(const ServiceStatus& status) {
  return Json{{"code", kNoError}, {"status", status_to_json(status)}};
}

// Status of a service that is not running, with the given exit code; other fields keep their
// defaults.
ServiceStatus stopped_status(std::uint32_t exit_code) {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = kServiceStopped;
  status.win32_exit_code = exit_code;
  return status;
}

// Access rules from the record's stored descriptor, or from the default descriptor when the record
// has none or it does not parse.
std::vector<AccessEntry> access_of(const ServiceRecord& record) {
  if (record.security) {
    if (auto entries = parse_descriptor(*record.security)) return std::move(*entries);
  }
  return *parse_descriptor(kDefaultServiceDescriptor);
}

Daemon::~Daemon() {
  // Only descriptors that were opened are closed; a negative value means none.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
}

// Exit status 1 for a failed setup or a failed poll, 0 after a normal shutdown.
int Daemon::run() {
  if (!set_up()) return 1;
  return loop() ? 0 : 1;
}

bool Daemon::set_up() {
  // Signals arrive through a descriptor; the services get an empty mask back.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals must be blocked for the signalfd to receive them; otherwise they would take their
  // default action.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    log::error(logger(), "cannot block signals", {{"error", errno_text(errno)}});
    return false;
  }
  signal_fd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    log::error(logger(), "cannot receive signals", {{"error", errno_text(errno)}});
    return false;
  }

  // Services run under an account of their own, made here on a machine that has none yet.
  const std::string user =
      options_.service_user.empty() ? std::string(kDefaultServiceAccount) : options_.service_user;
  // Checked before service_account, which may create the account, so the log can say whether it
  // was created.
  const bool existed = find_account(user).ok();
  auto account = service_account(user);
  if (!account) {
    log::error(logger(), "cannot have the service account; no service can run",
               {{"account", user}, {"error", account.error()}});
    return false;
  }
  if (!existed) log::info(logger(), "created the service account", {{"account", user}});
  service_account_ = std::move(account).value();
  // A built-in root account, replaced by the real entry when root can be looked up.
  root_account_.name = "root";
  root_account_.uid = 0;
  root_account_.gid = 0;
  root_account_.home = "/root";
  root_account_.groups = {0};
  if (auto root = find_account("root")) root_account_ = std::move(root).value();

  if (!options_.service_log.empty()) {
    // O_APPEND makes each write land at the end; O_NOFOLLOW refuses a symlink at the path.
    output_fd_ = ::open(options_.service_log.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (output_fd_ < 0) {
      log::error(logger(), "cannot open the services' log",
                 {{"path", options_.service_log}, {"error", errno_text(errno)}});
      return false;
    }
  }

  if (auto prepared = store_.prepare(); !prepared) {
    log::error(logger(), "cannot use the service store", {{"error", prepared.error()}});
    return false;
  }
  std::vector<std::string> warnings;
  // Warnings are logged even when the load as a whole fails.
  auto records = store_.load(warnings);
  for (const auto& warning : warnings)
    log::warn(logger(), "service record skipped", {{"reason", warning}});
  if (!records) {
    log::error(logger(), "cannot read the service store", {{"error", records.error()}});
    return false;
  }
  std::vector<std::string> deleted;
  for (auto& record : *records) {
    const std::string key = fold_name(record.name);
    // The deletion waits until every record is in services_.
    if (record.delete_pending) {
      // Removed while it ran; it does not run now, so it goes.
      deleted.push_back(key);
    }
    Service service;
    service.access = access_of(record);
    service.record = std::move(record);
    // Each service gets its own generation number, counted up from next_generation_.
    service.generation = next_generation_++;
    service.status = stopped_status(kNoError);
    services_.emplace(key, std::move(service));
  }
  for (const auto& key : deleted)
    delete_service(key);
  finish_deletions();

  if (!open_socket()) return false;
  log::info(logger(), "service manager started",
            {{"root", options_.root},
             {"socket", options_.socket},
             {"service_account", service_account_.name}});

  // Auto-start happens only after the socket is open; a failed start is logged and does not stop
  // setup.
  for (auto& [key, service] : services_) {
    if (service.record.config.start_type != kServiceAutoStart || service.record.delete_pending) {
      continue;
    }
    if (const auto code = start(service, {}, 0); code != kNoError) {
      log::warn(logger(), "auto-start failed",
                {{"service", service.record.name}, {"error", SystemError{code}.display()}});
    }
  }
  return true;
}

bool Daemon::open_socket() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the path and its terminating zero, so the size must be below its
  // length.
  if (options_.socket.empty() || options_.socket.size() >= sizeof address.sun_path) {
    log::error(logger(), "the socket path is empty or too long", {{"path", options_.socket}});
    return false;
  }
  std::memcpy(address.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
  const auto length = static_cast<socklen_t>(sizeof address);

  struct stat st {};
  if (::lstat(options_.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log::error(logger(), "something other than a socket is at the socket path",
                 {{"path", options_.socket}});
      return false;
    }
    // A socket that answers belongs to a running manager; one that does not is left over.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means a manager listens there, and setup fails rather than take the
    // path over.
    const bool answered =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) {
      log::error(logger(), "another service manager runs on the socket",
                 {{"path", options_.socket}});
      return false;
    }
    ::unlink(options_.socket.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    log::error(logger(), "cannot make the socket", {{"error", errno_text(errno)}});
    return false;
  }
  // Everyone may connect: the socket is made with mode 0666 (never changed afterwards by path).
  const mode_t previous_mask = ::umask(0111);
  const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved across the umask calls so the bind error is the one logged.
  const int bind_error = errno;
  ::umask(previous_mask);
  errno = bind_error;
  // listen is skipped when bind failed, so errno still holds the bind error.
  if (bound != 0 || ::listen(listen_fd_, 64) != 0) {
    log::error(logger(), "cannot listen on the socket",
               {{"path", options_.socket}, {"error", errno_text(errno)}});
    return false;
  }
  return true;
}

bool Daemon::loop() {
  enum class Kind { Signal, Listen, Client, Channel };
  struct Source {
    Kind kind;
    std::uint64_t client = 0;
    std::string service;
  };
  std::vector<pollfd> fds;
  std::vector<Source> sources;
  for (;;) {
    // During shutdown the loop ends once no service runs and no orphan remains.
    if (shutting_down_) {
      const bool running = std::any_of(services_.begin(), services_.end(), [](const auto& entry) {
        return entry.second.run.has_value();
      });
      if (!running && orphans_.empty()) break;
      // The first time the deadline passes, every running service and orphan is killed and the
      // deadline moves kLastWait ahead; the next time it passes, the loop ends.
      if (Clock::now() >= shutdown_deadline_) {
        if (killed_all_) break;  // what still lives after SIGKILL is left behind
        for (auto& [key, service] : services_) {
          if (service.run) kill_process(service.run->pid);
        }
        for (const auto& [pid, when] : orphans_)
          kill_process(pid);
        killed_all_ = true;
        shutdown_deadline_ = Clock::now() + kLastWait;
      }
    }

    // The poll set is rebuilt every round; sources[i] tells what fds[i] belongs to.
    fds.clear();
    sources.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    sources.push_back({Kind::Signal, 0, {}});
    if (listen_fd_ >= 0) {
      fds.push_back({listen_fd_, POLLIN, 0});
      sources.push_back({Kind::Listen, 0, {}});
    }
    for (auto& [id, client] : clients_) {
      short events = 0;
      // Reading pauses while a request is held, a reply is pending or output is unsent, so further
      // input stays in the socket meanwhile.
      if (!client.waiting && !client.held_line && !client.socket.has_output() && !client.closed) {
        events |= POLLIN;
      }
      if (client.socket.has_output()) events |= POLLOUT;
      fds.push_back({client.socket.fd(), events, 0});
      sources.push_back({Kind::Client, id, {}});
    }
    for (auto& [key, service] : services_) {
      if (!service.run || !service.run->channel.is_open()) continue;
      short events = POLLIN;
      if (service.run->channel.has_output()) events |= POLLOUT;
      fds.push_back({service.run->channel.fd(), events, 0});
      sources.push_back({Kind::Channel, 0, key});
    }

    // -1 makes poll wait without limit when nothing is due.
    int timeout = -1;
    std::optional<TimePoint> deadline = next_deadline();
    if (shutting_down_ && (!deadline || shutdown_deadline_ < *deadline)) {
      deadline = shutdown_deadline_;
    }
    // A request read along with an earlier one is served without waiting for more input.
    const bool servable = std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) {
      const Client& client = entry.second;
      return client.held_line && !client.waiting && !client.socket.has_output();
    });
    if (servable) {
      timeout = 0;
    } else if (deadline) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The wait is rounded up by 1 ms and kept between 0 and 60000 ms; e.g. a deadline 2.4 ms
      // away truncates to 2, plus 1 gives 3 ms, so poll does not wake just before it.
      timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll handles no descriptors and goes on to the timers and the rest of the
    // round.
    if (ready < 0 && errno != EINTR) {
      log::error(logger(), "poll failed", {{"error", errno_text(errno)}});
      return false;
    }

    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const Source& source = sources[i];
      switch (source.kind) {
        case Kind::Signal: {
          signalfd_siginfo info{};
          bool stop = false;
          // Every queued signal is drained; reap runs after any of them.
          while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop = true;
          }
          reap();
          if (stop && !shutting_down_) begin_shutdown();
          break;
        }
        case Kind::Listen:
          accept_clients();
          break;
        case Kind::Client: {
          auto it = clients_.find(source.client);
          if (it == clients_.end()) break;
          Client& client = it->second;
          // A failed flush drops the client before its input is read.
          if ((revents & POLLOUT) && !client.socket.flush()) {
            clients_.erase(it);
            break;
          }
          if (revents & (POLLIN | POLLHUP | POLLERR)) read_client(client);
          break;
        }
        case Kind::Channel: {
          auto it = services_.find(source.service);
          // Skipped when the service or its run is gone by the time its entry is reached.
          if (it == services_.end() || !it->second.run) break;
          Service& service = it->second;
          if ((revents & POLLOUT) && !service.run->channel.flush()) {
            channel_closed(service);
            break;
          }
          if (revents & (POLLIN | POLLHUP | POLLERR)) read_channel(service);
          break;
        }
      }
    }
    // After the descriptors come timers, then held requests, then deletions that have become
    // possible.
    fire_timers();
    serve_held_requests();
    finish_deletions();
    // Drop clients that are gone; flush what is queued for the others.
    for (auto it = clients_.begin(); it != clients_.end();) {
      Client& client = it->second;
      if (client.closed || !client.socket.flush()) {
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, service] : services_) {
      if (service.run && service.run->channel.is_open() && !service.run->channel.flush()) {
        channel_closed(service);
      }
    }
  }
  // Whatever still waits is told that the manager has gone.
  clients_.clear();
  log::info(logger(), "service manager stopped");
  return true;
}

void Daemon::accept_clients() {
  for (;;) {
    // The listening socket is nonblocking, so accept4 fails once no connection is left and the
    // loop returns.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A connection is closed at once when kMaxClients is reached, its peer credentials cannot be
    // read, or a non-root user already has kMaxConnectionsPerUser.
    if (clients_.size() >= kMaxClients ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != 0 && connections_of(credentials.uid) >= kMaxConnectionsPerUser)) {
      ::close(fd);
      continue;
    }
    Client client;
    client.id = next_client_++;
    client.socket = LineSocket(fd);
    client.caller.uid = credentials.uid;
    // A root caller is never treated as the service account.
    client.caller.service_account = credentials.uid != 0 && credentials.uid == service_account_.uid;
    clients_.emplace(client.id, std::move(client));
  }
}

std::size_t Daemon::connections_of(std::uint32_t uid) const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(),
                    [uid](const auto& entry) { return entry.second.caller.uid == uid; }));
}

void Daemon::read_client(Client& client) {
  // closed is only marked here; the client stays until the loop's cleanup pass, so a line already
  // read can still be held.
  if (client.socket.fill() == LineSocket::Read::Closed) client.closed = true;
  // Requests are served one at a time: a client waits for each answer before it asks again.
  if (!client.held_line) client.held_line = client.socket.next_line();
}

void Daemon::serve_held_requests() {
  for (auto& [id, client] : clients_) {
    // Buffered lines are served until one leaves the client waiting or queues a reply that still
    // has to be sent.
    while (client.held_line && !client.waiting && !client.socket.has_output()) {
      const std::string line = std::move(*client.held_line);
      client.held_line = client.socket.next_line();
      serve_line(client, line);
    }
  }
}

void Daemon::serve_line(Client& client, const std::string& line) {
  auto request = parse_object(line);
  // A line that is not a JSON object gets an invalid-parameter answer.
  if (!request) {
    client.socket.queue(code_answer(kErrorInvalidParameter));
    return;
  }
  // serve gives a reply to send now, or none when the answer comes later through answer.
  if (auto reply = serve(client, *request)) {
    // A reply that queue refuses is replaced by an invalid-parameter code.
    if (!client.socket.queue(*reply)) client.socket.queue(code_answer(kErrorInvalidParameter));
  } else {
    client.waiting = true;
  }
}

void Daemon::answer(std::uint64_t client_id, const Json& value) {
  // Id 0 is ignored, as is a client that has since gone.
  if (client_id == 0) return;
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return;
  it->second.waiting = false;
  if (!it->second.socket.queue(value)) it->second.socket.queue(code_answer(kErrorInvalidParameter));
}

}  // namespace scmd

int run_daemon(const DaemonOptions& options) {
  scmd::Daemon instance(options);
  return instance.run();
}

}  // namespace wendrel::platform::scm
