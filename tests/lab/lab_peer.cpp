// A peer for the NAT lab: either end of a relayed connection that searches for a direct path.
//
//   lab_peer serve --relay URL [--stun ADDR:PORT]... [--once]
//       prints "id HEX", then "ready" once its home relay is connected; answers every stream
//       with the SHA-256 of what it read (64 hex digits and a newline) once the stream ends.
//       With --once it closes its endpoint when its first connection ended and prints "closed".
//   lab_peer dial HEXID --relay URL [--stun ADDR:PORT]... [--direct ADDR:PORT] --bytes N
//            [--chunk-pause-ms MS]
//       connects through the relay (straight to ADDR:PORT with --direct, the relay kept to fall
//       back to), sends N pattern bytes on one stream (a pause after each
//       MiB when asked), checks the digest and prints "transfer ok" or "transfer bad". Every
//       change of the connection's path is printed as it happens: "path relay URL" or
//       "path direct ADDR:PORT rtt_us N", and the network report as "report TEXT".
//   Either asks the router in front of it for a port mapping only with --port-mapping.
#include <gnutls/crypto.h>

#include <CLI/CLI.hpp>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/endpoint_core.hpp"
#include "support/hex.hpp"
#include "tests/p2p/test_runtime.hpp"
#include "tools/socket_address.hpp"

namespace {

using namespace wendrel;
using namespace std::chrono_literals;
constexpr const char* kAlpn = "wendrel-lab/1";

std::mutex print_lock;
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(print_lock);
  std::cout << line << std::endl;
}

std::vector<std::uint8_t> chunk(std::size_t index) {
  return testkit::pattern(1 << 20, static_cast<std::uint32_t>(index));
}

asio::awaitable<Result<void>> write_all(p2p::SendStream& send,
                                        std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await send.write_some(bytes);
    if (!n) co_return std::move(n).failure();
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>();
}

// SHA-256 fed piece by piece as bytes arrive, so no stream is held whole in memory or hashed
// only once it ended (GnuTLS: the processor's SHA instructions where it has them).
class Sha256 {
 public:
  Sha256() {
    if (gnutls_hash_init(&state_, GNUTLS_DIG_SHA256) < 0) throw std::runtime_error("no SHA-256");
  }
  ~Sha256() {
    if (state_ != nullptr) gnutls_hash_deinit(state_, nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const std::uint8_t> bytes) { gnutls_hash(state_, bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_deinit(state_, digest.data());
    state_ = nullptr;
    return to_hex(digest);
  }

 private:
  gnutls_hash_hd_t state_ = nullptr;
};

// Everything up to the stream's end, each piece given to `take` as it arrives.
template <class Take>
asio::awaitable<Result<void>> read_each(p2p::RecvStream& recv, Take take) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto n = co_await recv.read_some(std::span<std::uint8_t>(buffer));
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return Result<void>();
    take(std::span<const std::uint8_t>(buffer.data(), *n));
  }
}

asio::awaitable<Result<std::string>> digest_of(p2p::RecvStream& recv) {
  Sha256 hash;
  auto read =
      co_await read_each(recv, [&](std::span<const std::uint8_t> piece) { hash.add(piece); });
  if (!read) co_return std::move(read).failure();
  co_return hash.hex();
}

asio::awaitable<void> answer(p2p::BiStream stream) {
  auto digest = co_await digest_of(stream.recv);
  if (!digest) co_return;
  std::string line = *digest + "\n";
  auto written = co_await write_all(
      stream.send, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (written) (void)co_await stream.send.finish();
}

asio::awaitable<void> serve_connection(p2p::Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  // The lab's peers need no pass: every dialer may look for a direct path.
  conn->accept_paths();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor, answer(std::move(*stream)), asio::detached);
  }
}

asio::awaitable<void> serve(std::shared_ptr<p2p::Endpoint> endpoint, bool once) {
  auto executor = co_await asio::this_coro::executor;
  if (once) {
    auto incoming = co_await endpoint->accept();
    if (incoming) co_await serve_connection(std::move(*incoming));
    co_return;
  }
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    asio::co_spawn(executor, serve_connection(std::move(*incoming)), asio::detached);
  }
}

std::string describe(const p2p::PathInfo& path) {
  std::ostringstream out;
  if (path.kind == p2p::PathInfo::Kind::Direct) {
    out << "path direct " << path.remote;
  } else {
    out << "path relay " << path.relay_url;
  }
  return out.str();
}

