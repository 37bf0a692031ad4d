/*
 * Encodes and decodes the STUN messages that endpoints and the server exchange. Big-endian helpers
 * build a 20-byte header whose length field is patched once the attributes are appended. The
 * parser walks attributes in 4-byte-aligned steps and decodes address attributes with or without
 * the XOR pad. answer() joins the two sides for a server: it parses a datagram and, for a binding
 * request with no unknown required attribute, builds the success response carrying the sender's
 * address.
 */
#include "p2p/stun.hpp"

#include "support/crypto.hpp"

namespace wendrel::p2p::stun {
namespace {

// Attribute type codes and address family bytes as they appear on the wire.
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

// Reads big-endian fields; callers check that the span is long enough first.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Appends big-endian fields, high byte first.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::vector<std::uint8_t> header(std::uint16_t type, const TransactionId& transaction) {
  std::vector<std::uint8_t> out;
  // Reserves room for the header plus the largest attribute built here, an IPv6 address (4-byte
  // attribute header and 20 bytes of value).
  out.reserve(kHeaderSize + 24);
  put16(out, type);
  put16(out, 0);  // length, set once the attributes are in
  put32(out, kMagicCookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  return out;
}

// Must run after every attribute is appended: the length counts the bytes after the 20-byte
// header, so a 32-byte IPv4 response gets 12.
void finish(std::vector<std::uint8_t>& out) {
  const std::size_t length = out.size() - kHeaderSize;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

// The 16 bytes an IPv6 address is XORed with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_pad(const TransactionId& transaction) {
  std::array<std::uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction.begin(), transaction.end(), pad.begin() + 4);
  return pad;
}

Result<asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> value, bool xored,
                                             const TransactionId& transaction) {
  // The value is one reserved byte, the family, a 2-byte port and then the address, so 4 bytes are
  // needed before the family and port can be read.
  if (value.size() < 4) return fail(Error("address attribute too short", ErrorKind::InvalidData));
  const std::uint8_t family = value[1];
  std::uint16_t port = get16(value, 2);
  const auto pad = xor_pad(transaction);
  // The port is XORed with the cookie's high 16 bits and the address with the pad; a plain
  // attribute uses its bytes as they are.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyV4) {
    if (value.size() != 8)
      return fail(Error("IPv4 address attribute of the wrong size", ErrorKind::InvalidData));
    asio::ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i)
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? pad[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == kFamilyV6) {
    if (value.size() != 20)
      return fail(Error("IPv6 address attribute of the wrong size", ErrorKind::InvalidData));
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? pad[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
  }
  return fail(Error("address attribute of an unknown family", ErrorKind::InvalidData));
}

}  // namespace

bool is_stun(std::span<const std::uint8_t> datagram) {
  // The top two bits of the first byte must be 0, and the length must cover exactly the rest of
  // the datagram, so trailing or missing bytes are refused; a 20-byte datagram with length 0
  // passes.
  if (datagram.size() < kHeaderSize || (datagram[0] & 0xC0) != 0) return false;
  if (get32(datagram, 4) != kMagicCookie) return false;
  const std::size_t length = get16(datagram, 2);
  return length % 4 == 0 && kHeaderSize + length == datagram.size();
}

Result<Message> parse(std::span<const std::uint8_t> datagram) {
  if (!is_stun(datagram)) return fail(Error("not a STUN message", ErrorKind::InvalidData));
  Message message;
  message.type = get16(datagram, 0);
  // Header bytes 8 to 19 are the transaction id.
  std::copy(datagram.begin() + 8, datagram.begin() + 20, message.transaction.begin());
  std::optional<asio::ip::udp::endpoint> plain;
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    // Each attribute needs its 4-byte type and length, and the padded length is checked against
    // what remains before the value is sliced. A length of 5 pads to 8, so the next attribute
    // starts 12 bytes on.
    if (datagram.size() - at < 4) return fail(Error("truncated attribute", ErrorKind::InvalidData));
    const std::uint16_t type = get16(datagram, at);
    const std::size_t length = get16(datagram, at + 2);
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (datagram.size() - at - 4 < padded) {
      return fail(Error("attribute longer than the message", ErrorKind::InvalidData));
    }
    const auto value = datagram.subspan(at + 4, length);
    if (type == kXorMappedAddress || type == kMappedAddress) {
      auto address = read_address(value, type == kXorMappedAddress, message.transaction);
      // One bad address attribute fails the whole message.
      if (!address) return std::move(address).failure();
      if (type == kXorMappedAddress) {
        message.mapped = *address;
      } else {
        plain = *address;
      }
    } else if (type < 0x8000) {
      message.unknown_required = true;
    }
    at += 4 + padded;
  }
  // MAPPED-ADDRESS is used only when no XOR-MAPPED-ADDRESS came; with several of one kind, the
  // last wins.
  if (!message.mapped) message.mapped = plain;
  return message;
}

TransactionId new_transaction() {
  TransactionId id;
  random_bytes(id);
  return id;
}

std::vector<std::uint8_t> binding_request(const TransactionId& transaction) {
  auto out = header(kBindingRequest, transaction);
  finish(out);
  return out;
}

std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const asio::ip::udp::endpoint& observed) {
  auto out = header(kBindingSuccess, transaction);
  asio::ip::address address = observed.address();
  // A dual-stack socket reports IPv4 senders as v4-mapped IPv6 addresses, so they are turned back
  // into IPv4 and the client sees the family it sent from.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const auto pad = xor_pad(transaction);
  put16(out, kXorMappedAddress);
  // The length is the value's: reserved byte, family, port, then 4 or 16 address bytes.
  put16(out, address.is_v4() ? 8 : 20);
  out.push_back(0);
  out.push_back(address.is_v4() ? kFamilyV4 : kFamilyV6);
  put16(out, static_cast<std::uint16_t>(observed.port() ^ (kMagicCookie >> 16)));
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(bytes[i] ^ pad[i]));
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i)
      out.push_back(static_cast<std::uint8_t>(bytes[i] ^ pad[i]));
  }
  finish(out);
  return out;
}

std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                const asio::ip::udp::endpoint& from) {
  auto message = parse(datagram);
  // Parse failures, responses, other methods and requests with unknown required attributes all get
  // no answer.
  if (!message || message->type != kBindingRequest || message->unknown_required)
    return std::nullopt;
  return binding_success(message->transaction, from);
}

}  // namespace wendrel::p2p::stun
