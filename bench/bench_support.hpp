// What the benchmark programs share: dying with a message, a runtime to block on, loopback TCP
// (a counting sink, a sender, free ports), helper processes, and an SSH port forward through a
// private sshd.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendrel::benchmarks {

using Clock = std::chrono::steady_clock;

// The helper processes started (sshd, ssh, children), ended by `die` as well.
inline std::vector<pid_t>& helpers() {
  static std::vector<pid_t> pids;
  return pids;
}

// Says "<program>: <message>", ends the helper processes and exits with 1.
[[noreturn]] inline void die(const std::string& message) {
  std::cerr << program_invocation_short_name << ": " << message << std::endl;
  for (pid_t pid : helpers())
    ::kill(pid, SIGTERM);
  std::_Exit(1);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

inline double mb_per_s(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

inline void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Polls `ready` until it holds, at most `bound`; whether it held.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An io_context run by a few threads; block_on() waits for a task, at most `bound`.
class Runtime {
 public:
  explicit Runtime(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T block_on(asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(120)) {
    // co_spawn wants a default-constructible result, which a Result is not.
    auto wrapped = [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
      std::optional<T> out;
      auto op = std::move(task);
      out.emplace(co_await std::move(op));
      co_return out;
    };
    auto future = asio::co_spawn(io_, std::move(wrapped), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) die("a task did not finish in time");
    return std::move(*future.get());
  }
  void block_on(asio::awaitable<void> task,
                std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) die("a task did not finish in time");
    future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Loopback TCP (blocking sockets on threads of their own)

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline int listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind failed");
  if (::listen(fd, 1024) != 0) die("listen failed");
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port nobody listens on now (a listener's, closed again).
inline std::uint16_t free_port() {
  const int fd = listen_loopback();
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A loopback listener whose thread hands each accepted connection to `on_connection`.
class AcceptLoop {
 public:
  explicit AcceptLoop(std::function<void(int)> on_connection) : fd_(listen_loopback()) {
    thread_ = std::thread([this, on_connection = std::move(on_connection)] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        on_connection(conn);
      }
    });
  }
  ~AcceptLoop() { stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  std::uint16_t port() const { return port_; }

  // Closes the listener and waits for its thread; nothing is handed on after this.
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::uint16_t port_ = port_of(fd_);
  std::thread thread_;
};

// Reads each connection to its end, then answers with the byte count (8 bytes) and closes.
class TcpSink {
 public:
  TcpSink()
      : loop_([](int conn) {
          std::thread([conn] {
            std::vector<char> buffer(256 * 1024);
            std::uint64_t total = 0;
            for (;;) {
              const ssize_t n = ::read(conn, buffer.data(), buffer.size());
              if (n <= 0) break;
              total += static_cast<std::uint64_t>(n);
            }
            ::send(conn, &total, sizeof total, MSG_NOSIGNAL);
            ::close(conn);
          }).detach();
        }) {}
  std::uint16_t port() const { return loop_.port(); }

 private:
  AcceptLoop loop_;
};

// Sends `total` bytes to 127.0.0.1:`port` in writes of `chunk_size` and waits for the sink's
// count. MB/s.
inline double tcp_throughput(std::uint16_t port, std::size_t total, std::size_t chunk_size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect to port " + std::to_string(port) + " failed");
  }
  const std::vector<char> chunk(chunk_size, 'x');
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::uint64_t count = 0;
  std::size_t got = 0;
  while (got < sizeof count) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&count) + got, sizeof count - got);
    if (n <= 0) die("no count from the sink");
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (count != total) die("the sink counted " + std::to_string(count) + " bytes");
  return mb_per_s(total, seconds);
}

// ---------------------------------------------------------------------------------------------
// Helper processes

inline std::optional<std::string> find_program(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Starts `args` (args[0] a path) with standard input on /dev/null, standard output and error
// into the files given, and `env` added to this program's environment.
inline pid_t start_logged(const std::vector<std::string>& args, const std::string& out_path,
                          const std::string& err_path,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull < 0 || out < 0 || err < 0) std::_Exit(126);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  if (pid > 0) helpers().push_back(pid);
  return pid;
}

// Starts `args` (args[0] a path) with its standard streams on /dev/null.
inline pid_t start_process(const std::vector<std::string>& args) {
  return start_logged(args, "/dev/null", "/dev/null");
}

// Waits for a helper process to end and forgets it; its exit status.
inline int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto& pids = helpers();
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
  return status;
}

inline bool run_and_wait(const std::vector<std::string>& args) {
  const pid_t pid = start_process(args);
  if (pid < 0) return false;
  const int status = reap(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid);
}

// This program started again with `args` after its name, its standard input a pipe from here
// (closing it asks the child to end) and the first line it writes read into `first_line`.
struct ChildProcess {
  pid_t pid = -1;
  int to_child = -1;
  std::string first_line;
};

inline ChildProcess start_self(const std::vector<std::string>& args) {
  std::vector<std::string> all = {program_invocation_short_name};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const auto& arg : all)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  helpers().push_back(pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ChildProcess child;
  child.pid = pid;
  child.to_child = in_pipe[1];
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n')
    child.first_line.push_back(c);
  ::close(out_pipe[0]);
  return child;
}

// Closes the child's standard input and waits for it to end.
inline void stop_child(const ChildProcess& child) {
  ::close(child.to_child);
  reap(child.pid);
}

// ---------------------------------------------------------------------------------------------
// The SSH forward

// A private sshd on a high loopback port (temporary host key, a client key made for the run and
// authorised for this user) and `ssh -N -L` forwards through it; all stopped on destruction.
class SshForward {
 public:
  SshForward() {
    sshd_path_ = find_program({"/usr/sbin/sshd", "/usr/bin/sshd"});
    ssh_path_ = find_program({"/usr/bin/ssh", "/usr/local/bin/ssh"});
    const auto keygen = find_program({"/usr/bin/ssh-keygen", "/usr/local/bin/ssh-keygen"});
    if (!sshd_path_ || !ssh_path_ || !keygen) {
      skipped_ = "sshd, ssh or ssh-keygen is missing (Debian: openssh-server, openssh-client)";
      return;
    }
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) {
      skipped_ = "this user has no name";
      return;
    }
    user_ = user->pw_name;
    std::string templ = "/tmp/" + std::string(program_invocation_short_name) + "_ssh.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      skipped_ = "cannot make a temporary folder";
      return;
    }
    dir_ = templ;
    const std::string d = dir_.string();
    const bool keys =
        run_and_wait({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"}) &&
        run_and_wait({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/client_key"});
    if (!keys) {
      skipped_ = "ssh-keygen failed";
      return;
    }
    std::error_code ignored;
    std::filesystem::copy_file(d + "/client_key.pub", d + "/authorized_keys", ignored);
    // sshd's privilege separation folder, which the package makes at boot only.
    std::filesystem::create_directories("/run/sshd", ignored);
    sshd_port_ = free_port();
    {
      std::ofstream config(d + "/sshd_config");
      config << "Port " << sshd_port_ << "\nListenAddress 127.0.0.1\nHostKey " << d
             << "/host_key\nAuthorizedKeysFile " << d
             << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nUseDNS no\n"
                "AllowTcpForwarding yes\nPidFile none\n";
    }
    sshd_ = start_process({*sshd_path_, "-D", "-e", "-f", d + "/sshd_config"});
    if (!eventually([&] { return port_accepts(sshd_port_); }, std::chrono::seconds(5))) {
      skipped_ = "sshd did not start";
    }
  }
  ~SshForward() {
    stop_forward();
    stop_process(sshd_);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  // The running `ssh -N -L` and the sshd that serves it (its sessions are its children).
  pid_t ssh_pid() const { return ssh_; }
  pid_t sshd_pid() const { return sshd_; }
  // Ends the forward started last, if any.
  void stop() { stop_forward(); }

  // Why the forward cannot run; empty when it can.
  const std::string& skipped() const { return skipped_; }

  // Starts `ssh -N -L` to 127.0.0.1:`target_port` with `cipher` (empty: ssh's default) in place
  // of the previous one; the local port it listens on, or none (skipped() says why).
  std::optional<std::uint16_t> forward(std::uint16_t target_port, const std::string& cipher) {
    stop_forward();
    if (!skipped_.empty()) return std::nullopt;
    const std::uint16_t local_port = free_port();
    std::vector<std::string> args = {*ssh_path_, "-N",
                                     "-F",       "/dev/null",
                                     "-p",       std::to_string(sshd_port_),
                                     "-i",       dir_.string() + "/client_key",
                                     "-o",       "IdentitiesOnly=yes",
                                     "-o",       "StrictHostKeyChecking=no",
                                     "-o",       "UserKnownHostsFile=/dev/null",
                                     "-o",       "BatchMode=yes",
                                     "-o",       "ExitOnForwardFailure=yes"};
    if (!cipher.empty()) {
      args.push_back("-c");
      args.push_back(cipher);
    }
    args.push_back("-L");
    args.push_back("127.0.0.1:" + std::to_string(local_port) +
                   ":127.0.0.1:" + std::to_string(target_port));
    args.push_back(user_ + "@127.0.0.1");
    ssh_ = start_process(args);
    if (!eventually([&] { return port_accepts(local_port); }, std::chrono::seconds(5))) {
      skipped_ = "ssh -L did not come up (login refused?)";
      return std::nullopt;
    }
    return local_port;
  }

 private:
  void stop_forward() {
    stop_process(ssh_);
    ssh_ = -1;
  }

  std::optional<std::string> sshd_path_;
  std::optional<std::string> ssh_path_;
  std::string user_;
  std::filesystem::path dir_;
  std::uint16_t sshd_port_ = 0;
  pid_t sshd_ = -1;
  pid_t ssh_ = -1;
  std::string skipped_;
};

}  // namespace wendrel::benchmarks