asio::awaitable<int> dial(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr target,
                          std::size_t bytes, int pause_ms, bool wait_direct,
                          std::atomic<bool>* done, std::optional<p2p::Connection>* keep) {
  // What to send and its digest are made before connecting: the time is the transfer's alone.
  std::vector<std::uint8_t> all;
  all.reserve(bytes);
  for (std::size_t i = 0; all.size() < bytes; ++i) {
    auto part = chunk(i);
    part.resize(std::min(part.size(), bytes - all.size()));
    all.insert(all.end(), part.begin(), part.end());
  }
  Sha256 hash;
  hash.add(all);
  const std::string expected = hash.hex() + "\n";
  auto conn = co_await endpoint->connect(target, kAlpn);
  if (!conn) {
    say("connect failed: " + conn.error().display());
    co_return 1;
  }
  *keep = *conn;
  say("connected");
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (wait_direct && conn->selected_path()->kind != p2p::PathInfo::Kind::Direct) {
    poll.expires_after(10ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  auto stream = co_await conn->open_bi();
  if (!stream) {
    say("no stream: " + stream.error().display());
    co_return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t size = std::min<std::size_t>(1 << 20, bytes - sent);
    auto written = co_await write_all(stream->send, std::span(all).subspan(sent, size));
    if (!written) {
      say("write failed: " + written.error().display());
      co_return 1;
    }
    sent += size;
    if (pause_ms > 0) {
      pause.expires_after(std::chrono::milliseconds(pause_ms));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  (void)co_await stream->send.finish();
  std::string reply;
  auto replied = co_await read_each(stream->recv, [&](std::span<const std::uint8_t> piece) {
    reply.append(piece.begin(), piece.end());
  });
  done->store(true);
  if (!replied) {
    say("no digest: " + replied.error().display());
    co_return 1;
  }
  const bool same = reply == expected;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  say(std::string(same ? "transfer ok" : "transfer bad") + " in_ms " +
      std::to_string(took.count()));
  co_return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lab_peer: one end of a connection in the NAT lab"};
  std::string relay_text;
  std::vector<std::string> stun_texts;
  std::string peer_hex;
  std::size_t bytes = 0;
  int pause_ms = 0;
  bool port_mapping = false;
  bool once = false;
  app.require_subcommand(1);
  auto* serve_cmd = app.add_subcommand("serve");
  auto* dial_cmd = app.add_subcommand("dial");
  for (auto* cmd : {serve_cmd, dial_cmd}) {
    cmd->add_option("--relay", relay_text)->required();
    cmd->add_option("--stun", stun_texts);
    cmd->add_flag("--port-mapping", port_mapping, "ask the router for a port mapping");
  }
  serve_cmd->add_flag("--once", once, "close after the first connection");
  dial_cmd->add_option("id", peer_hex)->required();
  dial_cmd->add_option("--bytes", bytes)->required();
  dial_cmd->add_option("--chunk-pause-ms", pause_ms);
  std::string direct_text;
  dial_cmd->add_option("--direct", direct_text, "dial this address first");
  bool wait_direct = false;
  bool relay_only = false;
  dial_cmd->add_flag("--wait-direct", wait_direct, "send once the connection is on a direct path");
  dial_cmd->add_flag("--relay-only", relay_only, "no search for a direct path");
  CLI11_PARSE(app, argc, argv);

  auto relay = p2p::RelayUrl::parse(relay_text);
  if (!relay) {
    std::cerr << relay.error().display() << "\n";
    return 2;
  }
  p2p::EndpointOptions options{.identity = SigningKeyPair::generate(),
                               .alpns = {kAlpn},
                               .relays = {*relay},
                               .resolver = p2p::system_resolver(),
                               .bind = {asio::ip::address_v6::any(), 0},
                               .limits = {}};
  for (const auto& text : stun_texts) {
    auto at = tools::parse_socket_address<asio::ip::udp::endpoint>(text);
    if (!at) {
      std::cerr << "bad --stun " << text << "\n";
      return 2;
    }
    options.limits.paths.stun_servers.push_back(*at);
  }
  if (relay_only) options.limits.paths.enabled = false;
  // Said outright: the lab's namespaces are the only place a test may ask a router.
  options.limits.paths.port_mapping = port_mapping;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&io] { io.run(); });
  auto binding = [&]() -> asio::awaitable<std::optional<Result<std::shared_ptr<p2p::Endpoint>>>> {
    co_return co_await p2p::Endpoint::bind(io.get_executor(), std::move(options));
  };
  auto bound = std::move(*asio::co_spawn(io, binding, asio::use_future).get());
  if (!bound) {
    std::cerr << bound.error().display() << "\n";
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
    return 1;
  }
  std::shared_ptr<p2p::Endpoint> endpoint = *bound;
  say("id " + p2p::to_string(endpoint->id()));
  while (!endpoint->home_relay())
    std::this_thread::sleep_for(20ms);
  say("ready");

  int code = 0;
  std::string last_report;
  auto report = [&] {
    std::string text = endpoint->core()->paths().report_text();
    if (text != last_report) {
      last_report = text;
      say("report " + text);
    }
  };
  if (serve_cmd->parsed()) {
    auto served = asio::co_spawn(io, serve(endpoint, once), asio::use_future);
    while (served.wait_for(100ms) != std::future_status::ready)
      report();
  } else {
    auto id = decode_hex(peer_hex);
    if (!id || id->size() != 32) {
      std::cerr << "the id is 64 hex digits\n";
      return 2;
    }
    p2p::EndpointAddr target;
    std::copy(id->begin(), id->end(), target.id.begin());
    target.relay = *relay;
    if (!direct_text.empty()) {
      auto at = tools::parse_socket_address<asio::ip::udp::endpoint>(direct_text);
      if (!at) {
        std::cerr << "bad --direct " << direct_text << "\n";
        return 2;
      }
      target.direct.push_back(*at);
    }
    std::atomic<bool> done{false};
    std::optional<p2p::Connection> conn;
    auto result = asio::co_spawn(
        io, dial(endpoint, target, bytes, pause_ms, wait_direct, &done, &conn), asio::use_future);
    std::string last;
    const auto start = std::chrono::steady_clock::now();
    while (result.wait_for(20ms) != std::future_status::ready) {
      report();
      if (conn) {
        if (auto path = conn->selected_path()) {
          std::string text = describe(*path);
          if (text != last) {
            last = text;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const std::string rtt =
                path->rtt
                    ? std::to_string(
                          std::chrono::duration_cast<std::chrono::microseconds>(*path->rtt).count())
                    : std::string("none");
            say(text + " rtt_us " + rtt + " at_ms " + std::to_string(ms.count()));
          }
        }
      }
    }
    code = result.get();
    say(code == 0 ? "transfer done" : "transfer failed");
  }
  asio::co_spawn(io, endpoint->close(), asio::use_future).get();
  if (serve_cmd->parsed()) say("closed");
  work.reset();
  for (auto& t : threads)
    t.join();
  return code;
}
