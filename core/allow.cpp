/*
 * Parses and checks the text entries of an allow-list, and holds the IP network type those entries
 * are built on. Addresses are turned into 4- or 16-byte big-endian arrays (RawAddress), so that
 * network bounds can be computed by setting or clearing host bits and compared as plain byte
 * arrays. parse_entry splits an entry into network, port range and protocol, then refuses any
 * network that is the whole address space or that overlaps a fixed set of loopback, link-local,
 * multicast, broadcast and unspecified blocks. parse_allow_list applies this to each entry and
 * stops at the first refusal, while admits and is_forbidden_address are the checks made later
 * against real targets.
 */
#include "core/allow.hpp"

#include <array>
#include <cstddef>
#include <system_error>

namespace wendrel {
namespace {

// An address as big-endian bytes: 4 used for IPv4, 16 for IPv6; unused bytes stay zero, so two
// raw addresses of the same family compare as unsigned big-endian numbers.
struct RawAddress {
  std::array<std::uint8_t, 16> bytes{};
  // from_raw reads this to pick the family again: 4 rebuilds an IPv4 address, any other value
  // rebuilds IPv6.
  std::size_t size = 0;
};

// Copies the address bytes in network order. For IPv4 only the first 4 of the 16 bytes are
// written, so the rest stay zero.
RawAddress raw(const asio::ip::address& address) {
  RawAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      out.bytes[i] = bytes[i];
    out.size = bytes.size();
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      out.bytes[i] = bytes[i];
    out.size = bytes.size();
  }
  return out;
}

// Builds the address from bytes alone, so an IPv6 scope id is dropped here, and IpNetwork::make
// never keeps one.
asio::ip::address from_raw(const RawAddress& in) {
  if (in.size == 4) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = in.bytes[i];
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = in.bytes[i];
  return asio::ip::address_v6(bytes);
}

// The address with every bit after the first `prefix_length` cleared (or set).
RawAddress with_host_bits(RawAddress address, unsigned prefix_length, bool set) {
  for (std::size_t i = 0; i < address.size; ++i) {
    const std::size_t first_bit = i * 8;
    std::uint8_t host_mask = 0xff;
    if (first_bit + 8 <= prefix_length) {
      host_mask = 0;
    } else if (first_bit < prefix_length) {
      host_mask = static_cast<std::uint8_t>(0xffu >> (prefix_length - first_bit));
    }
    if (set) {
      address.bytes[i] = static_cast<std::uint8_t>(address.bytes[i] | host_mask);
    } else {
      address.bytes[i] = static_cast<std::uint8_t>(address.bytes[i] & ~host_mask);
    }
  }
  return address;
}

unsigned max_prefix(const asio::ip::address& address) {
  return address.is_v4() ? 32 : 128;
}

// A decimal number: digits only, optionally after a single "+"; leading zeros are allowed.
// Nothing when empty or above `max` (checked digit by digit, so long inputs cannot overflow).
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Only one "+" is dropped, so "++5" fails on the second "+" in the digit loop below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stops as soon as the limit is passed. For example, "65536" with max 65535 reaches 65536 on
    // its fifth digit and fails there.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Dotted-quad IPv4: four decimal octets of 0 to 255, without leading zeros (which some readers
// take as octal).
std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are read per octet. In "1234.0.0.0" the fourth digit is left unread, so
    // the dot check that follows fails.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || value > 255) return std::nullopt;
    // "0" alone is accepted, but "00" or "012" are refused.
    if (pos - start > 1 && text[start] == '0') return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

// IPv6 in the standard text forms, including a trailing dotted quad (::ffff:10.1.0.0). No zone
// suffix. The characters are checked here so that the system reader never sees a "%", a NUL or
// anything else it might read more loosely.
std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  // The embedded dotted quad follows the last colon. It goes through parse_v4, so it gets the same
  // octet rules, such as no leading zeros and no values above 255.
  if (text.find('.') != std::string_view::npos) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_v4(text.substr(colon + 1))) return std::nullopt;
  }
  std::error_code ec;
  // The text is copied into a std::string, because a string_view need not be NUL-terminated.
  const asio::ip::address_v6 address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  // A colon means IPv6. Any other text must be a dotted quad, so a name such as "localhost" fails
  // here.
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parse_v6(text)) return asio::ip::address(*v6);
    return std::nullopt;
  }
  if (auto v4 = parse_v4(text)) return asio::ip::address(*v4);
  return std::nullopt;
}

