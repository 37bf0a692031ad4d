/*
 * Serializes, parses and checks the signatures of path messages. Encoding writes a four-byte head,
 * the two ids and a body that depends on the type into one buffer, then signs the context string
 * plus that buffer and appends the 64-byte signature. Decoding reads the same layout from
 * everything before the signature through a bounds-checked Reader and refuses leftover bytes.
 * Verification is separate and rebuilds the signed bytes the same way, so both must agree that the
 * signature is the last 64 bytes.
 */
#include "p2p/path_message.hpp"

#include <algorithm>
#include <string_view>

namespace wendrel::p2p {
namespace {

constexpr std::uint8_t kMagic[3] = {0x00, 'w', 'p'};
constexpr std::string_view kContext = "wendrel-path/1|";
constexpr std::uint8_t kCandidates = 0x01;
constexpr std::uint8_t kProbe = 0x02;
constexpr std::uint8_t kProbeReply = 0x03;
// Four head bytes (the magic and the type) plus the 32-byte sender and recipient ids; with the
// signature, no valid message is shorter than 132 bytes.
constexpr std::size_t kHead = 4 + 32 + 32;
constexpr std::size_t kSignature = 64;

// Big-endian: 0x0102 goes out as six zero bytes, then 01 and 02; get_u64 folds the bytes back in
// the same order.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t get_u64(const std::array<std::uint8_t, 8>& bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes)
    value = (value << 8) | b;
  return value;
}

void put_address(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  // A v4-mapped IPv6 address goes out as IPv4. An IPv4 entry takes 7 bytes (family 4, the address,
  // the port) and an IPv6 entry 19; no IPv6 scope id is written.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    out.push_back(4);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(6);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port()));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool take(std::span<std::uint8_t> out) {
    // at_ never passes the size, so the subtraction cannot wrap; a read that is too short fails
    // without moving the position.
    if (bytes_.size() - at_ < out.size()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
    at_ += out.size();
    return true;
  }
  std::optional<std::uint8_t> byte() {
    std::uint8_t b;
    if (!take(std::span(&b, 1))) return std::nullopt;
    return b;
  }
  std::optional<asio::ip::udp::endpoint> address() {
    auto family = byte();
    if (!family) return std::nullopt;
    asio::ip::address address;
    if (*family == 4) {
      asio::ip::address_v4::bytes_type bytes;
      if (!take(bytes)) return std::nullopt;
      address = asio::ip::address_v4(bytes);
    } else if (*family == 6) {
      asio::ip::address_v6::bytes_type bytes;
      if (!take(bytes)) return std::nullopt;
      address = asio::ip::address_v6(bytes);
    } else {
      return std::nullopt;
    }
    std::array<std::uint8_t, 2> port;
    if (!take(port)) return std::nullopt;
    return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> signed_bytes(std::span<const std::uint8_t> body) {
  // The context prefix is signed but never sent, so a signature validates only when the verifier
  // prepends the same string.
  std::vector<std::uint8_t> out(kContext.begin(), kContext.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Error malformed(const char* what) {
  return Error(std::string("malformed path message: ") + what, ErrorKind::InvalidData);
}

}  // namespace

bool is_path_message(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 3 && std::equal(std::begin(kMagic), std::end(kMagic), datagram.begin());
}

std::vector<std::uint8_t> encode_path_message(const PathMessage& message,
                                              const SigningKeyPair& key) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  // Placeholder for the type byte, which is set below once the body's alternative is known.
  out.push_back(0);
  out.insert(out.end(), message.sender.begin(), message.sender.end());
  out.insert(out.end(), message.recipient.begin(), message.recipient.end());
  if (const auto* candidates = std::get_if<CandidatesMessage>(&message.body)) {
    out[3] = kCandidates;
    put_u64(out, candidates->sequence);
    // At most 16 addresses are written, so the count fits in one byte; any beyond that are
    // dropped, and the decoder refuses a count above 16. Two IPv4 candidates make 68 + 8 + 1 + 14
    // + 64 = 155 bytes.
    const std::size_t count = std::min(candidates->addresses.size(), kMaxCandidates);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i)
      put_address(out, candidates->addresses[i]);
  } else if (const auto* probe = std::get_if<ProbeMessage>(&message.body)) {
    out[3] = kProbe;
    out.insert(out.end(), probe->nonce.begin(), probe->nonce.end());
    put_u64(out, probe->time);
  } else {
    const auto& reply = std::get<ProbeReplyMessage>(message.body);
    out[3] = kProbeReply;
    out.insert(out.end(), reply.nonce.begin(), reply.nonce.end());
    put_address(out, reply.observed);
  }
  const Signature signature = key.sign(signed_bytes(out));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Result<PathMessage> decode_path_message(std::span<const std::uint8_t> datagram) {
  if (!is_path_message(datagram)) return fail(malformed("wrong magic"));
  if (datagram.size() < kHead + kSignature) return fail(malformed("too short"));
  PathMessage message;
  Reader in(datagram.first(datagram.size() - kSignature));
  std::array<std::uint8_t, 4> head;
  // These three reads cannot fail, because the length check above leaves at least 68 bytes before
  // the signature.
  in.take(head);
  in.take(message.sender);
  in.take(message.recipient);
  switch (head[3]) {
    case kCandidates: {
      CandidatesMessage candidates;
      std::array<std::uint8_t, 8> sequence;
      auto count = in.take(sequence) ? in.byte() : std::nullopt;
      if (!count || *count > kMaxCandidates) return fail(malformed("bad candidate count"));
      candidates.sequence = get_u64(sequence);
      for (std::size_t i = 0; i < *count; ++i) {
        auto address = in.address();
        if (!address) return fail(malformed("bad candidate address"));
        candidates.addresses.push_back(*address);
      }
      message.body = std::move(candidates);
      break;
    }
    case kProbe: {
      ProbeMessage probe;
      std::array<std::uint8_t, 8> time;
      if (!in.take(probe.nonce) || !in.take(time)) return fail(malformed("short probe"));
      probe.time = get_u64(time);
      message.body = probe;
      break;
    }
    case kProbeReply: {
      ProbeReplyMessage reply;
      if (!in.take(reply.nonce)) return fail(malformed("short probe reply"));
      auto observed = in.address();
      if (!observed) return fail(malformed("bad observed address"));
      reply.observed = *observed;
      message.body = reply;
      break;
    }
    default:
      return fail(malformed("unknown type"));
  }
  // A body longer than its type's layout is refused rather than partly read.
  if (!in.done()) return fail(malformed("trailing bytes"));
  return message;
}

bool verify_path_message(std::span<const std::uint8_t> datagram, const EndpointId& sender) {
  if (datagram.size() < kHead + kSignature) return false;
  const auto body = datagram.first(datagram.size() - kSignature);
  // The key is the id the caller passes, not the sender field inside the bytes, so the caller
  // chooses whose signature is required. The length check keeps first() and last() within the
  // datagram.
  return ed25519_verify(sender, signed_bytes(body), datagram.last(kSignature));
}

}  // namespace wendrel::p2p
