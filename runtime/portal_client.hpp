// The agent's HTTP client for the portal: every conversation is one request to a path under the
// portal's base URL, answered by an HTTP status and a JSON body.
//
// Requests block their thread (at most the client's time limit, 20 s), so callers run them off
// the async runtime's workers. An HTTP error status is an answer like any other; only a failure
// before the status arrived, or while reading the body, is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/binding_files.hpp"
#include "runtime/environment.hpp"
#include "runtime/proxy_choice.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel {

// The user agent of every request: the product word, "-agent/" and the version text.
inline constexpr std::string_view kUserAgent = "wendrel-agent/0.1.21";

// The platform the program runs on, as the portal is told (heartbeats, host facts).
#ifdef _WIN32
inline constexpr std::string_view kAgentOs = "windows";
#else
inline constexpr std::string_view kAgentOs = "linux";
#endif

// The overall limit of one request: name lookup, connecting, TLS, sending, and receiving the
// status, the headers and the whole body.
inline constexpr std::chrono::milliseconds kPortalTimeout{20'000};
// The longest answer body read.
inline constexpr std::size_t kPortalMaxBody = 10 * 1024 * 1024;

struct PortalClientOptions {
  std::chrono::milliseconds timeout = kPortalTimeout;
  std::size_t max_body = kPortalMaxBody;
  // None: chosen from the process environment when the client is built (`choose_proxy`).
  std::optional<ProxyChoice> proxy;
  // A PEM file of the certificates to trust in place of the system's root certificates (for
  // tests against a portal with a throwaway certificate); empty for the system's.
  std::string ca_file;
};

// An answer of the portal: the HTTP status and the body read as JSON (null when the body is
// empty or is not one well-formed JSON value). A body that has text but does not read (cut off,
// not JSON) leaves the reader's message in `body_error`, so that a caller expecting a record
// reports what was wrong with the text rather than a null.
struct PortalAnswer {
  Json body;
  std::uint16_t status = 0;
  std::optional<std::string> body_error;
};

// The answer's body for a caller that expects a JSON value: an error "the answer is not JSON:
// {reader's message}" for a body that has text but does not read.
Result<const Json*> answer_json(const PortalAnswer& answer);

// The portal's base URL (without trailing "/") and the HTTP client set up for it. A cheap handle:
// copies share the settings and the kept-alive connections, and may be used from several
// threads at once. Nothing in it changes after it is built.
class PortalClient {
 public:
  const std::string& base() const;
  // The proxy the requests go through, fixed when the client was built.
  const ProxyChoice& proxy() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  friend PortalClient portal_client(std::string_view base_url, PortalClientOptions options);
  explicit PortalClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The client for `base_url`, every trailing "/" cut off. It cannot fail: a malformed URL shows
// only when a request is made.
PortalClient portal_client(std::string_view base_url, PortalClientOptions options = {});

// The exact text a request body is sent as: two spaces of indent a level, the members of every
// object in ascending byte order of their names. Fails (kind InvalidInput) only for a text that
// is not UTF-8.
Result<std::string> portal_body_text(const Json& body);

// POSTs `body` (as `portal_body_text`, content type "application/json; charset=utf-8") to the
// base URL followed directly by `path` ("/api/link/heartbeat"). Errors carry the HTTP client's
// description of a transport failure (name lookup, connection, TLS, proxy, the time limit, a
// malformed URL) or of a body that could not be read (cut off, longer than the limit, not UTF-8);
// a timeout has kind TimedOut.
Result<PortalAnswer> portal_post(const PortalClient& client, std::string_view path,
                                 const Json& body);
// As `portal_post`, reading at most `max_body` bytes of the answer (and never more than the
// client's own bound): "the answer body is longer than {max_body} bytes" beyond.
Result<PortalAnswer> portal_post(const PortalClient& client, std::string_view path,
                                 const Json& body, std::size_t max_body);

// As `portal_post`, with the header "Authorization: Bearer {token}".
Result<PortalAnswer> portal_post_authed(const PortalClient& client, std::string_view path,
                                        const SecretString& token, const Json& body);

// A GET of the base URL followed by `path`, optionally with the bearer header; the answer and
// the errors as for `portal_post`.
Result<PortalAnswer> portal_get(const PortalClient& client, std::string_view path);
Result<PortalAnswer> portal_get(const PortalClient& client, std::string_view path,
                                const SecretString& token);

// The member "error" of an answer's body when the body is an object and the member a string
// (an empty string included); none otherwise.
std::optional<std::string> portal_error_code(const Json& body);
std::optional<std::string> portal_error_code(const PortalAnswer& answer);

// How a refusal reads in logs and replies: "{message} ({code})" when the body has both a
// non-empty "message" and a non-empty "error" string, else whichever of the two it has, else
// "HTTP {status}".
std::string portal_error_text(const PortalAnswer& answer);

// This computer as the portal sees it.
struct HostFacts {
  // The computer's name (`platform::computer_name`); "unknown" when the system gives none.
  std::string hostname;
  std::string os;       // kAgentOs
  std::string version;  // kAgentVersion

  friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

// Asks the system on every call.
HostFacts host_facts();
HostFacts host_facts(const std::optional<std::string>& computer_name);

}  // namespace wendrel
