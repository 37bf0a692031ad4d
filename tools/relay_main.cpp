// wendrel-relay: forwards datagrams between endpoints by endpoint id, over plain TCP or TLS.
// Logs each connection, and an endpoint id connected from two places at once, to standard error.
// Beside the relay it answers STUN binding requests over UDP, by default on the relay's own
// address and port.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <asio.hpp>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/relay_server.hpp"
#include "p2p/stun_server.hpp"
#include "p2p/tls_stream.hpp"
#include "support/stderr_log.hpp"
#include "tools/socket_address.hpp"

namespace {}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wendrel-relay: forwards datagrams between endpoints by endpoint id"};
  std::string listen;
  std::string tls_cert;
  std::string tls_key;
  app.add_option("--listen", listen, "address and port to listen on, e.g. 0.0.0.0:3340 or [::]:443")
      ->required();
  auto* cert = app.add_option("--tls-cert", tls_cert,
                              "PEM certificate chain (server certificate first); serves TLS");
  auto* key = app.add_option("--tls-key", tls_key, "PEM private key of the certificate");
  std::vector<std::string> stun_listen;
  app.add_option("--stun", stun_listen,
                 "UDP address and port to answer STUN on (may be given more than once); "
                 "default: the relay's address and port");
  cert->needs(key);
  key->needs(cert);
  CLI11_PARSE(app, argc, argv);

  spdlog::set_default_logger(spdlog::stderr_color_mt("wendrel-relay"));
  wendrel::log::log_to_stderr(spdlog::level::info);

  const auto endpoint = wendrel::tools::parse_socket_address<asio::ip::tcp::endpoint>(listen);
  if (!endpoint) {
    std::cerr << "wendrel-relay: --listen wants ADDRESS:PORT (IPv6 in brackets), not \"" << listen
              << "\"\n";
    return 2;
  }
  wendrel::p2p::RelayServerOptions options;
  options.listen = *endpoint;
  if (!tls_cert.empty()) {
    auto context = wendrel::p2p::TlsServerContext::from_files(tls_cert, tls_key);
    if (!context) {
      std::cerr << "wendrel-relay: " << context.error().display() << "\n";
      return 1;
    }
    options.tls = *context;
  }

  asio::io_context io;
  auto server = wendrel::p2p::RelayServer::start(io.get_executor(), options);
  if (!server) {
    std::cerr << "wendrel-relay: " << server.error().display() << "\n";
    return 1;
  }
  // One line for scripts and tests, which may have asked for port 0.
  const auto bound = (*server)->local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  std::cout << "listening on " << host << ":" << bound.port() << std::endl;
  std::vector<asio::ip::udp::endpoint> stun_at;
  for (const std::string& text : stun_listen) {
    auto parsed = wendrel::tools::parse_socket_address<asio::ip::udp::endpoint>(text);
    if (!parsed) {
      std::cerr << "wendrel-relay: --stun wants ADDRESS:PORT, not \"" << text << "\"\n";
      return 2;
    }
    stun_at.push_back(*parsed);
  }
  // Asked for explicitly, a STUN socket that cannot be opened is an error; the default one is
  // left out with a warning.
  const bool stun_required = !stun_at.empty();
  if (stun_at.empty()) stun_at.emplace_back(bound.address(), bound.port());
  std::vector<std::shared_ptr<wendrel::p2p::StunServer>> stun_servers;
  for (const auto& at : stun_at) {
    auto stun = wendrel::p2p::StunServer::start(io.get_executor(), at);
    if (!stun) {
      std::cerr << "wendrel-relay: " << stun.error().display() << "\n";
      if (stun_required) return 1;
      continue;
    }
    const auto local = (*stun)->local_endpoint();
    std::cout << "stun on " << local << std::endl;
    stun_servers.push_back(*stun);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    spdlog::info("stopping");
    (*server)->stop();
    for (auto& stun : stun_servers)
      stun->stop();
    stun_servers.clear();
    // The runtime ends once the connections have closed.
    server->reset();
  });

  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < count; ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads)
    thread.join();
  return 0;
}
