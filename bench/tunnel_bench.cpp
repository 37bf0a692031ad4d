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

#include "bench_support.hpp"
#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/pass_mint.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"

namespace {

using namespace wendrel;
using namespace wendrel::benchmarks;

constexpr std::size_t kThroughputBytes = 256 * 1024 * 1024;
constexpr int kThroughputRuns = 3;
constexpr int kOpenSamples = 200;
constexpr int kConnectSamples = 100;
constexpr int kIdleTunnels = 1000;
constexpr std::size_t kChunk = 64 * 1024;  // the size of each write
constexpr int kIdleConnections = 8;  // the transport lets a peer have 256 streams per connection

SigningKeyPair seeded(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
}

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

// Starts the agent child and reads its id and port.
struct Child {
  ChildProcess process;
  std::string id;
  std::uint16_t port = 0;
};

Child spawn_agent_child() {
  Child child;
  child.process = start_self({"--agent-child"});
  std::istringstream fields(child.process.first_line);
  unsigned port = 0;
  fields >> child.id >> port;
  if (child.id.size() != 64 || port == 0) {
    die("the agent child did not start: \"" + child.process.first_line + "\"");
  }
  child.port = static_cast<std::uint16_t>(port);
  return child;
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

// Accepts connections and keeps them, reading nothing.
class Holder {
 public:
  Holder()
      : loop_([this](int conn) {
          std::lock_guard<std::mutex> hold(lock_);
          held_.push_back(conn);
        }) {}
  ~Holder() {
    loop_.stop();
    for (int conn : held_)
      ::close(conn);
  }
  std::uint16_t port() const { return loop_.port(); }
  std::size_t held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<int> held_;
  AcceptLoop loop_;
};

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
  const std::vector<std::uint8_t> chunk(kChunk, 'x');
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

// Opens a tunnel and ends it again: milliseconds from `start` to the accepting answer.
asio::awaitable<Result<double>> open_timed_from(Clock::time_point start, p2p::Connection connection,
                                                std::string pass) {
  auto opening = open_tunnel(connection, std::move(pass));
  Result<std::shared_ptr<p2p::BiStream>> stream = co_await std::move(opening);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!stream) co_return std::move(stream).failure();
  auto counting = finish_and_count(*stream);
  Result<std::uint64_t> count = co_await std::move(counting);
  if (!count) co_return std::move(count).failure();
  co_return ms;
}

// Opening a tunnel on a live connection: milliseconds from the stream's open to the answer.
asio::awaitable<Result<double>> timed_open(p2p::Connection connection, std::string pass) {
  auto opening = open_timed_from(Clock::now(), std::move(connection), std::move(pass));
  Result<double> ms = co_await std::move(opening);
  co_return ms;
}

// Opening a tunnel on a new connection: the connect is timed too.
asio::awaitable<Result<double>> timed_connect_and_open(std::shared_ptr<p2p::Endpoint> endpoint,
                                                       p2p::EndpointAddr agent, std::string pass) {
  const auto start = Clock::now();
  auto connecting = endpoint->connect(agent, std::string(kTunnelAlpn));
  Result<p2p::Connection> connection = co_await std::move(connecting);
  if (!connection) co_return std::move(connection).failure();
  auto opening = open_timed_from(start, *connection, std::move(pass));
  Result<double> ms = co_await std::move(opening);
  if (ms) connection->close(0, "done");
  co_return ms;
}

// ---------------------------------------------------------------------------------------------

int bench() {
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  TcpSink sink;
  Child child = spawn_agent_child();
  std::printf("tunnel_bench: agent endpoint in child process %d, UDP port %u\n", child.process.pid,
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
    plain.push_back(tcp_throughput(sink.port(), kThroughputBytes, kChunk));
    auto seconds = runtime.block_on(
        tunnel_transfer(connection, client.pass_to(sink.port()), kThroughputBytes));
    if (!seconds) die("tunnel transfer: " + seconds.error().display());
    tunnel.push_back(mb_per_s(kThroughputBytes, *seconds));
  }
  std::printf("  plain TCP           %9.1f MB/s\n", median(plain));
  std::printf("  tunnel (endpoint)   %9.1f MB/s\n", median(tunnel));
  {
    SshForward forward;
    const auto port = forward.forward(sink.port(), "");
    if (!port) {
      std::printf("  ssh -L              skipped: %s\n", forward.skipped().c_str());
    } else {
      std::vector<double> ssh;
      for (int i = 0; i < kThroughputRuns; ++i)
        ssh.push_back(tcp_throughput(*port, kThroughputBytes, kChunk));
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
  const long before = rss_kib(child.process.pid);
  std::vector<std::shared_ptr<p2p::BiStream>> idle;
  for (int i = 0; i < kIdleTunnels; ++i) {
    auto stream =
        runtime.block_on(open_tunnel(connections[static_cast<std::size_t>(i) % connections.size()],
                                     client.pass_to(holder.port())));
    if (!stream) die("idle tunnel " + std::to_string(i) + ": " + stream.error().display());
    idle.push_back(*stream);
  }
  eventually([&] { return holder.held() >= static_cast<std::size_t>(kIdleTunnels); },
             std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with = rss_kib(child.process.pid);
  std::printf("\nagent process memory (RSS):\n");
  std::printf("  with %d connections, no tunnel   %8ld KiB\n", kIdleConnections + 1, before);
  std::printf("  with %d open idle tunnels      %8ld KiB  (+%ld KiB, %.1f KiB a tunnel)\n",
              kIdleTunnels, with, with - before, static_cast<double>(with - before) / kIdleTunnels);

  idle.clear();
  connections.clear();
  runtime.block_on(client.endpoint->close());
  stop_child(child.process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--agent-child") return agent_child();
  return bench();
}
