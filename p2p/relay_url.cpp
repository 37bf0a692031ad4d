/*
 * Parses a URL string into scheme, credentials, host, port, path, query and fragment, and rebuilds
 * a normalized text form from those parts. RelayUrl::parse strips whitespace, reads the scheme,
 * then takes one of four branches (file, authority, slash path or opaque path) before reading the
 * query and fragment. Hosts go through parse_host, which handles bracketed IPv6, opaque hosts of
 * non-special schemes, and ASCII domains that may turn out to be IPv4 numbers. The accessors at
 * the end derive an IP address, effective port, Host header and request target from the stored
 * parts.
 */
#include "p2p/relay_url.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace wendrel::p2p {
namespace {

// Every parse failure in this file is reported with the InvalidInput kind.
Error url_error(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidInput);
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Assumes is_hex(c) already holds; any other character falls through to the last case and yields a
// meaningless value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Special schemes accept backslash as a path separator, require a host, may have default ports and
// get their host parsed as a domain or IPv4 address.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The standard's percent-encode sets, each including the ones before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are encoded in every set; each case adds its own characters on top
// of a smaller set, so '?' stays literal in a query but is encoded in a path.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enum.
  return true;
}

// Appends to `out` rather than replacing it, with uppercase hex: a space becomes "%20" and byte
// 0xC3 becomes "%C3".
void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is copied as is, so "%zz" survives unchanged; "%41"
    // gives 4*16+1 = 65, the letter 'A'.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Characters that no host may contain, whether opaque or a domain.
bool forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse controls, '%' and DEL; as this runs after decoding, an encoded forbidden
// character such as "%2F" is refused too.
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "", and text with no dot gives one part.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values beyond 2^40 are clamped there: they fail the range checks all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part, as in "1..2", is not a number.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The clamp keeps long digit runs from overflowing; any value this large already exceeds the
    // largest limit parse_ipv4 allows (2^32).
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a special host is to be read as IPv4: one trailing dot is ignored, then the last
// label must be all digits or a valid hex/octal number, so "1.2.3.4." is true and "example.com"
// false.
bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last)
      digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four dotted parts cannot be an IPv4 address.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit one byte; the last fills all the remaining bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part's limit is 256^(5-n): 2^8 with four parts, 2^32 with one. For "1.2.3", the limit
  // is 2^16 and the address is 1<<24 + 2<<16 + 3, printed as 1.2.0.3.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills eight 16-bit pieces left to right, with `compress` holding the piece index where "::"
