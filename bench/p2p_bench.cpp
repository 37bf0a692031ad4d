// p2p_bench: the peer-to-peer transport on loopback, beside plain TCP and an SSH port forward.
// Prints, each figure on a line of its own:
// - the handshake time (median of connects, each on a new connection);
// - the resident memory an idle endpoint takes, alone and with idle connections. Those
//   connections are dialed by a child process (this program started again with --dial-child),
//   so that the figure is the accepting endpoint's alone;
// - throughput of one plain TCP connection, for reference;
// - throughput of one QUIC stream on a direct path (also with each endpoint on a one-thread
//   io_context of its own), and through a relay (a RelayServer in this process, on loopback);
// - throughput of `ssh -N -L` to the same TCP sink, with ssh's default cipher and with
//   AES-128-GCM (a private sshd on a high loopback port with a temporary host key and a client
//   key made for the run; skipped, with a note, when sshd, ssh or ssh-keygen is missing);
// - QUIC's throughput as a share of plain TCP's and of the SSH forward's.
// The dialing side, the sink side and the relay each have a runtime of their own, as they would
// in programs of their own.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_server.hpp"
#include "support/hex.hpp"

namespace {

using namespace wendrel;
using namespace wendrel::benchmarks;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTcpBytes = 1024 * kMiB;
constexpr std::size_t kDirectBytes = 1024 * kMiB;
constexpr std::size_t kRelayBytes = 256 * kMiB;
constexpr std::size_t kSshBytes = 1024 * kMiB;
constexpr int kRuns = 3;
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kHandshakes = 100;
constexpr int kIdleConnections = 100;
constexpr const char* kAlpn = "p2p-bench/1";

// This process's resident memory in KiB, after handing free heap pages back to the system (so
// memory freed by earlier phases does not hide what a later phase takes).
long rss_kib() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  die("no VmRSS in /proc/self/status");
}

// ---------------------------------------------------------------------------------------------
// The QUIC side: a sink endpoint and a sender

p2p::EndpointOptions endpoint_options(std::vector<p2p::RelayUrl> relays) {
  return p2p::EndpointOptions{.identity = SigningKeyPair::generate(),
                              .alpns = {kAlpn},
                              .relays = std::move(relays),
                              .resolver = nullptr,
                              .bind = {asio::ip::address_v6::any(), 0},
                              .limits = {}};
}

std::shared_ptr<p2p::Endpoint> bind_endpoint(Runtime& runtime, p2p::EndpointOptions options) {
  auto bound = runtime.block_on(p2p::Endpoint::bind(runtime.executor(), std::move(options)));
  if (!bound) die("bind: " + bound.error().display());
  return *bound;
}

p2p::EndpointAddr direct_address(const p2p::Endpoint& endpoint) {
  const std::uint16_t port = endpoint.bound_addresses().front().port();
  return p2p::EndpointAddr{
      endpoint.id(), {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
}

asio::awaitable<Result<void>> write_all(p2p::SendStream& send,
                                        std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto writing = send.write_some(bytes);
    Result<std::size_t> n = co_await std::move(writing);
    if (!n) co_return std::move(n).failure();
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>();
}

// Reads a stream to its end, counting, then answers with the count (8 bytes) and FIN.
asio::awaitable<void> sink_stream(p2p::BiStream stream) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto reading = stream.recv.read_some(buffer);
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return;
    if (*n == 0) break;
    total += *n;
  }
  std::array<std::uint8_t, sizeof total> count{};
  std::memcpy(count.data(), &total, sizeof total);
  auto writing = write_all(stream.send, count);
  Result<void> written = co_await std::move(writing);
  if (!written) co_return;
  auto finishing = stream.send.finish();
  Result<void> finished = co_await std::move(finishing);
  (void)finished;
}

// Accepts the attempt and sinks every stream until the connection ends.
asio::awaitable<void> sink_connection(p2p::Incoming incoming,
                                      std::shared_ptr<std::atomic<int>> accepted) {
  auto accepting = incoming.accept();
  Result<p2p::Connection> conn = co_await std::move(accepting);
  if (!conn) co_return;
  ++*accepted;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = conn->accept_bi();
    Result<p2p::BiStream> stream = co_await std::move(next);
    if (!stream) co_return;
    asio::co_spawn(executor, sink_stream(std::move(*stream)), asio::detached);
  }
}

