/*
 * Runs TLS over a TCP socket with GnuTLS in non-blocking mode, with memory buffers as its
 * transport: push appends ciphertext to `out`, and pull takes it from `in` and reports EAGAIN when
 * that is empty. Each operation calls GnuTLS, then flush drains `out` to the socket, and when
 * GnuTLS needs more input read_more fills `in` from the socket before the call is repeated. The
 * client and server contexts wrap certificate credentials; each stream holds its context through a
 * shared_ptr so the credentials outlive the session. The flushing flag and the flushed timer keep
 * a concurrent read and write from writing to the socket at the same time, write_error stays set
 * once a write fails, and close() sets closed and wakes waiting writers so that every operation
 * ends with an error.
 */
#include "p2p/tls_stream.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "support/secret.hpp"

namespace wendrel::p2p {
namespace {

// Each read_more grows `in` by this much and reads at most this much from the socket.
constexpr std::size_t kReadChunk = 16 * 1024;
// The TLS limit on plaintext per record, 16 KiB; write_some hands GnuTLS at most this much per
// send.
constexpr std::size_t kMaxRecord = 16 * 1024;
// How much one write_some encrypts before it flushes to the socket.
constexpr std::size_t kMaxWriteBatch = 4 * kMaxRecord;

// The message comes from GnuTLS's text for the code, with `context` describing what was being
// done.
Error gnutls_error(int rc, std::string context) {
  return Error(gnutls_strerror(rc)).context(std::move(context));
}

// The datum borrows the view's bytes without copying, so the text must outlive every use of it.
gnutls_datum_t datum_of(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned int>(text.size())};
}

// Reads the whole file as bytes; a file that cannot be opened is NotFound, a failed read a plain
// error.
Result<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(Error("cannot open " + path, ErrorKind::NotFound));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return fail(Error("cannot read " + path));
  return std::move(content).str();
}

}  // namespace

// Both Impl types free their credentials on destruction, so an Impl dropped after a failed step
// frees what was allocated.
struct TlsClientContext::Impl {
  ~Impl() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
  gnutls_certificate_credentials_t credentials = nullptr;
};

struct TlsServerContext::Impl {
  ~Impl() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
  gnutls_certificate_credentials_t credentials = nullptr;
};

TlsClientContext::TlsClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientContext::~TlsClientContext() = default;

// Each failure returns while `impl` still owns the credentials, so they are freed. The trust call
// returns how many certificates it loaded, so 0 means the PEM text held none; that is refused as
// InvalidInput rather than accepted as an empty trust list.
Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(const Options& options) {
  auto impl = std::make_unique<Impl>();
  int rc = gnutls_certificate_allocate_credentials(&impl->credentials);
  if (rc < 0) return fail(gnutls_error(rc, "cannot set up TLS credentials"));
  if (options.system_trust) {
    rc = gnutls_certificate_set_x509_system_trust(impl->credentials);
    if (rc < 0) return fail(gnutls_error(rc, "cannot load the system's trusted certificates"));
  }
  if (!options.extra_ca_pem.empty()) {
    const gnutls_datum_t pem = datum_of(options.extra_ca_pem);
    rc = gnutls_certificate_set_x509_trust_mem(impl->credentials, &pem, GNUTLS_X509_FMT_PEM);
    if (rc < 0) return fail(gnutls_error(rc, "cannot load the extra CA certificates"));
    if (rc == 0) {
      return fail(Error("no certificate in the extra CA certificates", ErrorKind::InvalidInput));
    }
  }
  return std::shared_ptr<TlsClientContext>(new TlsClientContext(std::move(impl)));
}

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

// The chain and key are parsed from memory; the views only need to live for this call.
Result<std::shared_ptr<TlsServerContext>> TlsServerContext::from_pem(
    std::string_view certificate_chain_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  int rc = gnutls_certificate_allocate_credentials(&impl->credentials);
  if (rc < 0) return fail(gnutls_error(rc, "cannot set up TLS credentials"));
  const gnutls_datum_t certificate = datum_of(certificate_chain_pem);
  const gnutls_datum_t key = datum_of(key_pem);
  rc = gnutls_certificate_set_x509_key_mem(impl->credentials, &certificate, &key,
                                           GNUTLS_X509_FMT_PEM);
  if (rc < 0) return fail(gnutls_error(rc, "cannot load the TLS certificate and key"));
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(std::move(impl)));
}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::from_files(
    const std::string& certificate_path, const std::string& key_path) {
  auto certificate = read_file(certificate_path);
  if (!certificate) return std::move(certificate).failure();
  auto key = read_file(key_path);
  if (!key) return std::move(key).failure();
  auto context = from_pem(*certificate, *key);
  // The key text is wiped whether from_pem succeeded or not; the certificate, which is public, is
  // not.
  wipe_memory(key->data(), key->size());
  return context;
}