// appeared; pieces written after it are moved to the end once the input is read.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  // A leading "::" skips both colons and marks piece 1 as the compression point, so "::1" stores 1
  // in piece 1 before it is moved.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < end) {
    // A ninth piece is one too many.
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth one then fails below because it is neither ':'
    // nor '.'.
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A dotted IPv4 tail: rewinds over the digits just read and parses them again as four decimal
    // octets, which must fit in the last two pieces (piece at most 6); an octet with a leading
    // zero is refused.
    if (p < end && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < end) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= end || !is_digit(in[p])) return std::nullopt;
        while (p < end && is_digit(in[p])) {
          const auto digit = static_cast<unsigned>(in[p] - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            *part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two octets make one piece: "1.2" gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      // A single trailing colon is invalid.
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Example "1::2": piece 0 is 1, compress is 1, piece 1 is 2; one swap moves the 2 to piece 7,
  // giving 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed, and the strict comparison keeps the
  // first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; a later zero after a nonzero piece is printed normally
    // because the flag resets.
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // At the start "::" is needed because no earlier piece wrote a colon; elsewhere the previous
      // piece already did, so "1::" ends up correct.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (unsigned shift = 16; shift > 0;) {
      shift -= 4;
      const unsigned digit = (unsigned{address[i]} >> shift) & 0xfu;
      // Leading zero digits are dropped, but the last digit always prints, so a zero piece shows
      // as "0".
      if (digit != 0 || started || shift == 0) {
        out += kDigits[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct ParsedHost {
  RelayUrl::HostKind kind;
  std::string text;
};

// Returns the host's kind and serialized text: bracketed input is IPv6, non-special schemes get an
// opaque host, and special ones a lowercase ASCII domain or a normalized IPv4 address.
Result<ParsedHost> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // The brackets stay in the serialized text; host_address strips them again.
    if (in.back() != ']') return fail(url_error("invalid IPv6 address"));
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return fail(url_error("invalid IPv6 address"));
    return ParsedHost{RelayUrl::HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (!special) {
    for (char c : in) {
      if (forbidden_host_char(c)) return fail(url_error("invalid domain character"));
    }
    std::string out;
    // Opaque hosts keep their percent sequences; only controls and non-ASCII bytes get encoded.
    percent_encode(out, in, EncodeSet::C0Control);
    return ParsedHost{out.empty() ? RelayUrl::HostKind::Empty : RelayUrl::HostKind::Opaque,
                      std::move(out)};
  }
  // Decoding comes first, so "%41" ends up as "a" once lowered.
  std::string domain = percent_decode(in);
  // Without an international domain name mapping, only ASCII names are accepted.
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return fail(url_error("invalid international domain name"));
    }
    c = lower(c);
  }
  if (domain.empty()) return fail(url_error("empty host"));
  for (char c : domain) {
    if (forbidden_domain_char(c)) return fail(url_error("invalid domain character"));
  }
  // A name whose last label looks numeric must be a valid address, so "example.123" fails instead
  // of being kept as a domain.
  if (ends_in_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return fail(url_error("invalid IPv4 address"));
    return ParsedHost{RelayUrl::HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return ParsedHost{RelayUrl::HostKind::Domain, std::move(domain)};
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Accepts ".." with either dot percent-encoded in either case, such as ".%2E" or "%2e%2E".
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  }
  if (s.size() == 6) {
    const auto a = s.substr(0, 3);
    const auto b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

// Path segments up to "?" or "#", the leading "/" already consumed. Gives the position after
// the path.
std::size_t parse_path(std::string_view in, std::size_t p, bool special,
                       std::vector<std::string>& segments) {
  // Backslash separates segments only for special schemes.
  auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  for (;;) {
    std::size_t q = p;
    while (q < in.size() && !separator(in[q]) && in[q] != '?' && in[q] != '#')
      ++q;
    const std::string_view raw = in.substr(p, q - p);
    const bool more = q < in.size() && separator(in[q]);
    // ".." drops the previous segment; when it is the last segment an empty one is added so a
    // trailing slash stays: "/a/b/.." yields "/a/".
    if (double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (single_dot(raw)) {
      // "." is dropped, except at the end, where "/a/." yields "/a/".
      if (!more) segments.emplace_back();
    } else {
      std::string segment;
      percent_encode(segment, raw, EncodeSet::Path);
      segments.push_back(std::move(segment));
    }
    if (!more) return q;
    p = q + 1;
  }
}

// `ok` tells an empty port (no value, still valid) from a bad one; checking the range after every
// digit keeps the 32-bit value from overflowing.
std::optional<std::uint16_t> parse_port(std::string_view digits, bool& ok) {
  ok = true;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      ok = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Schemes with no entry here, file included, have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const std::string_view in(input);

  RelayUrl url;
  std::size_t p = 0;
  // Only absolute URLs are handled: a letter, then letters, digits, '+', '-' or '.', then ':'.
  if (in.empty() || !is_alpha(in[0])) return fail(url_error("relative URL without a base"));
  while (p < in.size() &&
         (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    ++p;
  }
  if (p >= in.size() || in[p] != ':') return fail(url_error("relative URL without a base"));
  for (char c : in.substr(0, p))
    url.scheme_ += lower(c);
  ++p;
  const bool special = is_special(url.scheme_);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::vector<std::string> segments;
  std::optional<std::string> opaque_path;
  bool has_host = false;

  if (url.scheme_ == "file") {
    has_host = true;
    url.host_kind_ = HostKind::Empty;
    if (p + 1 < in.size() && slash(in[p]) && slash(in[p + 1])) {
      p += 2;
      std::size_t q = p;
      while (q < in.size() && !slash(in[q]) && in[q] != '?' && in[q] != '#')
        ++q;
      const std::string_view host = in.substr(p, q - p);
      if (!host.empty()) {
        auto parsed = parse_host(host, true);
        if (!parsed) return std::move(parsed).failure();
        if (parsed->text != "localhost") {
          url.host_kind_ = parsed->kind;
          url.host_ = std::move(parsed->text);
        }
      }
      p = q;
    }
    if (p < in.size() && slash(in[p])) ++p;
    p = parse_path(in, p, special, segments);
  } else if (special || (p + 1 < in.size() && in[p] == '/' && in[p + 1] == '/')) {
    // Authority: for special schemes any run of slashes may lead to it.
    if (special) {
      while (p < in.size() && slash(in[p]))
        ++p;
    } else {
      p += 2;
    }
    std::size_t q = p;
    while (q < in.size() && !slash(in[q]) && in[q] != '?' && in[q] != '#')
      ++q;
    std::string_view authority = in.substr(p, q - p);
    p = q;
    // The last '@' ends the credentials, so in "a@b@host" the username becomes "a%40b".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // The first colon splits username from password; any later colon is encoded inside the
      // password.
      const std::size_t colon = userinfo.find(':');
      // Earlier "@" signs belong to the credentials and are encoded there.
      percent_encode(url.username_, userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        percent_encode(url.password_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      }
      if (authority.empty()) return fail(url_error("empty host"));
    }
    bool brackets = false;
    std::size_t colon = std::string_view::npos;
    // A colon inside brackets belongs to an IPv6 address; the first one outside them starts the
    // port.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') brackets = true;
      if (authority[i] == ']') brackets = false;
      if (authority[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() && special) return fail(url_error("empty host"));
    if (host.empty() && colon != std::string_view::npos) return fail(url_error("empty host"));
    auto parsed = parse_host(host, special);
    if (!parsed) return std::move(parsed).failure();
    has_host = true;
    url.host_kind_ = parsed->kind;
    url.host_ = std::move(parsed->text);
    if (colon != std::string_view::npos) {
      bool ok = false;
      auto port = parse_port(authority.substr(colon + 1), ok);
      if (!ok) return fail(url_error("invalid port number"));
      if (port && port != default_port(url.scheme_)) url.port_ = port;
    }
    if (special) {
      if (p < in.size() && slash(in[p])) ++p;
      p = parse_path(in, p, special, segments);
    } else if (p < in.size() && in[p] == '/') {
      p = parse_path(in, p + 1, special, segments);
    }
  } else if (p < in.size() && in[p] == '/') {
    p = parse_path(in, p + 1, special, segments);
  } else {
    // Opaque path for non-special schemes without a slash, such as "mailto:a@b"; only controls and
    // non-ASCII are encoded.
    std::size_t q = p;
    while (q < in.size() && in[q] != '?' && in[q] != '#')
      ++q;
    opaque_path.emplace();
    percent_encode(*opaque_path, in.substr(p, q - p), EncodeSet::C0Control);
    p = q;
  }

  if (p < in.size() && in[p] == '?') {
    std::size_t q = in.find('#', p);
    if (q == std::string_view::npos) q = in.size();
    url.query_.emplace();
    // Special schemes also encode the single quote in the query.
    percent_encode(*url.query_, in.substr(p + 1, q - p - 1),
                   special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    p = q;
  }
  if (p < in.size() && in[p] == '#') {
    url.fragment_.emplace();
    percent_encode(*url.fragment_, in.substr(p + 1), EncodeSet::Fragment);
  }

  if (opaque_path) {
    url.path_ = std::move(*opaque_path);
  } else {
    for (const auto& segment : segments)
      url.path_ += "/" + segment;
  }

  std::string& out = url.text_;
  out = url.scheme_ + ":";
  if (has_host) {
    out += "//";
    // Credentials are written only when one of them is set, and the colon only with a password.
    if (!url.username_.empty() || !url.password_.empty()) {
      out += url.username_;
      if (!url.password_.empty()) out += ":" + url.password_;
      out += "@";
    }
    out += url.host_;
    if (url.port_) out += ":" + std::to_string(*url.port_);
  } else if (!opaque_path && segments.size() > 1 && segments.front().empty()) {
    // Keeps a path that starts with "//" from reading back as a host.
    out += "/.";
  }
  out += url.path_;
  if (url.query_) out += "?" + *url.query_;
  if (url.fragment_) out += "#" + *url.fragment_;
  return url;
}

// Domains and opaque hosts give no address, as no name lookup is done here; IPv6 text loses its
// brackets before conversion.
std::optional<asio::ip::address> RelayUrl::host_address() const {
  asio::error_code ec;
  if (host_kind_ == HostKind::Ipv4) {
    auto address = asio::ip::make_address_v4(host_, ec);
    if (!ec) return asio::ip::address(address);
  } else if (host_kind_ == HostKind::Ipv6) {
    auto address = asio::ip::make_address_v6(host_.substr(1, host_.size() - 2), ec);
    if (!ec) return asio::ip::address(address);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> RelayUrl::port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// The port appears only when it was given and differs from the scheme default.
std::string RelayUrl::host_header() const {
  if (port_) return host_ + ":" + std::to_string(*port_);
  return host_;
}

// An empty path becomes "/"; the fragment is never part of the target.
std::string RelayUrl::request_target() const {
  std::string target = path_.empty() ? "/" : path_;
  if (query_) target += "?" + *query_;
  return target;
}

}  // namespace wendrel::p2p
