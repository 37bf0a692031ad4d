/*
 * Builds GnuTLS sessions for QUIC in which each side is identified by a raw Ed25519 public key
 * rather than a certificate chain. TlsContext::make loads the endpoint's key pair into certificate
 * credentials and parses the fixed priority string, and every session can share both.
 * TlsSession::server and TlsSession::client start a session through ngtcp2's GnuTLS configure
 * helper, apply a priority, credentials and ALPN, then call link_session to store a pointer to the
 * caller's TlsLink in the session. During the handshake GnuTLS calls verify_peer, which reaches
 * the TlsLink through that pointer, extracts the peer's key, compares it with any dialed id, and
 * records either the peer's id or the reason for refusal. TlsSession owns the GnuTLS session and
 * any priority or credentials made for it alone, and frees them when destroyed.
 */
#include "p2p/tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace wendrel::p2p::detail {
namespace {

// An Ed25519 key as TLS carries it: the DER SubjectPublicKeyInfo.
constexpr std::size_t kEd25519SpkiSize = 44;

Error gnutls_error(const char* what, int code) {
  return Error(std::string(what) + ": " + gnutls_strerror(code));
}

// ngtcp2's crypto layer calls this with the ref stored on the session; user_data points back at
// the enclosing TlsLink, so the result is whatever the caller last stored in TlsLink::conn.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsLink*>(ref->user_data)->conn;
}

// The session pointer is the &link->ref set by link_session, so this is only valid for sessions
// that have gone through link_session.
TlsLink* link_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsLink*>(ref->user_data);
}

// Yields the 32-byte key only when every step agrees: the SPKI has the expected size, imports as
// DER, reports the Ed25519 algorithm, and exports as a raw point on the Ed25519 curve with 32
// bytes. Any other outcome gives nullopt, and the GnuTLS key is released on every path.
std::optional<EndpointId> ed25519_key_of(const gnutls_datum_t& spki) {
  if (spki.size != kEd25519SpkiSize) return std::nullopt;
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return std::nullopt;
  std::optional<EndpointId> out;
  gnutls_datum_t x{nullptr, 0};
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  if (gnutls_pubkey_import(key, &spki, GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      EndpointId id;
      std::memcpy(id.data(), x.data, id.size());
      out = id;
    }
    // The export allocated x.data, so it is freed whether or not the curve and size check passed.
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(key);
  return out;
}

// Reads the key the peer proved (GnuTLS has checked its possession by now) and accepts or
// refuses it.
int verify_peer(gnutls_session_t session) {
  // A negative return makes GnuTLS abort the handshake; the text left in link->refusal is the only
  // record of why.
  TlsLink* link = link_of(session);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    link->refusal = "the peer did not present a raw public key";
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* keys = gnutls_certificate_get_peers(session, &count);
  // Exactly one key is accepted: no key and several keys are refused alike.
  if (keys == nullptr || count != 1) {
    link->refusal = "the peer presented no key";
    return -1;
  }
  std::optional<EndpointId> key = ed25519_key_of(keys[0]);
  if (!key) {
    link->refusal = "the peer's key is not an Ed25519 key";
    return -1;
  }
  // With no expected id, as on the server's side, any valid Ed25519 key is accepted and recorded
  // as the peer.
  if (link->expected && *link->expected != *key) {
    link->refusal =
        "the peer's key " + to_string(*key) + " is not the dialed id " + to_string(*link->expected);
    return -1;
  }
  link->peer = *key;
  return 0;
}

Result<void> set_alpns(gnutls_session_t session, std::span<const std::string> alpns,
                       unsigned flags) {
  // Each datum borrows the bytes of its string, so `alpns` must stay alive for this call.
  std::vector<gnutls_datum_t> list;
  for (const std::string& alpn : alpns) {
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                    static_cast<unsigned>(alpn.size())});
  }
  int rv =
      gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()), flags);
  if (rv < 0) return fail(gnutls_error("cannot set the application protocols", rv));
  return {};
}