struct TlsStream::Impl {
  // Setting the expiry to the far future means a wait on `flushed` ends only when the timer is
  // cancelled, by flush or by close().
  explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)), flushed(socket.get_executor()) {
    flushed.expires_at(asio::steady_timer::time_point::max());
  }
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  // GnuTLS's transport: ciphertext comes from `in` and goes to `out`.
  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    // Every byte is accepted at once, so GnuTLS never sees a partial write; nothing reaches the
    // socket until flush.
    auto* self = static_cast<Impl*>(ptr);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }
  // Copies up to `size` bytes from `in` starting at in_pos. For example, with 100 bytes in `in` a
  // request for 5 moves in_pos to 5, and a later request for 95 reaches the end, which clears the
  // buffer so it does not grow without bound. When nothing is left it returns 0 at end of stream,
  // or -1 with EAGAIN, which GnuTLS turns into GNUTLS_E_AGAIN.
  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
    auto* self = static_cast<Impl*>(ptr);
    const std::size_t available = self->in.size() - self->in_pos;
    if (available == 0) {
      if (self->in_eof) return 0;
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(available, size);
    std::memcpy(data, self->in.data() + self->in_pos, n);
    self->in_pos += n;
    if (self->in_pos == self->in.size()) {
      self->in.clear();
      self->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // Never waits and ignores the timeout: 1 when unread ciphertext or end of stream is present,
  // else 0.
  static int pull_timeout(gnutls_transport_ptr_t ptr, unsigned int) {
    auto* self = static_cast<Impl*>(ptr);
    return (self->in.size() > self->in_pos || self->in_eof) ? 1 : 0;
  }

  // GNUTLS_NONBLOCK makes GnuTLS return GNUTLS_E_AGAIN instead of waiting for input. The transport
  // pointer is `this`, which stays at its address because the Impl lives behind a unique_ptr.
  Result<void> setup(unsigned flags, gnutls_certificate_credentials_t credentials) {
    int rc = gnutls_init(&session, flags | GNUTLS_NONBLOCK);
    if (rc < 0) return fail(gnutls_error(rc, "cannot set up a TLS session"));
    rc = gnutls_set_default_priority(session);
    if (rc < 0) return fail(gnutls_error(rc, "cannot set up a TLS session"));
    rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    if (rc < 0) return fail(gnutls_error(rc, "cannot set up a TLS session"));
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &Impl::push);
    gnutls_transport_set_pull_function(session, &Impl::pull);
    gnutls_transport_set_pull_timeout_function(session, &Impl::pull_timeout);
    return Result<void>();
  }

  // Cancelled marks an end that this side caused through close().
  Error closed_error() const { return Error("connection closed", ErrorKind::Cancelled); }

  // Reads more ciphertext from the socket into `in`.
  asio::awaitable<Result<void>> read_more() {
    // The buffer is grown before the read and shrunk to what arrived, so the unread bytes before
    // `old` are kept.
    if (closed) co_return fail(closed_error());
    if (in_eof) co_return fail(Error("connection closed by peer", ErrorKind::UnexpectedEof));
    const std::size_t old = in.size();
    in.resize(old + kReadChunk);
    asio::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(in.data() + old, kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    in.resize(old + n);
    // End of stream counts as success: the caller repeats the GnuTLS call, whose pull then returns
    // 0.
    if (ec == asio::error::eof) {
      in_eof = true;
      co_return Result<void>();
    }
    // close() may have run while the read was pending, so closed is checked again after it.
    if (closed) co_return fail(closed_error());
    if (ec) co_return fail(socket_error(ec));
    co_return Result<void>();
  }

  // Writes all of `out` to the socket; only one coroutine writes at a time, the others wait.
  asio::awaitable<Result<void>> flush() {
    // The whole of `out` is taken by swap, so records that push appends during the socket write
    // collect in a fresh `out` and the loop sends them on its next pass.
    while (!out.empty()) {
      if (write_error) co_return fail(*write_error);
      if (closed) co_return fail(closed_error());
      if (flushing) {
        asio::error_code ignored;
        // Any wake-up, whether the other flush ended or close() cancelled the timer, just leads to
        // a re-check of the loop's conditions.
        co_await flushed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      flushing = true;
      std::vector<std::uint8_t> chunk;
      chunk.swap(out);
      asio::error_code ec;
      co_await asio::async_write(socket, asio::buffer(chunk),
                                 asio::redirect_error(asio::use_awaitable, ec));
      flushing = false;
      // Cancelling wakes every coroutine waiting for this flush to end.
      flushed.cancel();
      if (ec) {
        // The error is kept, so later flushes and writes fail at once with it.
        write_error = socket_error(ec);
        co_return fail(*write_error);
      }
      // The emptied chunk is swapped back only when nothing new arrived, otherwise it would
      // replace pending records.
      if (out.empty()) {
        // Keeps the buffer's memory for the next records.
        chunk.clear();
        out.swap(chunk);
      }
    }
    // A coroutine that waited may find `out` empty because another flush failed; that failure is
    // still reported here.
    if (write_error) co_return fail(*write_error);
    co_return Result<void>();
  }

  // Turns a handshake failure into an Error: verification failures become InvalidData with
  // GnuTLS's printed reasons, a received fatal alert is named, a premature end becomes
  // UnexpectedEof, and anything else keeps GnuTLS's text.
  Error handshake_error(int rc) const {
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(session);
      gnutls_datum_t text{};
      std::string reasons = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        std::string printed(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
        // The printed status can end in spaces, which are trimmed before it is appended.
        while (!printed.empty() && printed.back() == ' ')
          printed.pop_back();
        if (!printed.empty()) reasons += ": " + printed;
      }
      return Error(reasons, ErrorKind::InvalidData).context("TLS handshake failed");
    }
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      const char* name = gnutls_alert_get_name(gnutls_alert_get(session));
      return Error(std::string("the peer sent the TLS alert \"") + (name ? name : "unknown") + "\"")
          .context("TLS handshake failed");
    }
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PULL_ERROR) {
      return Error("connection closed by peer", ErrorKind::UnexpectedEof)
          .context("TLS handshake failed");
    }
    return gnutls_error(rc, "TLS handshake failed");
  }

  asio::ip::tcp::socket socket;
  gnutls_session_t session = nullptr;
  // Holding the context keeps the credentials the session uses alive as long as the stream.
  std::shared_ptr<TlsClientContext> client_context;
  std::shared_ptr<TlsServerContext> server_context;
  std::string host;

  // Ciphertext from in_pos to the end of `in` has not yet been given to GnuTLS.
  std::vector<std::uint8_t> in;
  std::size_t in_pos = 0;
  // Set when the socket reported end of stream; pull then answers 0 instead of EAGAIN.
  bool in_eof = false;
  std::vector<std::uint8_t> out;
  bool flushing = false;
  asio::steady_timer flushed;  // cancelled when a flush ends, to wake the writers that wait
  std::optional<Error> write_error;
  // Set by close(); each operation and each wait checks it, so pending work ends with
  // closed_error().
  bool closed = false;
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::client(asio::ip::tcp::socket socket,
                                                     std::shared_ptr<TlsClientContext> context,
                                                     std::string host) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  auto setup = impl->setup(GNUTLS_CLIENT, context->impl().credentials);
  if (!setup) return std::move(setup).failure();
  impl->client_context = std::move(context);
  impl->host = std::move(host);
  asio::error_code ec;
  // make_address parses IPv4 and IPv6 text; a failure means the host is treated as a DNS name.
  asio::ip::make_address(impl->host, ec);
  if (ec) {
    // Server name indication is for names only, never for addresses.
    const int rc = gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, impl->host.data(),
                                          impl->host.size());
    if (rc < 0) return fail(gnutls_error(rc, "cannot set the TLS server name"));
  }
  // The chain is checked against the trust store and the certificate against the host name
  // (an address is matched against the certificate's IP address entries) during the handshake.
  gnutls_session_set_verify_cert(impl->session, impl->host.c_str(), 0);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Result<std::unique_ptr<TlsStream>> TlsStream::server(asio::ip::tcp::socket socket,
                                                     std::shared_ptr<TlsServerContext> context) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  auto setup = impl->setup(GNUTLS_SERVER, context->impl().credentials);
  if (!setup) return std::move(setup).failure();
  // A server stream does not ask the client for a certificate.
  gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_IGNORE);
  impl->server_context = std::move(context);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

