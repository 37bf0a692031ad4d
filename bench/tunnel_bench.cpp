// tunnel_bench: the tunnel endpoint on loopback, side by side with plain TCP and an SSH port
// forward. Prints:
// - throughput of one tunnel (client endpoint -> agent endpoint -> TCP sink), of plain TCP to the
//   same sink, and of `ssh -L` to the same sink (a private sshd on a high port with a temporary
//   host key and client key; skipped, with a note, when sshd or ssh is missing);
// - the median time to open a tunnel (open frame sent until the accepting answer is read) on a
//   live connection, and on a new connection (connect included);
// - the agent process's resident memory before and with 1000 open idle tunnels.
//
// The agent runs in a child process (this program started again with --agent-child), so its
// memory is its own and it has its own threads, as a binding's endpoint in the service has.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/pass_mint.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"

namespace {

using namespace wendrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kThroughputBytes = 256 * 1024 * 1024;
constexpr int kThroughputRuns = 3;
constexpr int kOpenSamples = 200;
constexpr int kConnectSamples = 100;
constexpr int kIdleTunnels = 1000;
constexpr int kIdleConnections = 8;  // the transport lets a peer have 256 streams per connection

SigningKeyPair seeded(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
}

// The helper processes started (sshd, ssh, the agent child), ended by `die` as well.
std::vector<pid_t>& helpers() {
  static std::vector<pid_t> pids;
  return pids;
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "tunnel_bench: " << message << "\n";
  for (pid_t pid : helpers())
    kill(pid, SIGTERM);
  std::_Exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A runtime of `threads` threads.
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
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto wrapped = [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
      std::optional<T> out;
      auto op = std::move(task);
      out.emplace(co_await std::move(op));
      co_return out;
    };
    return std::move(*asio::co_spawn(io_, std::move(wrapped), asio::use_future).get());
  }
  void block_on(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// The agent child

int agent_child() {
  raise_fd_limit();
  Runtime runtime(2);
  AgentConfig config{.secret_key = SigningKeyPair::generate(),
                     .portal_keys = {seeded(1).public_key()},
                     .gateway = false,
                     .allow = {},
                     .relay_urls = {},
                     .registry = TunnelRegistry(),
                     .lookup = getaddrinfo_lookup};
  const std::string id = to_hex(config.secret_key.public_key());
  auto started = runtime.block_on(start_agent(std::move(config)));
  if (!started) die(started.error().display());
  auto& running = dynamic_cast<RunningEndpoint&>(**started);
  std::cout << id << " " << running.endpoint()->bound_addresses().front().port() << std::endl;
  // Until the parent closes our standard input.
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  std::string id;
  std::uint16_t port = 0;
};

Child spawn_agent_child() {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(in_pipe[1]);
    close(out_pipe[0]);
    execl("/proc/self/exe", "tunnel_bench", "--agent-child", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  helpers().push_back(pid);
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::string line;
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  close(out_pipe[0]);
  std::istringstream fields(line);
  Child child;
  child.pid = pid;
  child.to_child = in_pipe[1];
  unsigned port = 0;
  fields >> child.id >> port;
  if (child.id.size() != 64 || port == 0) die("the agent child did not start: \"" + line + "\"");
  child.port = static_cast<std::uint16_t>(port);
  return child;
}

void stop_child(const Child& child) {
  close(child.to_child);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// TCP targets (plain blocking sockets on threads of their own)

int listen_loopback(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind failed");
  if (listen(fd, 1024) != 0) die("listen failed");
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads everything until the end, then answers with the byte count (8 bytes) and closes.
class Sink {
 public:
  Sink() : fd_(listen_loopback()) {
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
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
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_of(fd_); }

 private:
  int fd_;
  std::thread thread_;
};

// Accepts connections and keeps them, reading nothing.
class Holder {
 public:
  Holder() : fd_(listen_loopback()) {
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(conn);
      }
    });
  }
  ~Holder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int conn : held_)
      ::close(conn);
  }
  std::uint16_t port() const { return port_of(fd_); }
  std::size_t held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
  }

 private:
  int fd_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<int> held_;
};

