/*
 * Accepts TLS connections and relays each one's decrypted bytes to a plain TCP endpoint and back.
 * start opens the acceptor and spawns accept_loop, which hands each socket to serve. serve builds
 * a TlsStream, completes the handshake, connects to the inner endpoint, then spawns two copy
 * coroutines that share one Link. Impl keeps weak pointers to the links so that stopping can close
 * them. stop posts stop_here to the executor, so the shared state is only changed there.
 */
#include "tools/tls_front.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "p2p/byte_stream.hpp"

namespace wendrel::dev {
namespace {

// Each direction reads at most 16384 bytes at a time before writing them on.
constexpr std::size_t kChunk = 16 * 1024;

// One client's connection: its TLS stream and the TCP connection to the inner server.
struct Link {
  std::unique_ptr<p2p::TlsStream> tls;
  std::unique_ptr<p2p::TcpByteStream> inner;
  bool closed = false;

  // The flag makes close idempotent: both copy loops and stop_here may call it for the same link.
  // inner is still null when the handshake or the connect failed.
  void close() {
    if (closed) return;
    closed = true;
    if (inner) inner->close();
    if (tls) tls->close();
  }
};

// Client to server. Coroutine rules of this code base: an awaitable whose call has class-type
// arguments is made in a statement of its own, and results are stored before they are tested.
asio::awaitable<void> client_to_inner(std::shared_ptr<Link> link) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto read = link->tls->read_some(std::span<std::uint8_t>(buffer));
    Result<std::size_t> n = co_await std::move(read);
    // A read error, end of stream from the client, or a link already closed by the other direction
    // or by stop_here ends this direction. Closing the link then closes both streams.
    if (!n || *n == 0 || link->closed) break;
    auto write = link->inner->write_all(std::span<const std::uint8_t>(buffer.data(), *n));
    Result<void> written = co_await std::move(write);
    if (!written) break;
  }
  link->close();
}

// Server to client; at the server's end the client gets a TLS close_notify.
asio::awaitable<void> inner_to_client(std::shared_ptr<Link> link) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto read = link->inner->read_some(std::span<std::uint8_t>(buffer));
    Result<std::size_t> n = co_await std::move(read);
    if (!n || link->closed) break;
    // The inner server ended its side. The shutdown result is ignored because the link is closed
    // next either way.
    if (*n == 0) {
      auto shutdown = link->tls->shutdown();
      Result<void> done = co_await std::move(shutdown);
      (void)done;
      break;
    }
    auto write = link->tls->write_all(std::span<const std::uint8_t>(buffer.data(), *n));
    Result<void> written = co_await std::move(write);
    if (!written) break;
  }
  link->close();
}

}  // namespace

struct TlsFront::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<p2p::TlsServerContext> context,
       asio::ip::tcp::endpoint inner_endpoint)
      : executor(std::move(ex)),
        acceptor(executor),
        tls(std::move(context)),
        inner(std::move(inner_endpoint)) {}

  asio::any_io_executor executor;
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<p2p::TlsServerContext> tls;
  asio::ip::tcp::endpoint inner;
  asio::ip::tcp::endpoint local;
  // Weak pointers keep the list from holding finished links alive. Expired entries are pruned each
  // time serve registers a new link.
  std::list<std::weak_ptr<Link>> links;
  bool stopped = false;

  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      asio::ip::tcp::socket socket(executor);
      asio::error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // A connection accepted after stop is dropped. Other accept errors are skipped so that one
      // failure does not end the listener.
      if (stopped || ec == asio::error::operation_aborted) break;
      if (ec) continue;
      // Passing self keeps Impl alive while a connection is being set up, even after the TlsFront
      // handle is gone.
      asio::co_spawn(executor, serve(self, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket) {
    auto made = p2p::TlsStream::server(std::move(socket), tls);
    if (!made) co_return;
    auto link = std::make_shared<Link>();
    link->tls = std::move(*made);
    // The link is registered before the handshake so that stop_here can close a connection that is
    // still shaking hands.
    links.remove_if([](const std::weak_ptr<Link>& weak) { return weak.expired(); });
    links.push_back(link);

    auto handshake = link->tls->handshake();
    Result<void> shaken = co_await std::move(handshake);
    // stopped is checked again after each await because stop_here may have run while this
    // coroutine was suspended.
    if (!shaken || stopped) {
      link->close();
      co_return;
    }
    asio::ip::tcp::socket to_inner(executor);
    asio::error_code ec;
    co_await to_inner.async_connect(inner, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped) {
      link->close();
      co_return;
    }
    link->inner = std::make_unique<p2p::TcpByteStream>(std::move(to_inner));
    asio::co_spawn(executor, client_to_inner(link), asio::detached);
    asio::co_spawn(executor, inner_to_client(link), asio::detached);
    (void)self;
  }

  void stop_here() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : links) {
      if (auto link = weak.lock()) link->close();
    }
    links.clear();
  }
};

Result<std::shared_ptr<TlsFront>> TlsFront::start(asio::any_io_executor executor,
                                                  const asio::ip::tcp::endpoint& listen,
                                                  std::shared_ptr<p2p::TlsServerContext> tls,
                                                  const asio::ip::tcp::endpoint& inner) {
  auto impl = std::make_shared<Impl>(executor, std::move(tls), inner);
  asio::error_code ec;
  impl->acceptor.open(listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_code(ec).context("cannot listen for TLS"));
  // Read back so that a listen on port 0 reports the port actually bound.
  impl->local = impl->acceptor.local_endpoint(ec);
  asio::co_spawn(executor, impl->accept_loop(impl), asio::detached);
  return std::shared_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::~TlsFront() {
  stop();
}

asio::ip::tcp::endpoint TlsFront::local_endpoint() const {
  return impl_->local;
}

void TlsFront::stop() {
  // impl is captured by value so that Impl outlives the destructor until stop_here has run.
  asio::post(impl_->executor, [impl = impl_] { impl->stop_here(); });
}

}  // namespace wendrel::dev
