// wendrel-dial: connects to an endpoint by its id, directly and/or through a relay, and opens a
// stream on it.
//
//   wendrel-dial ID --direct 127.0.0.1:4433 --pass TOKEN            pipe stdin/stdout through
//   wendrel-dial ID --relay https://relay.example --listen 127.0.0.1:2222 --pass TOKEN
//
// With --pass the stream starts with the tunnel's open frame carrying TOKEN; the agent's answer
// is reported on standard error ("tunnel open", or the refusal's reason and exit code 1).
// Without it the stream is raw (for endpoints that are not agents).
//
// The path the connection takes (direct with the peer's address, or the relay) and its round
// trip are reported on standard error when it connects, whenever it moves, and at the end.
//
// --listen ADDR:PORT accepts local TCP connections and forwards each over a new stream, as
// `ssh -L` does. A pass is accepted once, so with passes (--pass, given once for each tunnel) the
// listener takes one connection for each and the program ends with the last tunnel; without
// --pass every connection gets a raw stream. One process serves all of them over one
// connection, with one key.
//
// The program's own key is generated for each run unless --key names a file holding a 32-byte
// seed as 64 hexadecimal digits; its endpoint id (the `node` a pass must name) is printed on
// standard error at start.
//
// --stay-on-relay keeps a connection made through the relay on the relay (no search for a direct
// path), so benchmarks and tests can measure the relay road itself. A key file is held locked while
// the program runs: two processes with one key would take the relay's connection from each other,
// so a second one is refused.
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/tunnel_copy.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/resolver.hpp"
#include "platform/memory.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/stderr_log.hpp"
#include "tools/socket_address.hpp"

namespace {

using namespace wendrel;

constexpr const char* kName = "wendrel-dial";

[[noreturn]] void die(const std::string& message, int code = 1) {
  std::cerr << kName << ": " << message << "\n";
  std::fflush(stderr);
  std::_Exit(code);
}

void note(const std::string& message) {
  std::cerr << kName << ": " << message << "\n";
}

// Holds `path` locked for the rest of the process; dies when another process holds it.
void lock_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot read the key file " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      die("the key file " + path +
          " is in use by another running process; two processes with one key take the relay's "
          "connection from each other, so give each its own key (or none, for a new one)");
    }
    die("cannot lock the key file " + path + ": " + std::strerror(errno));
  }
  // The descriptor stays open, and the lock held, until the process ends.
}

// A 32-byte seed as 64 hexadecimal digits, white space around it ignored.
SigningKeyPair read_key_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read the key file " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string seed = text.str();
  const auto first = seed.find_first_not_of(" \t\r\n");
  const auto last = seed.find_last_not_of(" \t\r\n");
  seed = first == std::string::npos ? "" : seed.substr(first, last - first + 1);
  auto bytes = decode_hex(seed);
  if (!bytes) die("the key file " + path + " does not hold a 32-byte seed as 64 hex digits");
  return SigningKeyPair(*bytes);
}

// Runs `task` on `executor` and blocks the calling thread (never one of the runtime's) until
// it has ended.
template <class T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto wrapped = [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
    std::optional<T> out;
    auto op = std::move(task);
    out.emplace(co_await std::move(op));
    co_return out;
  };
  return std::move(*asio::co_spawn(executor, std::move(wrapped), asio::use_future).get());
}

void block_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

// Set once the program is ending: what fails after it is not reported.
std::atomic<bool> ending{false};

// "direct 198.51.100.7:41641, round trip 12.3 ms" or "relay https://relay.example/, ...".
std::string path_text(const p2p::Connection& connection) {
  auto path = connection.selected_path();
  if (!path) return "unknown";
  std::ostringstream out;
  if (path->kind == p2p::PathInfo::Kind::Direct) {
    out << "direct " << path->remote;
  } else {
    out << "relay " << path->relay_url;
  }
  if (path->rtt) {
    out << ", round trip " << std::fixed << std::setprecision(1)
        << std::chrono::duration<double, std::milli>(*path->rtt).count() << " ms";
  } else {
    out << ", round trip not measured yet";
  }
  return out.str();
}

// Reports each move of the connection to another path (relay to direct and back) while the
// program runs.
void watch_path(p2p::Connection connection) {
  auto kind_and_place = [&] {
    auto path = connection.selected_path();
    if (!path) return std::string();
    std::ostringstream out;
    out << static_cast<int>(path->kind) << path->remote << path->relay_url;
    return out.str();
  };
  std::string last = kind_and_place();
  while (!ending.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string now = kind_and_place();
    if (now != last && !ending.load()) {
      last = now;
      note("path: " + path_text(connection));
    }
  }
}