// Serves every attempt until the endpoint closes.
asio::awaitable<void> serve_sink(std::shared_ptr<p2p::Endpoint> endpoint,
                                 std::shared_ptr<std::atomic<int>> accepted) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = endpoint->accept();
    std::optional<p2p::Incoming> incoming = co_await std::move(next);
    if (!incoming) co_return;
    asio::co_spawn(executor, sink_connection(std::move(*incoming), accepted), asio::detached);
  }
}

asio::awaitable<Result<p2p::Connection>> dial(std::shared_ptr<p2p::Endpoint> client,
                                              p2p::EndpointAddr target) {
  std::string alpn = kAlpn;
  auto connecting = client->connect(std::move(target), std::move(alpn));
  Result<p2p::Connection> conn = co_await std::move(connecting);
  co_return conn;
}

// One stream: `total` bytes and FIN, then the sink's count. Seconds from the first byte written
// to the count read.
asio::awaitable<Result<double>> stream_transfer(p2p::Connection conn, std::size_t total) {
  auto opening = conn.open_bi();
  Result<p2p::BiStream> stream = co_await std::move(opening);
  if (!stream) co_return std::move(stream).failure();
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const std::span<const std::uint8_t> piece(chunk.data(), std::min(chunk.size(), total - sent));
    auto writing = stream->send.write_some(piece);
    Result<std::size_t> n = co_await std::move(writing);
    if (!n) co_return std::move(n).failure();
    sent += *n;
  }
  auto finishing = stream->send.finish();
  Result<void> finished = co_await std::move(finishing);
  if (!finished) co_return std::move(finished).failure();
  std::array<std::uint8_t, 8> count{};
  std::size_t got = 0;
  while (got < count.size()) {
    const std::span<std::uint8_t> rest = std::span<std::uint8_t>(count).subspan(got);
    auto reading = stream->recv.read_some(rest);
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("the sink ended without its count"));
    got += *n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t value = 0;
  std::memcpy(&value, count.data(), sizeof value);
  if (value != total) co_return fail(Error("the sink counted " + std::to_string(value)));
  co_return seconds;
}

// Milliseconds for connect() to give a connection (the client's side of the handshake done and
// the server's acceptance of its key known); the connection is closed again.
asio::awaitable<Result<double>> timed_connect(std::shared_ptr<p2p::Endpoint> client,
                                              p2p::EndpointAddr target) {
  const auto start = Clock::now();
  auto connecting = dial(std::move(client), std::move(target));
  Result<p2p::Connection> conn = co_await std::move(connecting);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!conn) co_return std::move(conn).failure();
  conn->close(0, "done");
  co_return ms;
}

double quic_throughput(Runtime& runtime, const p2p::Connection& conn, std::size_t total) {
  auto seconds = runtime.block_on(stream_transfer(conn, total));
  if (!seconds) die("stream transfer: " + seconds.error().display());
  return mb_per_s(total, *seconds);
}

const char* path_name(const std::optional<p2p::PathInfo>& path) {
  if (!path) return "none";
  switch (path->kind) {
    case p2p::PathInfo::Kind::Direct:
      return "direct";
    case p2p::PathInfo::Kind::Relay:
      return "relay";
    case p2p::PathInfo::Kind::Other:
      break;
  }
  return "other";
}

// ---------------------------------------------------------------------------------------------
// The dialing child of the memory figure: connects `count` times to the endpoint given, says
// "ready" and keeps the connections idle until its standard input closes.