// Sends `total` bytes over TCP to 127.0.0.1:`port` and waits for the sink's count. MB/s.
double tcp_throughput(std::uint16_t port, std::size_t total) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect to " + std::to_string(port) + " failed");
  }
  std::vector<char> chunk(64 * 1024, 'x');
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
  return static_cast<double>(total) / seconds / 1e6;
}

// ---------------------------------------------------------------------------------------------
// The client side of tunnels

struct Client {
  SigningKeyPair key = seeded(5);
  SigningKeyPair portal = seeded(1);
  std::string agent_id;
  p2p::EndpointAddr agent;
  std::shared_ptr<p2p::Endpoint> endpoint;
  int counter = 0;

  std::string pass_to(std::uint16_t port) {
    PassClaims claims;
    claims.sub = "bench";
    claims.aud = agent_id;
    claims.node = to_hex(key.public_key());
    claims.tgt = Target{"127.0.0.1", port, "tcp"};
    claims.jti = "bench-" + std::to_string(++counter);
    claims.iat = unix_now() - 1;
    claims.exp = unix_now() + 240;
    return *mint_pass(portal, claims);
  }
};

// Opens a tunnel: stream, open frame, answer.
asio::awaitable<Result<std::shared_ptr<p2p::BiStream>>> open_tunnel(p2p::Connection connection,
                                                                    std::string pass) {
  auto opening = connection.open_bi();
  Result<p2p::BiStream> opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).failure();
  auto stream = std::make_shared<p2p::BiStream>(std::move(*opened));
  auto writing = write_open_frame(stream->send, pass);
  Result<void> written = co_await std::move(writing);
  if (!written) co_return std::move(written).failure();
  auto reading = read_reply_frame(stream->recv);
  Result<OpenReply> reply = co_await std::move(reading);
  if (!reply) co_return std::move(reply).failure();
  if (!reply->ok) co_return fail(Error("refused: " + reply->error.value_or("")));
  co_return stream;
}

// Finishes the stream and reads it to its end (the sink answers with its count and closes).
asio::awaitable<Result<std::uint64_t>> finish_and_count(std::shared_ptr<p2p::BiStream> stream) {
  auto finishing = stream->send.finish();
  Result<void> finished = co_await std::move(finishing);
  if (!finished) co_return std::move(finished).failure();
  std::array<std::uint8_t, 8> count{};
  auto reading = read_exact(stream->recv, std::span<std::uint8_t>(count));
  Result<void> got = co_await std::move(reading);
  if (!got) co_return std::move(got).failure();
  std::uint64_t value = 0;
  std::memcpy(&value, count.data(), sizeof value);
  co_return value;
}

// One tunnel to the sink: `total` bytes, then the count. Seconds from the first byte written
// to the count read.
asio::awaitable<Result<double>> tunnel_transfer(p2p::Connection connection, std::string pass,
                                                std::size_t total) {
  auto opening = open_tunnel(connection, std::move(pass));
  Result<std::shared_ptr<p2p::BiStream>> stream = co_await std::move(opening);
  if (!stream) co_return std::move(stream).failure();
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t size = std::min(chunk.size(), total - sent);
    auto writing = (*stream)->send.write_some(std::span<const std::uint8_t>(chunk.data(), size));
    Result<std::size_t> n = co_await std::move(writing);
    if (!n) co_return std::move(n).failure();
    sent += *n;
  }
  auto counting = finish_and_count(*stream);
  Result<std::uint64_t> count = co_await std::move(counting);
  if (!count) co_return std::move(count).failure();
  if (*count != total) co_return fail(Error("the sink counted " + std::to_string(*count)));
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Opening a tunnel on a live connection: milliseconds from the stream's open to the answer.
asio::awaitable<Result<double>> timed_open(p2p::Connection connection, std::string pass) {
  const auto start = Clock::now();
  auto opening = open_tunnel(connection, std::move(pass));
  Result<std::shared_ptr<p2p::BiStream>> stream = co_await std::move(opening);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!stream) co_return std::move(stream).failure();
  auto counting = finish_and_count(*stream);
  Result<std::uint64_t> count = co_await std::move(counting);
  if (!count) co_return std::move(count).failure();
  co_return ms;
}