// Loops until GnuTLS finishes: after each call its output is flushed, GNUTLS_E_AGAIN leads to
// reading more ciphertext, other non-fatal codes just repeat the call, and a fatal code ends the
// handshake with an error.
asio::awaitable<Result<void>> TlsStream::handshake() {
  Impl& s = *impl_;
  for (;;) {
    if (s.closed) co_return fail(s.closed_error().context("TLS handshake failed"));
    const int rc = gnutls_handshake(s.session);
    // What GnuTLS wrote goes out first, an alert on failure included.
    auto flushed = co_await s.flush();
    if (rc == GNUTLS_E_SUCCESS) {
      if (!flushed) co_return fail(std::move(flushed).error().context("TLS handshake failed"));
      co_return Result<void>();
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (!flushed) co_return fail(std::move(flushed).error().context("TLS handshake failed"));
      auto more = co_await s.read_more();
      if (!more) co_return fail(std::move(more).error().context("TLS handshake failed"));
      continue;
    }
    if (gnutls_error_is_fatal(rc) == 0) continue;
    // Tells the peer why (e.g. "unknown CA"), as far as the connection still carries it.
    Error error = s.handshake_error(rc);
    // No alert is sent back when the failure was the peer's own fatal alert; the flush result is
    // ignored because the handshake error is returned either way.
    if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED && gnutls_alert_send_appropriate(s.session, rc) >= 0) {
      (void)co_await s.flush();
    }
    co_return fail(std::move(error));
  }
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  Impl& s = *impl_;
  for (;;) {
    if (s.closed) co_return fail(s.closed_error());
    // Returns plaintext byte counts, and 0 once the peer's close_notify has arrived.
    const ssize_t rc = gnutls_record_recv(s.session, buffer.data(), buffer.size());
    if (!s.out.empty()) {
      // Reading may make GnuTLS answer (a key update); a failure to send that shows here
      // unless data came, and on the next call then.
      auto flushed = co_await s.flush();
      if (!flushed && rc <= 0) co_return std::move(flushed).failure();
    }
    if (rc >= 0) co_return static_cast<std::size_t>(rc);
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      auto more = co_await s.read_more();
      if (!more) co_return std::move(more).failure();
      continue;
    }
    // Arises when pull reported end of stream before a close_notify record.
    if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return fail(Error("connection closed without TLS close_notify", ErrorKind::UnexpectedEof));
    }
    if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
    co_return fail(gnutls_error(static_cast<int>(rc), "TLS read failed"));
  }
}

