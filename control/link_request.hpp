// The request that opens every link conversation: one JSON object on one line, read into `Raw`
// and checked into a `LinkRequest`. The service trusts nothing the client sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/window_connection.hpp"
#include "support/error.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel {

struct CodeRequest {
  std::string code;  // trimmed, 1 to 200 bytes
};

struct LoginRequest {
  std::optional<std::string> name;  // trimmed, 1 to 100 bytes
  std::optional<std::string> mode;  // "self" or "gateway"
  std::string email;                // trimmed, 1 to 320 bytes
  SecretString password;            // as sent, 1 to 1024 bytes
  std::vector<std::string> allow;   // trimmed entries; empty unless the mode is "gateway"
  std::optional<std::uint64_t> database_id;
};

struct ProviderRequest {
  std::optional<std::string> name;
  std::optional<std::string> mode;
  SecretString code;      // as sent, at most 512 bytes, not blank
  SecretString verifier;  // a PKCE verifier
  std::vector<std::string> allow;
  std::optional<std::uint64_t> database_id;
};

struct ListRequest {};

struct LoggingRequest {
  bool on = false;
};

// The authority a removal comes with.
struct RemoveByLogin {
  std::string email;
  SecretString password;
};
struct RemoveByProvider {
  SecretString code;
  SecretString verifier;
};
struct RemoveByAdmin {};
using RemoveAuth = std::variant<RemoveByLogin, RemoveByProvider, RemoveByAdmin>;

struct RemoveRequest {
  std::string agent_id;
  RemoveAuth authority;
};

using LinkRequest = std::variant<CodeRequest, LoginRequest, ProviderRequest, ListRequest,
                                 LoggingRequest, RemoveRequest>;

// A refused request line; its reply code is "bad_request".
struct EnrollRequestError {
  enum class Kind { Malformed, Unsupported, Invalid };
  Kind kind = Kind::Malformed;
  std::uint64_t version = 0;  // Unsupported
  std::string what;           // Invalid: a member name or a sentence

  // "the enrolment request is not valid JSON of the expected shape"
  // "the enrolment request has version {}; this agent reads version 1"
  // "the enrolment request is incomplete: {}"
  std::string text() const;

  static EnrollRequestError malformed() { return {Kind::Malformed, 0, {}}; }
  static EnrollRequestError unsupported(std::uint64_t v) { return {Kind::Unsupported, v, {}}; }
  static EnrollRequestError invalid(std::string what) {
    return {Kind::Invalid, 0, std::move(what)};
  }
  friend bool operator==(const EnrollRequestError&, const EnrollRequestError&) = default;
};

// The general error carrying `error` (message: its text), and the request error an error
// carries.
Error as_error(EnrollRequestError error);
std::optional<EnrollRequestError> request_error_of(const Error& error);

// Reads one request line (with or without its "\n") into a `LinkRequest`. Errors: an
// `EnrollRequestError`.
Result<LinkRequest> link_request_from_line(std::string_view line);

// Reads the request line of a conversation and checks it. Errors: those of `read_window_line`;
// "the Wendrel window sent no request" when the stream ended at once; an `EnrollRequestError`.
// The line is wiped once read.
Result<LinkRequest> parse_link_request(WindowConnection& connection);

// `text` trimmed of white space when that leaves 1 to `limit` bytes; none otherwise.
std::optional<std::string> bounded_text(const std::optional<std::string>& text, std::size_t limit);

// 43 to 128 bytes, each A-Z, a-z, 0-9, "-", ".", "_" or "~".
bool is_pkce_verifier(std::string_view text);

// The allow entries kept for `mode`: trimmed, empty ones dropped; none may be left unless the
// mode is "gateway", which needs 1 to 64 entries of at most 100 bytes that parse as an allow
// list. Error: `Invalid` "allow".
Result<std::vector<std::string>> check_allow(
    const std::optional<std::string>& mode, const std::optional<std::vector<std::string>>& entries);

}  // namespace wendrel
