// Relay URLs, parsed and serialized by the rules of the WHATWG URL Standard for the forms relays
// use.
//
// Any absolute URL parses (a scheme is all that is required of it); only http and https URLs can
// be connected to, which the relay client checks. What is covered:
// - special schemes (http, https, ws, wss, ftp, file): authority with optional credentials,
//   "\" read as "/", host as a domain (percent-decoded, lower-cased; ASCII only, there is no
//   international domain name mapping), an IPv4 address in any of the standard's number forms
//   (serialized dotted decimal) or an IPv6 address in brackets (serialized in its compressed
//   form); the scheme's default port is dropped; an empty path serializes as "/";
// - other schemes: an opaque host after "//", a path, or an opaque path ("mailto:x");
// - "." and ".." path segments are resolved; path, query, fragment and credentials are
//   percent-encoded with the standard's sets; query and fragment are kept.
// File URLs follow the standard except for its Windows drive-letter rules.
#pragma once

#include <asio/ip/address.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::p2p {

class RelayUrl {
 public:
  enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

  // Parses an absolute URL. Errors read like the standard's failures: "relative URL without a
  // base", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "empty host",
  // "invalid domain character", "invalid international domain name"; kind InvalidInput.
  static Result<RelayUrl> parse(std::string_view text);

  // The serialized form, e.g. "https://relay.example.com/".
  const std::string& text() const { return text_; }

  // Lower-case scheme without ":".
  const std::string& scheme() const { return scheme_; }
  // The serialized host ("relay.example.com", "127.0.0.1", "[::1]"); empty when there is none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The host address for an IPv4 or IPv6 host (without brackets), else none.
  std::optional<asio::ip::address> host_address() const;
  // The explicit port, or the scheme's default port; none for a scheme without default.
  std::optional<std::uint16_t> port() const;
  // The explicit port only (never the scheme's default, which is dropped when parsed).
  std::optional<std::uint16_t> explicit_port() const { return port_; }
  // The serialized path ("/" at least for special schemes; may be opaque).
  const std::string& path() const { return path_; }
  // Without the "?" / "#"; none when absent (an empty one is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // "host" or "host:port" as an HTTP Host header carries it (the port only when explicit).
  std::string host_header() const;
  // The path and query as an HTTP request target ("/", "/relay?x=1").
  std::string request_target() const;

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
    return a.text_ <=> b.text_;
  }

 private:
  RelayUrl() = default;

  std::string text_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), else none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace wendrel::p2p