// "address/prefix", or a bare address standing for its single-address network.
std::optional<IpNetwork> parse_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    const auto address = parse_address(text);
    if (!address) return std::nullopt;
    // A bare address becomes a /32 (IPv4) or /128 (IPv6) network.
    return IpNetwork::make(*address, max_prefix(*address));
  }
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto prefix = parse_decimal(text.substr(slash + 1), max_prefix(*address));
  if (!prefix) return std::nullopt;
  return IpNetwork::make(*address, *prefix);
}

IpNetwork block_v4(std::array<unsigned char, 4> bytes, unsigned prefix) {
  // The dereference holds because each table entry below uses a prefix within its family's limit.
  return *IpNetwork::make(asio::ip::address_v4(bytes), prefix);
}

IpNetwork block_v6(std::array<unsigned char, 16> bytes, unsigned prefix) {
  return *IpNetwork::make(asio::ip::address_v6(bytes), prefix);
}

// ::ffff:a.b.c.d
IpNetwork block_mapped(std::array<unsigned char, 4> v4, unsigned prefix) {
  return block_v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]}, prefix);
}

// Unspecified, loopback, link-local, multicast and broadcast, in IPv4 and IPv6. Every address
// that is_forbidden_address refuses lies in one of these.
const std::array<IpNetwork, 9>& plain_blocks() {
  static const std::array<IpNetwork, 9> blocks = {
      block_v4({0, 0, 0, 0}, 32),
      block_v4({127, 0, 0, 0}, 8),
      block_v4({169, 254, 0, 0}, 16),
      block_v4({224, 0, 0, 0}, 4),
      block_v4({255, 255, 255, 255}, 32),
      block_v6({}, 128),
      block_v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),
      block_v6({0xfe, 0x80}, 10),
      block_v6({0xff}, 8),
  };
  return blocks;
}

// The IPv4-mapped IPv6 forms of unspecified, loopback, link-local and multicast. An entry may
// not open these either, though is_forbidden_address does not convert mapped addresses.
const std::array<IpNetwork, 4>& mapped_blocks() {
  static const std::array<IpNetwork, 4> blocks = {
      block_mapped({0, 0, 0, 0}, 128),
      block_mapped({127, 0, 0, 0}, 104),
      block_mapped({169, 254, 0, 0}, 112),
      block_mapped({224, 0, 0, 0}, 100),
  };
  return blocks;
}

// Two networks share an address exactly when one contains the other.
bool overlaps(const IpNetwork& a, const IpNetwork& b) {
  return a.contains(b) || b.contains(a);
}

bool overlaps_forbidden_block(const IpNetwork& net) {
  for (const IpNetwork& block : plain_blocks()) {
    if (overlaps(block, net)) return true;
  }
  for (const IpNetwork& block : mapped_blocks()) {
    if (overlaps(block, net)) return true;
  }
  return false;
}