// Opening a tunnel on a new connection: the connect is timed too.
asio::awaitable<Result<double>> timed_connect_and_open(std::shared_ptr<p2p::Endpoint> endpoint,
                                                       p2p::EndpointAddr agent, std::string pass) {
  const auto start = Clock::now();
  auto connecting = endpoint->connect(agent, std::string(kTunnelAlpn));
  Result<p2p::Connection> connection = co_await std::move(connecting);
  if (!connection) co_return std::move(connection).failure();
  auto opening = open_tunnel(*connection, std::move(pass));
  Result<std::shared_ptr<p2p::BiStream>> stream = co_await std::move(opening);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!stream) co_return std::move(stream).failure();
  auto counting = finish_and_count(*stream);
  Result<std::uint64_t> count = co_await std::move(counting);
  if (!count) co_return std::move(count).failure();
  connection->close(0, "done");
  co_return ms;
}

// ---------------------------------------------------------------------------------------------
// The SSH forward

std::optional<std::string> find_program(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

pid_t start_process(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  helpers().push_back(pid);
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A private sshd and `ssh -L` to the sink; empty with the reason when it cannot run.
struct SshForward {
  pid_t sshd = -1;
  pid_t ssh = -1;
  std::uint16_t local_port = 0;
  std::string skipped;
  std::filesystem::path dir;

  ~SshForward() {
    stop_process(ssh);
    stop_process(sshd);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<SshForward> start_ssh_forward(std::uint16_t sink_port) {
  auto forward = std::make_unique<SshForward>();
  const auto sshd = find_program({"/usr/sbin/sshd", "/usr/bin/sshd"});
  const auto ssh = find_program({"/usr/bin/ssh"});
  const auto keygen = find_program({"/usr/bin/ssh-keygen"});
  if (!sshd || !ssh || !keygen) {
    forward->skipped = "sshd, ssh or ssh-keygen is not installed (Debian: openssh-server)";
    return forward;
  }
  char templ[] = "/tmp/tunnel_bench_ssh.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    forward->skipped = "cannot make a temporary folder";
    return forward;
  }
  forward->dir = templ;
  const std::string d = forward->dir.string();
  if (!run_quiet(*keygen + " -q -t ed25519 -N '' -f " + d + "/host_key") ||
      !run_quiet(*keygen + " -q -t ed25519 -N '' -f " + d + "/client_key")) {
    forward->skipped = "ssh-keygen failed";
    return forward;
  }
  std::filesystem::copy_file(d + "/client_key.pub", d + "/authorized_keys");
  std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
  const int probe = listen_loopback();
  const std::uint16_t sshd_port = port_of(probe);
  ::close(probe);
  {
    std::ofstream config(d + "/sshd_config");
    config << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << d
           << "/host_key\nAuthorizedKeysFile " << d
           << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
              "AllowTcpForwarding yes\nPidFile none\n";
  }
  forward->sshd = start_process({*sshd, "-D", "-e", "-f", d + "/sshd_config"});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = port_accepts(sshd_port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    forward->skipped = "sshd did not start";
    return forward;
  }
  const int probe2 = listen_loopback();
  forward->local_port = port_of(probe2);
  ::close(probe2);
  const char* user = getenv("USER");
  const std::string login = std::string(user != nullptr ? user : "root") + "@127.0.0.1";
  forward->ssh = start_process(
      {*ssh, "-N", "-p", std::to_string(sshd_port), "-i", d + "/client_key", "-o",
       "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
       "-L", std::to_string(forward->local_port) + ":127.0.0.1:" + std::to_string(sink_port),
       login});
  up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    up = port_accepts(forward->local_port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) forward->skipped = "ssh -L did not come up (login refused?)";
  return forward;
}

// ---------------------------------------------------------------------------------------------

int bench() {
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  Sink sink;
  Child child = spawn_agent_child();
  std::printf("tunnel_bench: agent endpoint in child process %d, UDP port %u\n", child.pid,
              child.port);

  Runtime runtime(2);
  Client client;
  client.agent_id = child.id;
  client.agent = p2p::EndpointAddr{
      *decode_hex(child.id), {{asio::ip::make_address("127.0.0.1"), child.port}}, std::nullopt};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  p2p::EndpointOptions options{.identity = client.key};
#pragma GCC diagnostic pop
  options.alpns = {std::string(kTunnelAlpn)};
  auto bound = runtime.block_on(p2p::Endpoint::bind(runtime.executor(), std::move(options)));
  if (!bound) die(bound.error().display());
  client.endpoint = *bound;
  auto connected =
      runtime.block_on(client.endpoint->connect(client.agent, std::string(kTunnelAlpn)));
  if (!connected) die(connected.error().display());
  p2p::Connection connection = *connected;

  // Throughput.
  std::printf("\nthroughput, %zu MiB per run, median of %d runs:\n", kThroughputBytes >> 20,
              kThroughputRuns);
  std::vector<double> plain;
  std::vector<double> tunnel;
  for (int i = 0; i < kThroughputRuns; ++i) {
    plain.push_back(tcp_throughput(sink.port(), kThroughputBytes));
    auto seconds = runtime.block_on(
        tunnel_transfer(connection, client.pass_to(sink.port()), kThroughputBytes));
    if (!seconds) die("tunnel transfer: " + seconds.error().display());
    tunnel.push_back(static_cast<double>(kThroughputBytes) / *seconds / 1e6);
  }
  std::printf("  plain TCP           %9.1f MB/s\n", median(plain));
  std::printf("  tunnel (endpoint)   %9.1f MB/s\n", median(tunnel));
  {
    auto forward = start_ssh_forward(sink.port());
    if (!forward->skipped.empty()) {
      std::printf("  ssh -L              skipped: %s\n", forward->skipped.c_str());
    } else {
      std::vector<double> ssh;
      for (int i = 0; i < kThroughputRuns; ++i)
        ssh.push_back(tcp_throughput(forward->local_port, kThroughputBytes));
      std::printf("  ssh -L (OpenSSH)    %9.1f MB/s  (private sshd started and stopped here)\n",
                  median(ssh));
    }
  }

  // Opening tunnels.
  std::vector<double> live;
  for (int i = 0; i < kOpenSamples; ++i) {
    auto ms = runtime.block_on(timed_open(connection, client.pass_to(sink.port())));
    if (!ms) die("open: " + ms.error().display());
    live.push_back(*ms);
  }
  std::vector<double> fresh;
  for (int i = 0; i < kConnectSamples; ++i) {
    auto ms = runtime.block_on(
        timed_connect_and_open(client.endpoint, client.agent, client.pass_to(sink.port())));
    if (!ms) die("connect and open: " + ms.error().display());
    fresh.push_back(*ms);
  }
  std::printf("\nopening a tunnel (open frame to accepting answer), median:\n");
  std::printf("  on a live connection  %7.3f ms  (%d samples)\n", median(live), kOpenSamples);
  std::printf("  on a new connection   %7.3f ms  (%d samples, handshake included)\n", median(fresh),
              kConnectSamples);

  // Memory with idle tunnels.
  Holder holder;
  std::vector<p2p::Connection> connections;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto more = runtime.block_on(client.endpoint->connect(client.agent, std::string(kTunnelAlpn)));
    if (!more) die(more.error().display());
    connections.push_back(*more);
  }
  const long before = rss_kib(child.pid);
  std::vector<std::shared_ptr<p2p::BiStream>> idle;
  for (int i = 0; i < kIdleTunnels; ++i) {
    auto stream =
        runtime.block_on(open_tunnel(connections[static_cast<std::size_t>(i) % connections.size()],
                                     client.pass_to(holder.port())));
    if (!stream) die("idle tunnel " + std::to_string(i) + ": " + stream.error().display());
    idle.push_back(*stream);
  }
  for (int i = 0; i < 200 && holder.held() < static_cast<std::size_t>(kIdleTunnels); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with = rss_kib(child.pid);
  std::printf("\nagent process memory (RSS):\n");
  std::printf("  with %d connections, no tunnel   %8ld KiB\n", kIdleConnections + 1, before);
  std::printf("  with %d open idle tunnels      %8ld KiB  (+%ld KiB, %.1f KiB a tunnel)\n",
              kIdleTunnels, with, with - before, static_cast<double>(with - before) / kIdleTunnels);

  idle.clear();
  connections.clear();
  runtime.block_on(client.endpoint->close());
  stop_child(child);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--agent-child") return agent_child();
  return bench();
}