// Starts `*session` for QUIC in the role `role` (GNUTLS_SERVER or GNUTLS_CLIENT), set up by
// `configure`. No tickets: a resumed session would skip the key exchange that proves the peer's
// id.
Result<void> start_quic_session(gnutls_session_t* session, unsigned int role,
                                int (*configure)(gnutls_session_t)) {
  // GNUTLS_ENABLE_RAWPK lets the priority's raw-public-key certificate types take effect.
  int rv = gnutls_init(
      session, role | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv < 0) return fail(gnutls_error("cannot start a TLS session", rv));
  // On failure the session created by gnutls_init stays in *session, so its owner's destructor
  // still frees it.
  if (configure(*session) != 0) {
    return fail(Error("cannot set up the TLS session for QUIC"));
  }
  return {};
}

// Ties `session` to its connection through `link`, and checks the peer's key once received.
void link_session(gnutls_session_t session, TlsLink* link) {
  // The ref lives inside `link`, which is why the link must not move while the session exists.
  link->ref.get_conn = conn_of;
  link->ref.user_data = link;
  gnutls_session_set_ptr(session, &link->ref);
  gnutls_session_set_verify_function(session, verify_peer);
}

}  // namespace

// On each failure, only what nothing else owns yet is freed here; credentials_ is freed by the
// context's destructor when the unique_ptr goes out of scope.
Result<std::unique_ptr<TlsContext>> TlsContext::make(const SigningKeyPair& identity) {
  std::unique_ptr<TlsContext> context(new TlsContext());
  int rv = gnutls_certificate_allocate_credentials(&context->credentials_);
  if (rv < 0) return fail(gnutls_error("cannot make TLS credentials", rv));

  const PublicKey& public_key = identity.public_key();
  gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()),
                   static_cast<unsigned>(public_key.size())};
  // The private key is imported from the identity's seed together with its public point.
  gnutls_datum_t k{const_cast<unsigned char*>(identity.seed().data()),
                   static_cast<unsigned>(identity.seed().size())};

  gnutls_privkey_t private_key = nullptr;
  gnutls_privkey_init(&private_key);
  rv = gnutls_privkey_import_ecc_raw(private_key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    gnutls_privkey_deinit(private_key);
    return fail(gnutls_error("cannot load the endpoint key", rv));
  }
  // A separate public-key object is built from the same point because the raw-key certificate is
  // made from it.
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_pubkey_init(&pubkey);
  rv = gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv < 0) {
    gnutls_pubkey_deinit(pubkey);
    gnutls_privkey_deinit(private_key);
    return fail(gnutls_error("cannot load the endpoint key", rv));
  }
  gnutls_pcert_st pcert;
  rv = gnutls_pcert_import_rawpk(&pcert, pubkey, 0);  // pcert now owns pubkey
  if (rv < 0) {
    gnutls_pubkey_deinit(pubkey);
    gnutls_privkey_deinit(private_key);
    return fail(gnutls_error("cannot load the endpoint key", rv));
  }
  // The credentials take over the key and the certificate's contents.
  rv = gnutls_certificate_set_key(context->credentials_, nullptr, 0, &pcert, 1, private_key);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(private_key);
    return fail(gnutls_error("cannot load the endpoint key", rv));
  }

  // Every session that keeps the default uses this one parsed priority.
  const char* where = nullptr;
  rv = gnutls_priority_init(&context->priority_, kTlsPriority, &where);
  if (rv < 0) return fail(gnutls_error("cannot set the TLS priority", rv));
  return context;
}

// Members start as nullptr, so a context whose make failed partway frees only what was allocated.
TlsContext::~TlsContext() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// The moved-from session is left all-null, so its destructor frees nothing.
TlsSession::TlsSession(TlsSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      own_credentials_(std::exchange(other.own_credentials_, nullptr)),
      own_priority_(std::exchange(other.own_priority_, nullptr)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    // The current resources move into `dropped` and are freed when it leaves the block, after this
    // object has taken over other's.
    TlsSession dropped(std::move(*this));
    session_ = std::exchange(other.session_, nullptr);
    own_credentials_ = std::exchange(other.own_credentials_, nullptr);
    own_priority_ = std::exchange(other.own_priority_, nullptr);
  }
  return *this;
}

TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (own_priority_ != nullptr) gnutls_priority_deinit(own_priority_);
  if (own_credentials_ != nullptr) gnutls_certificate_free_credentials(own_credentials_);
}

Result<TlsSession> TlsSession::server(const TlsContext& context, std::span<const std::string> alpns,
                                      TlsLink* link) {
  // Every early return destroys `out`, which frees a partly set up session.
  TlsSession out;
  auto started = start_quic_session(&out.session_, GNUTLS_SERVER,
                                    ngtcp2_crypto_gnutls_configure_server_session);
  if (!started) return std::move(started).failure();
  int rv = gnutls_priority_set(out.session_, context.priority());
  if (rv < 0) return fail(gnutls_error("cannot set the TLS priority", rv));
  rv = gnutls_credentials_set(out.session_, GNUTLS_CRD_CERTIFICATE, context.credentials());
  if (rv < 0) return fail(gnutls_error("cannot set the TLS credentials", rv));
  // The server demands the client's raw key, so verify_peer runs on the client's identity as well.
  gnutls_certificate_server_set_request(out.session_, GNUTLS_CERT_REQUIRE);
  // MANDATORY makes the handshake fail when no protocol is shared; SERVER_PRECEDENCE lets the
  // order in `alpns` decide when the client offers several.
  auto set = set_alpns(out.session_, alpns, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (!set) return std::move(set).failure();
  link_session(out.session_, link);
  return out;
}

Result<TlsSession> TlsSession::client(const TlsContext& context, std::string_view alpn,
                                      const ClientTlsOptions& options, TlsLink* link) {
  TlsSession out;
  auto started = start_quic_session(&out.session_, GNUTLS_CLIENT,
                                    ngtcp2_crypto_gnutls_configure_client_session);
  if (!started) return std::move(started).failure();
  int rv = 0;
  gnutls_priority_t priority = context.priority();
  // A non-empty test priority is parsed into own_priority_, which the session then owns and frees.
  if (!options.priority.empty()) {
    const char* where = nullptr;
    rv = gnutls_priority_init(&out.own_priority_, options.priority.c_str(), &where);
    if (rv < 0) return fail(gnutls_error("cannot set the TLS priority", rv));
    priority = out.own_priority_;
  }
  rv = gnutls_priority_set(out.session_, priority);
  if (rv < 0) return fail(gnutls_error("cannot set the TLS priority", rv));
  gnutls_certificate_credentials_t credentials = context.credentials();
  // A keyless client gets fresh, empty credentials, so it has no key to show when the server asks.
  if (!options.present_key) {
    rv = gnutls_certificate_allocate_credentials(&out.own_credentials_);
    if (rv < 0) return fail(gnutls_error("cannot make TLS credentials", rv));
    credentials = out.own_credentials_;
  }
  rv = gnutls_credentials_set(out.session_, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0) return fail(gnutls_error("cannot set the TLS credentials", rv));
  // Copied into a std::string so that set_alpns can take it as a one-element span; the client
  // offers this single protocol.
  std::string name(alpn);
  auto set = set_alpns(out.session_, std::span<const std::string>(&name, 1), GNUTLS_ALPN_MANDATORY);
  if (!set) return std::move(set).failure();
  link_session(out.session_, link);
  return out;
}

std::optional<std::string> TlsSession::selected_alpn() const {
  gnutls_datum_t selected{nullptr, 0};
  // Both a failed query and an empty selection come back as nullopt.
  if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0 || selected.size == 0) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::string tls_alert_text(std::uint8_t alert) {
  std::string out = "tls alert " + std::to_string(alert);
  // The name is added only when GnuTLS knows the code; otherwise the text is just "tls alert " and
  // the number.
  if (const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))) {
    out += " (";
    out += name;
    out += ")";
  }
  return out;
}

}  // namespace wendrel::p2p::detail