Result<AllowEntry, AllowListError> parse_entry(const std::string& entry) {
  const auto bad = [&] { return fail(AllowListError{AllowListError::Kind::Bad, entry}); };
  const std::string_view text = entry;

  // Both splits take the last separator, so the colons of an IPv6 address and the slash of a CIDR
  // stay in the network part. For example, "fd00::/8:22/tcp" gives proto "tcp", ports "22" and
  // network "fd00::/8".
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view proto = text.substr(slash + 1);
  const std::string_view rest = text.substr(0, slash);

  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view network_text = rest.substr(0, colon);
  const std::string_view ports = rest.substr(colon + 1);

  const auto net = parse_network(network_text);
  if (!net) return bad();

  std::optional<unsigned> lo;
  std::optional<unsigned> hi;
  const std::size_t dash = ports.find('-');
  if (dash == std::string_view::npos) {
    // A single port gives a range of one port, with lo equal to hi.
    lo = hi = parse_decimal(ports, 65535);
  } else {
    lo = parse_decimal(ports.substr(0, dash), 65535);
    hi = parse_decimal(ports.substr(dash + 1), 65535);
  }
  if (!lo || !hi) return bad();
  // Port 0 and a reversed range such as "90-80" are refused. The protocol is only checked for
  // being non-empty.
  if (*lo == 0 || *hi < *lo || proto.empty()) return bad();

  // This is checked before the block overlap, so a /0 entry is refused with this reason instead of
  // the overlap reason, which it would also meet.
  if (net->prefix_length() == 0) {
    return fail(
        AllowListError{AllowListError::Kind::Forbidden, entry + ": the whole address space"});
  }
  if (overlaps_forbidden_block(*net)) {
    return fail(AllowListError{AllowListError::Kind::Forbidden,
                               entry + ": loopback, link-local, multicast or unspecified"});
  }
  return AllowEntry{*net, static_cast<std::uint16_t>(*lo), static_cast<std::uint16_t>(*hi),
                    std::string(proto)};
}

}  // namespace

std::optional<IpNetwork> IpNetwork::make(const asio::ip::address& address, unsigned prefix_length) {
  if (prefix_length > max_prefix(address)) return std::nullopt;
  const RawAddress network = with_host_bits(raw(address), prefix_length, false);
  return IpNetwork(from_raw(network), static_cast<std::uint8_t>(prefix_length));
}

asio::ip::address IpNetwork::last_address() const {
  return from_raw(with_host_bits(raw(address_), prefix_length_, true));
}

bool IpNetwork::contains(const asio::ip::address& address) const {
  // The family must match first, because a zero-padded IPv4 array would otherwise compare against
  // IPv6 bytes.
  if (address.is_v4() != address_.is_v4()) return false;
  const RawAddress first = raw(address_);
  const RawAddress last = with_host_bits(first, prefix_length_, true);
  const RawAddress target = raw(address);
  return first.bytes <= target.bytes && target.bytes <= last.bytes;
}

bool IpNetwork::contains(const IpNetwork& other) const {
  if (other.family() != family()) return false;
  const RawAddress first = raw(address_);
  const RawAddress last = with_host_bits(first, prefix_length_, true);
  const RawAddress other_first = raw(other.address_);
  const RawAddress other_last = with_host_bits(other_first, other.prefix_length_, true);
  return first.bytes <= other_first.bytes && other_last.bytes <= last.bytes;
}

std::string IpNetwork::to_string() const {
  return address_.to_string() + "/" + std::to_string(prefix_length_);
}

std::string AllowListError::display() const {
  switch (kind) {
    case Kind::Bad:
      return "bad allow-list entry: " + text;
    case Kind::Forbidden:
      return "forbidden allow-list entry: " + text;
  }
  // Reached only for a kind value outside the enum, and then only the raw text is given.
  return text;
}

Result<std::vector<AllowEntry>, AllowListError> parse_allow_list(
    std::span<const std::string> entries) {
  std::vector<AllowEntry> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto parsed = parse_entry(entry);
    // The first refusal ends the loop, and the entries already parsed are discarded with it.
    if (!parsed) return std::move(parsed).failure();
    out.push_back(std::move(parsed).value());
  }
  return out;
}

bool admits(const AllowEntry& entry, const asio::ip::address& address, std::uint16_t port,
            std::string_view proto) {
  // Both port bounds are inclusive. Only "*" acts as a wildcard, so any other protocol must match
  // byte for byte.
  return entry.net.contains(address) && entry.port_lo <= port && port <= entry.port_hi &&
         (entry.proto == "*" || entry.proto == proto);
}

bool is_forbidden_address(const asio::ip::address& address) {
  // Only the plain blocks are checked. The mapped blocks only limit which entries parse_entry
  // accepts.
  for (const IpNetwork& block : plain_blocks()) {
    if (block.contains(address)) return true;
  }
  return false;
}

}  // namespace wendrel
