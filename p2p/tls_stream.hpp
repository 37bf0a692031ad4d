// TLS over a TCP socket with GnuTLS, driven by Asio without blocking a thread: GnuTLS reads from
// and writes to memory buffers, which coroutines fill from and drain to the socket.
//
// A stream lives on one strand: all calls come from it. One read and one write may be pending at
// the same time (the halves are awaited independently).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "p2p/byte_stream.hpp"
#include "support/result.hpp"

namespace wendrel::p2p {

// What a TLS client trusts: the system's certificate store and, optionally, extra CA
// certificates (PEM). Shared by any number of streams.
class TlsClientContext {
 public:
  struct Options {
    bool system_trust = true;
    std::string extra_ca_pem;  // one or more PEM certificates; empty for none
  };
  static Result<std::shared_ptr<TlsClientContext>> create(const Options& options);
  static Result<std::shared_ptr<TlsClientContext>> create() { return create(Options{}); }
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TlsClientContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TLS server's certificate chain and key.
class TlsServerContext {
 public:
  // `certificate_chain_pem`: the server's certificate first, then intermediates.
  static Result<std::shared_ptr<TlsServerContext>> from_pem(std::string_view certificate_chain_pem,
                                                            std::string_view key_pem);
  static Result<std::shared_ptr<TlsServerContext>> from_files(const std::string& certificate_path,
                                                              const std::string& key_path);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TlsServerContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TlsStream final : public ByteStream {
 public:
  // A client over a connected socket; `host` (a domain, or an IP address without brackets) is
  // sent as SNI when it is a domain and the certificate must be valid for it. Call
  // handshake() next.
  static Result<std::unique_ptr<TlsStream>> client(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<TlsClientContext> context,
                                                   std::string host);
  // A server over an accepted socket. Call handshake() next.
  static Result<std::unique_ptr<TlsStream>> server(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<TlsServerContext> context);
  ~TlsStream() override;

  // Runs the TLS handshake. A certificate that does not verify fails with "certificate
  // verification failed: " and GnuTLS's reasons; close() ends it early.
  asio::awaitable<Result<void>> handshake();

  // 0 after the peer's close_notify; a TCP end without it is an error (UnexpectedEof).
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override;
  // Sends close_notify (no wait for the peer's).
  asio::awaitable<Result<void>> shutdown();
  void close() override;

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::p2p
