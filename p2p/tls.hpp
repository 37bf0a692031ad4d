// TLS 1.3 for QUIC with raw Ed25519 public keys in both directions (RFC 7250), over GnuTLS.
// Each side proves the key that is its endpoint id; the client also checks that the server's
// key is the id it dialed. ALPN is mandatory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/types.hpp"
#include "support/result.hpp"

namespace wendrel::p2p::detail {

// The priority every session uses: TLS 1.3 only, raw public keys only, no middlebox
// compatibility records (QUIC has none).
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
    "GCM:+CHACHA20-POLY1305:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK";

// The endpoint's key as GnuTLS credentials, shared by all its sessions.
class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> make(const SigningKeyPair& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// What tests change about a client's side of the handshake, to show how the server answers
// clients that are not ours.
struct ClientTlsOptions {
  std::string priority;     // empty: kTlsPriority
  bool present_key = true;  // false: the client has no key to show
};

// Ties a session to its QUIC connection (what ngtcp2's crypto helper reads from the session)
// and records what the peer-key check found.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  std::optional<EndpointId> expected;  // client: the id it dialed
  std::optional<EndpointId> peer;      // the key the peer proved
  std::string refusal;                 // why we refused the peer's key
};

class TlsSession {
 public:
  // `link` must outlive the session and stay at its address.
  static Result<TlsSession> server(const TlsContext& context, std::span<const std::string> alpns,
                                   TlsLink* link);
  static Result<TlsSession> client(const TlsContext& context, std::string_view alpn,
                                   const ClientTlsOptions& options, TlsLink* link);
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  ~TlsSession();

  gnutls_session_t get() const { return session_; }
  // The application protocol both sides agreed on.
  std::optional<std::string> selected_alpn() const;

 private:
  TlsSession() = default;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t own_credentials_ = nullptr;  // a keyless client's
  gnutls_priority_t own_priority_ = nullptr;                    // a test's priority
};

// "tls alert 42 (Certificate is bad)".
std::string tls_alert_text(std::uint8_t alert);

}  // namespace wendrel::p2p::detail