// Sends the open frame and reads the answer. False (after saying why) when the tunnel is not
// open.
asio::awaitable<bool> open_tunnel(p2p::BiStream& stream, const std::string& pass) {
  auto writing = write_open_frame(stream.send, pass);
  Result<void> written = co_await std::move(writing);
  if (!written) {
    note("cannot send the open frame: " + written.error().display());
    co_return false;
  }
  auto reading = read_reply_frame(stream.recv);
  Result<OpenReply> reply = co_await std::move(reading);
  if (!reply) {
    note("no answer to the open frame: " + reply.error().display());
    co_return false;
  }
  if (!reply->ok) {
    note("refused: " + reply->error.value_or("(no reason given)"));
    co_return false;
  }
  note("tunnel open");
  co_return true;
}

// One local TCP connection forwarded over a new stream.
asio::awaitable<bool> forward(p2p::Connection connection, asio::ip::tcp::socket socket,
                              std::optional<std::string> pass) {
  auto opening = connection.open_bi();
  Result<p2p::BiStream> stream = co_await std::move(opening);
  if (!stream) {
    note("cannot open a stream: " + stream.error().display());
    co_return false;
  }
  if (pass) {
    auto answering = open_tunnel(*stream, *pass);
    const bool open = co_await std::move(answering);
    if (!open) co_return false;
  }
  auto copying = copy_tunnel(stream->recv, stream->send, socket, nullptr);
  Result<void> copied = co_await std::move(copying);
  if (!copied) note("tunnel ended: " + copied.error().display());
  co_return true;
}

// Accepts local connections on the connection's strand (the copy must run there). With passes,
// one connection for each, in order, every one a tunnel of its own; the program ends once the
// last of them has ended (1 when any was refused or failed).
asio::awaitable<int> listen_and_forward(p2p::Connection connection, asio::ip::tcp::endpoint local,
                                        std::vector<std::string> passes) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    note("cannot listen on " + socket_address_text(local.address(), local.port()) + ": " +
         ec.message());
    co_return 1;
  }
  note("listening on " +
       socket_address_text(acceptor.local_endpoint().address(), acceptor.local_endpoint().port()));
  struct Tally {
    std::size_t running = 0;
    bool failed = false;
  };
  auto tally = std::make_shared<Tally>();
  auto ended =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  for (std::size_t next = 0;; ++next) {
    if (!passes.empty() && next == passes.size()) break;
    auto accepting = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    asio::ip::tcp::socket socket = co_await std::move(accepting);
    if (ec) {
      note("accept failed: " + ec.message());
      co_return 1;
    }
    // Bytes from the tunnel go to the local program at once, small ones included.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (passes.empty()) {
      asio::co_spawn(executor, forward(connection, std::move(socket), std::nullopt),
                     asio::detached);
      continue;
    }
    // A pass is good for one tunnel.
    ++tally->running;
    asio::co_spawn(executor, forward(connection, std::move(socket), passes[next]),
                   [tally, ended](std::exception_ptr error, bool ok) {
                     if (error || !ok) tally->failed = true;
                     --tally->running;
                     ended->cancel();
                   });
  }
  acceptor.close(ec);
  while (tally->running > 0) {
    co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return tally->failed ? 1 : 0;
}

// Standard input into the stream, on a thread of its own; FIN at its end.
void pump_stdin(const asio::any_io_executor& strand, p2p::SendStream& send) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
    Result<void> written = block_on(strand, write_all(send, chunk));
    if (!written) {
      if (ending.load()) return;
      die("cannot send: " + written.error().display());
    }
  }
  Result<void> finished = block_on(strand, send.finish());
  (void)finished;
}