// Encrypts at most kMaxWriteBatch bytes in records of at most kMaxRecord, then flushes once. For
// example, 100000 bytes give a limit of 65536, four sends of 16384, and a return of 65536, so the
// caller must send the rest again.
asio::awaitable<Result<std::size_t>> TlsStream::write_some(std::span<const std::uint8_t> bytes) {
  Impl& s = *impl_;
  if (s.closed) co_return fail(s.closed_error());
  if (s.write_error) co_return fail(*s.write_error);
  std::size_t taken = 0;
  const std::size_t limit = std::min(bytes.size(), kMaxWriteBatch);
  while (taken < limit) {
    const std::size_t chunk = std::min(kMaxRecord, limit - taken);
    const ssize_t rc = gnutls_record_send(s.session, bytes.data() + taken, chunk);
    // Since push accepts everything, an empty `out` means flushing cannot help, so the call fails
    // rather than looping.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Repeated with the same data once what is buffered has gone out.
      if (s.out.empty()) co_return fail(Error("TLS write stalled"));
      auto flushed = co_await s.flush();
      if (!flushed) co_return std::move(flushed).failure();
      continue;
    }
    if (rc < 0) {
      // Once some bytes were encrypted, that count is flushed and returned instead of the error.
      if (taken > 0) break;
      co_return fail(gnutls_error(static_cast<int>(rc), "TLS write failed"));
    }
    taken += static_cast<std::size_t>(rc);
  }
  auto flushed = co_await s.flush();
  if (!flushed) co_return std::move(flushed).failure();
  co_return taken;
}

asio::awaitable<Result<void>> TlsStream::shutdown() {
  Impl& s = *impl_;
  if (s.closed) co_return fail(s.closed_error());
  for (;;) {
    // GNUTLS_SHUT_WR only queues close_notify in `out`; the flush is what sends it.
    const int rc = gnutls_bye(s.session, GNUTLS_SHUT_WR);
    auto flushed = co_await s.flush();
    if (!flushed) co_return std::move(flushed).failure();
    if (rc == GNUTLS_E_SUCCESS) co_return Result<void>();
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      co_return fail(gnutls_error(rc, "TLS shutdown failed"));
    }
  }
}

// Errors from shutting down and closing the socket are ignored. Closing the socket ends its
// pending reads and writes, and cancelling the timer wakes writers waiting in flush, which then
// see closed and fail.
void TlsStream::close() {
  Impl& s = *impl_;
  s.closed = true;
  asio::error_code ignored;
  s.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  s.socket.close(ignored);
  s.flushed.cancel();
}

}  // namespace wendrel::p2p