int dial_child(const std::string& id_hex, const std::string& port_text, int count) {
  raise_fd_limit();
  const auto id = decode_hex(id_hex);
  if (!id) die("dial child: bad id");
  const auto port = static_cast<std::uint16_t>(std::stoul(port_text));
  Runtime runtime(1);
  auto endpoint = bind_endpoint(runtime, endpoint_options({}));
  p2p::EndpointAddr target{*id, {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
  std::vector<p2p::Connection> connections;
  for (int i = 0; i < count; ++i) {
    auto conn = runtime.block_on(dial(endpoint, target));
    if (!conn) die("dial child: " + conn.error().display());
    connections.push_back(*conn);
  }
  std::cout << "ready" << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  connections.clear();
  runtime.block_on(endpoint->close());
  std::_Exit(0);
}

// Starts the dialing child and waits until its connections are up.
ChildProcess start_dial_child(const p2p::Endpoint& target, int count) {
  ChildProcess child =
      start_self({"--dial-child", to_hex(target.id()),
                  std::to_string(target.bound_addresses().front().port()), std::to_string(count)});
  if (child.first_line != "ready") die("the dialing child did not get its connections");
  return child;
}

// ---------------------------------------------------------------------------------------------

void print_line(const char* what, const char* value, const char* note) {
  std::printf("%-46s %s  %s\n", what, value, note);
  std::fflush(stdout);
}

void print_throughput(const char* what, std::size_t bytes, double mbs) {
  char value[64];
  char note[96];
  std::snprintf(value, sizeof value, "%9.1f MB/s", mbs);
  std::snprintf(note, sizeof note, "(median of %d runs of %zu MiB)", kRuns, bytes / kMiB);
  print_line(what, value, note);
}

void print_ratio(const char* what, double ratio, const char* note = "") {
  char value[64];
  std::snprintf(value, sizeof value, "%9.1f %%   ", 100.0 * ratio);
  print_line(what, value, note);
}

// One QUIC stream from `client` to the sink `server`, directly; median MB/s of kRuns.
double direct_throughput(Runtime& client_side, const std::shared_ptr<p2p::Endpoint>& client,
                         const p2p::Endpoint& server) {
  auto conn = client_side.block_on(dial(client, direct_address(server)));
  if (!conn) die("direct connect: " + conn.error().display());
  if (std::string(path_name(conn->selected_path())) != "direct") die("not on a direct path");
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(quic_throughput(client_side, *conn, kDirectBytes));
  conn->close(0, "done");
  return median(runs);
}

int bench() {
  raise_fd_limit();
  ::signal(SIGPIPE, SIG_IGN);
  const auto began = Clock::now();
  // Each side has a runtime of its own, one thread a processor, as each would in a program of
  // its own; the relay too.
  const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::printf("p2p_bench: loopback; client, sink and relay each on a runtime of %d threads\n",
              threads);
  // One-thread io_contexts for the endpoints of the "own thread" figure; made first so that they
  // outlive the sides' tasks that hold those endpoints.
  Runtime server_io(1);
  Runtime client_io(1);
  Runtime server_side(threads);
  Runtime client_side(threads);
  Runtime relay_side(threads);

  // The relay, and a sink endpoint at home on it; a dialing endpoint without relays.
  p2p::RelayServerOptions relay_options;
  relay_options.listen = {asio::ip::address_v4::loopback(), 0};
  auto relay = p2p::RelayServer::start(relay_side.executor(), relay_options);
  if (!relay) die("relay: " + relay.error().display());
  auto url = p2p::RelayUrl::parse(
      "http://127.0.0.1:" + std::to_string((*relay)->local_endpoint().port()) + "/");
  if (!url) die("relay URL: " + url.error().display());
  auto server = bind_endpoint(server_side, endpoint_options({*url}));
  auto accepted = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(server_side.executor(), serve_sink(server, accepted), asio::detached);
  auto client = bind_endpoint(client_side, endpoint_options({}));
  if (!eventually([&] { return server->home_relay() == *url; }, 10s)) {
    die("the sink endpoint did not reach the relay");
  }

  // Handshakes (they also warm the libraries up before the memory figure).
  {
    std::vector<double> samples;
    for (int i = 0; i < kHandshakes; ++i) {
      auto ms = client_side.block_on(timed_connect(client, direct_address(*server)));
      if (!ms) die("connect: " + ms.error().display());
      samples.push_back(*ms);
    }
    std::sort(samples.begin(), samples.end());
    char value[64];
    char note[128];
    std::snprintf(value, sizeof value, "%9.3f ms   ", median(samples));
    std::snprintf(note, sizeof note, "(median of %d connects; min %.3f ms, max %.3f ms)",
                  kHandshakes, samples.front(), samples.back());
    print_line("handshake, direct path", value, note);
  }

  // Memory of an idle endpoint, alone and with idle connections (dialed from a child process).
  {
    std::this_thread::sleep_for(1s);  // the handshakes' closed connections are gone by now
    const long before = rss_kib();
    auto idle = bind_endpoint(server_side, endpoint_options({}));
    auto idle_accepted = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(server_side.executor(), serve_sink(idle, idle_accepted), asio::detached);
    std::this_thread::sleep_for(300ms);
    const long bound = rss_kib();
    ChildProcess child = start_dial_child(*idle, kIdleConnections);
    if (!eventually([&] { return *idle_accepted >= kIdleConnections; }, 10s)) {
      die("the idle connections were not all accepted");
    }
    std::this_thread::sleep_for(500ms);
    const long with = rss_kib();
    char value[64];
    char note[128];
    std::snprintf(value, sizeof value, "%9ld KiB  ", bound - before);
    print_line("memory, idle endpoint", value, "(RSS delta of binding it)");
    std::snprintf(value, sizeof value, "%9ld KiB  ", with - bound);
    std::snprintf(note, sizeof note, "(RSS delta over the idle endpoint; %.1f KiB a connection)",
                  static_cast<double>(with - bound) / kIdleConnections);
    print_line("memory, 100 idle connections on it", value, note);
    stop_child(child);
    server_side.block_on(idle->close());
  }

  // Throughput: plain TCP, one QUIC stream direct and through the relay, ssh -L.
  TcpSink tcp_sink;
  std::vector<double> tcp;
  for (int i = 0; i < kRuns; ++i)
    tcp.push_back(tcp_throughput(tcp_sink.port(), kTcpBytes, kChunk));
  const double tcp_mbs = median(tcp);
  print_throughput("plain TCP, one connection", kTcpBytes, tcp_mbs);

  const double direct_mbs = direct_throughput(client_side, client, *server);
  print_throughput("QUIC, one stream, direct path", kDirectBytes, direct_mbs);

  // The same with each endpoint's machinery on a one-thread io_context of its own; the program's
  // tasks (the sender and the sink) still run on the sides' runtimes.
  double own_thread_mbs = 0;
  {
    auto own_server =
        server_side.block_on(p2p::Endpoint::bind(server_io.executor(), endpoint_options({})));
    auto own_client =
        client_side.block_on(p2p::Endpoint::bind(client_io.executor(), endpoint_options({})));
    if (!own_server || !own_client) die("bind on a thread of its own failed");
    auto own_accepted = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(server_side.executor(), serve_sink(*own_server, own_accepted), asio::detached);
    own_thread_mbs = direct_throughput(client_side, *own_client, **own_server);
    print_throughput("QUIC, direct, each endpoint on its own thread", kDirectBytes, own_thread_mbs);
    client_side.block_on((*own_client)->close());
    server_side.block_on((*own_server)->close());
  }

  p2p::EndpointAddr relayed{server->id(), {}, *url};
  auto via_relay = client_side.block_on(dial(client, relayed));
  if (!via_relay) die("relay connect: " + via_relay.error().display());
  if (std::string(path_name(via_relay->selected_path())) != "relay") die("not on a relay path");
  std::vector<double> relay_runs;
  for (int i = 0; i < kRuns; ++i)
    relay_runs.push_back(quic_throughput(client_side, *via_relay, kRelayBytes));
  const double relay_mbs = median(relay_runs);
  print_throughput("QUIC, one stream, through the relay", kRelayBytes, relay_mbs);
  via_relay->close(0, "done");

  // ssh -L with its default cipher, then with AES-128-GCM (what the QUIC connections use).
  struct SshCase {
    const char* label;
    const char* cipher;
    const char* ratio_label;
    std::optional<double> mbs;
  };
  SshCase ssh_cases[] = {{"ssh -N -L, default cipher (chacha20-poly1305)",
                          "",
                          "QUIC direct / ssh -L, default cipher",
                          {}},
                         {"ssh -N -L, aes128-gcm@openssh.com",
                          "aes128-gcm@openssh.com",
                          "QUIC direct / ssh -L, aes128-gcm",
                          {}}};
  {
    SshForward ssh;
    for (SshCase& c : ssh_cases) {
      auto port = ssh.forward(tcp_sink.port(), c.cipher);
      if (!port) {
        print_line("ssh -N -L (OpenSSH)", "skipped:", ssh.skipped().c_str());
        break;
      }
      std::vector<double> runs;
      for (int i = 0; i < kRuns; ++i)
        runs.push_back(tcp_throughput(*port, kSshBytes, kChunk));
      c.mbs = median(runs);
      print_throughput(c.label, kSshBytes, *c.mbs);
    }
  }

  print_ratio("QUIC direct / plain TCP", direct_mbs / tcp_mbs);
  print_ratio("QUIC direct, own threads / plain TCP", own_thread_mbs / tcp_mbs);
  print_ratio("QUIC relay / plain TCP", relay_mbs / tcp_mbs);
  for (const SshCase& c : ssh_cases) {
    if (c.mbs) print_ratio(c.ratio_label, direct_mbs / *c.mbs);
  }

  client_side.block_on(client->close());
  server_side.block_on(server->close());
  (*relay)->stop();
  char value[64];
  std::snprintf(value, sizeof value, "%9.1f s    ",
                std::chrono::duration<double>(Clock::now() - began).count());
  print_line("total run time", value, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--dial-child") {
    return dial_child(argv[2], argv[3], std::stoi(argv[4]));
  }
  return bench();
}