// The stream into standard output until the peer's FIN. False on a stream error.
bool pump_stdout(const asio::any_io_executor& strand, p2p::RecvStream& recv) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> n = block_on(strand, recv.read_some(std::span<std::uint8_t>(buffer)));
    if (!n) {
      note("stream ended: " + n.error().display());
      return false;
    }
    if (*n == 0) return true;
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(STDOUT_FILENO, buffer.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "wendrel-dial: connects to an endpoint and opens a stream, optionally as a tunnel with a "
      "pass, piped to stdin/stdout or forwarded from a local TCP listener"};
  std::string id_text;
  std::vector<std::string> directs;
  std::string relay_text;
  std::string key_file;
  std::vector<std::string> passes;
  std::string listen;
  bool show_id = false;
  bool stay_on_relay = false;
  app.add_option("endpoint-id", id_text, "the endpoint's id: 64 hexadecimal digits");
  app.add_option("--direct", directs, "the endpoint's UDP address, ADDR:PORT (IPv6 in brackets)");
  app.add_option("--relay", relay_text, "the URL of a relay at which the endpoint is reachable");
  app.add_option("--key", key_file,
                 "file with this program's key: a 32-byte seed as 64 hex digits (default: a new "
                 "key for each run)");
  app.add_option("--pass", passes,
                 "a connection pass: the stream begins with the tunnel's open frame carrying it "
                 "and the agent's answer is reported (exit code 1 on a refusal); with --listen "
                 "it may be given more than once");
  app.add_option("--listen", listen,
                 "forward local TCP connections accepted at ADDR:PORT, each over a new stream "
                 "(like ssh -L); with passes one connection for each pass, in order, as a pass "
                 "opens one tunnel, all over one connection to the endpoint");
  app.add_flag("--stay-on-relay", stay_on_relay,
               "keep the connection on the path it was made on: no search for a direct path (for "
               "measuring the relay road)");
  app.add_flag("--show-id", show_id,
               "print the endpoint id of --key on standard output and end (the `node` a pass for "
               "this key names)");
  app.footer(
      "Without --listen the stream is piped to standard input and output. Messages go to "
      "standard error.");
  CLI11_PARSE(app, argc, argv);
  platform::keep_freed_memory();

  if (show_id) {
    if (key_file.empty()) die("--show-id needs --key", 2);
    std::cout << to_hex(read_key_file(key_file).public_key()) << "\n";
    return 0;
  }
  if (id_text.empty()) die("the endpoint id is required", 2);

  spdlog::set_default_logger(spdlog::stderr_color_mt("wendrel-dial"));
  spdlog::set_level(spdlog::level::warn);
  // The transport's warnings (a relay lost, this key in use elsewhere) go to standard error.
  log::log_to_stderr(spdlog::level::warn);

  const auto id = decode_hex(id_text);
  if (!id) die("the endpoint id must be 64 hexadecimal digits, not \"" + id_text + "\"", 2);
  p2p::EndpointAddr target{*id, {}, std::nullopt};
  for (const std::string& text : directs) {
    auto address = tools::parse_socket_address<asio::ip::udp::endpoint>(text);
    if (!address) die("--direct wants ADDR:PORT (IPv6 in brackets), not \"" + text + "\"", 2);
    target.direct.push_back(*address);
  }
  if (!relay_text.empty()) {
    auto url = parse_relay_url(relay_text);
    if (!url) die(url.error().display(), 2);
    target.relay = *url;
  }
  if (target.direct.empty() && !target.relay) die("give --direct and/or --relay", 2);
  std::optional<asio::ip::tcp::endpoint> local;
  if (!listen.empty()) {
    local = tools::parse_socket_address<asio::ip::tcp::endpoint>(listen);
    if (!local) die("--listen wants ADDR:PORT (IPv6 in brackets), not \"" + listen + "\"", 2);
  }
  if (!local && passes.size() > 1) die("more than one --pass needs --listen", 2);
  const std::optional<std::string> pass_text =
      passes.empty() ? std::nullopt : std::optional<std::string>(passes.front());

  if (!key_file.empty()) lock_key_file(key_file);
  SigningKeyPair key = key_file.empty() ? SigningKeyPair::generate() : read_key_file(key_file);
  note("my endpoint id is " + to_hex(key.public_key()));

  // One thread runs the runtime: the program serves one connection, whose work runs a step at a
  // time on its strand, and a second thread would only add a wake-up (futex calls and a switch
  // of thread) to every hand-off between the socket and the connection. Calls from this thread
  // and the standard input thread wait on it without taking it.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  const asio::any_io_executor executor = io.get_executor();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  p2p::EndpointOptions options{.identity = key};
#pragma GCC diagnostic pop
  options.alpns = {std::string(kTunnelAlpn)};
  options.resolver = p2p::system_resolver();
  if (stay_on_relay) options.limits.paths.enabled = false;
  auto bound = block_on(executor, p2p::Endpoint::bind(executor, std::move(options)));
  if (!bound) die(bound.error().display());
  std::shared_ptr<p2p::Endpoint> endpoint = *bound;

  auto connected = block_on(executor, endpoint->connect(target, std::string(kTunnelAlpn)));
  if (!connected) die(connected.error().display());
  p2p::Connection connection = *connected;
  const asio::any_io_executor strand = connection.strand();
  note("path: " + path_text(connection));
  std::thread(watch_path, connection).detach();

  int code = 0;
  if (local) {
    code = block_on(strand, listen_and_forward(connection, *local, passes));
  } else {
    auto opened = block_on(strand, connection.open_bi());
    if (!opened) die("cannot open a stream: " + opened.error().display());
    p2p::BiStream stream = std::move(*opened);
    if (pass_text && !block_on(strand, open_tunnel(stream, *pass_text))) {
      code = 1;
    } else {
      // Standard input runs on its own thread, which may stay blocked in a read: the program
      // ends when the peer has finished, whatever standard input does.
      std::thread(pump_stdin, strand, std::ref(stream.send)).detach();
      code = pump_stdout(strand, stream.recv) ? 0 : 1;
    }
  }

  note("ended on path: " + path_text(connection));
  ending.store(true);
  block_on(executor, endpoint->close());
  std::fflush(stdout);
  std::fflush(stderr);
  // Standard input's thread may be blocked in a read and the stream it writes to goes away
  // with this frame: leave without unwinding.
  std::_Exit(code);
}
