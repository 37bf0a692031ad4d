// The relay wire protocol, version 1 ("wendrel-relay/1").
//
// A relay forwards datagrams between endpoints by endpoint id (the endpoint's 32-byte Ed25519
// public key). An endpoint reaches it at its URL: over TCP for "http", over TLS on TCP for
// "https" (the certificate checked against the URL's host), at the URL's host and port.
//
// 1. Upgrade. The client sends an HTTP/1.1 request head:
//
//      GET <path>[?<query>] HTTP/1.1\r\n
//      Host: <host>[:<port>]\r\n            (the URL's host; its port when not the default)
//      Connection: Upgrade\r\n
//      Upgrade: wendrel-relay/1\r\n
//      \r\n
//
//    The server answers, on any path,
//
//      HTTP/1.1 101 Switching Protocols\r\n
//      Connection: Upgrade\r\n
//      Upgrade: wendrel-relay/1\r\n
//      \r\n
//
//    and from the byte after that blank line both sides speak frames. Any other status is a
//    refusal after which the server closes: 400 for a malformed head, 405 for a method other
//    than GET, 426 (with "Upgrade: wendrel-relay/1") for a request that does not ask for the
//    protocol through "Connection: Upgrade" and "Upgrade: wendrel-relay/1" (tokens compared
//    without regard to case). A head is at most 8192 bytes through its blank line.
//
// 2. Frames: type (1 byte), payload length (3 bytes, big-endian), payload.
//
//      type  name        sender  payload
//      0x01  Challenge   server  32 random bytes
//      0x02  ClientAuth  client  32-byte endpoint id, then 64-byte Ed25519 signature of
//                                "wendrel-relay/1|challenge|" followed by the 32 challenge bytes
//      0x03  Ready       server  empty
//      0x04  SendPacket  client  32-byte destination id, then the datagram (0 to 65535 bytes)
//      0x05  RecvPacket  server  32-byte source id, then the datagram (0 to 65535 bytes)
//      0x06  Ping        both    8 bytes chosen by the sender
//      0x07  Pong        both    the 8 bytes of the Ping it answers
//      0x08  PeerGone    server  32-byte id: the destination of a SendPacket is not connected
//      0x09  Error       server  UTF-8 text of at most 1024 bytes; the server closes after it
//      0x0a  Duplicate   server  UTF-8 text of at most 1024 bytes: this connection replaced a live
//                                one of the same id (sent once, right after Ready)
//
//    A frame whose type is unknown, whose length does not fit its type, or which comes out of
//    turn ends the connection; the server first sends Error "protocol error: " and the reason.
//    The largest frame is 4 + 32 + 65535 bytes.
//
// 3. Authentication. The server sends Challenge at once after the 101; the client answers with
//    ClientAuth. The server checks the signature (strict RFC 8032 verification) and answers
//    Ready, or Error "authentication failed" and closes (also when the first frame is not
//    ClientAuth). Before Ready nothing else may be sent and the server forwards nothing to or
//    from the connection. A newer authenticated connection for an id replaces the older one,
//    which gets Error "replaced by a newer connection" and is closed; the newer one gets
//    Duplicate after its Ready, naming where the older one came from. Two processes holding one
//    key are a fault: our client that is replaced stays off that relay instead of taking the
//    connection back.
//
// 4. Forwarding. After Ready the client sends SendPacket; the server sends the datagram on to the
//    destination's connection as RecvPacket carrying the sender's id, or drops it (queues are
//    bounded: delivery is best effort, as for UDP) and may answer PeerGone when the destination
//    is not connected. Either side may send Ping at any time; the other answers with Pong.
//
// 5. Time limits (the defaults of our client and server): the server closes a connection that
//    is not authenticated 10 s after it was accepted, and one from which no frame came for 60 s;
//    the client sends Ping every 15 s and gives the connection up after 45 s without a frame.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/byte_stream.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/types.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel::p2p::relay {

inline constexpr std::string_view kProtocolName = "wendrel-relay/1";
inline constexpr std::size_t kMaxHttpHead = 8192;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kIdSize = 32;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kPingSize = 8;
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxErrorText = 1024;
inline constexpr std::size_t kMaxFramePayload = kIdSize + kMaxDatagram;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;
// The Error text a connection gets when a newer one of the same id replaces it.
inline constexpr std::string_view kReplacedText = "replaced by a newer connection";

enum class FrameType : std::uint8_t {
  Challenge = 0x01,
  ClientAuth = 0x02,
  Ready = 0x03,
  SendPacket = 0x04,
  RecvPacket = 0x05,
  Ping = 0x06,
  Pong = 0x07,
  PeerGone = 0x08,
  Error = 0x09,
  Duplicate = 0x0a,
};

// The frame's name for messages ("SendPacket").
std::string_view frame_name(FrameType type);

using Challenge = std::array<std::uint8_t, kChallengeSize>;
using PingData = std::array<std::uint8_t, kPingSize>;

// A decoded frame; `payload` points into the decoder's input. The accessors assume the type
// carries the part (their lengths were checked by the decoder).
struct FrameView {
  FrameType type;
  std::span<const std::uint8_t> payload;

  // The leading id of ClientAuth, SendPacket, RecvPacket and PeerGone.
  EndpointId id() const;
  // The datagram of SendPacket and RecvPacket.
  std::span<const std::uint8_t> datagram() const { return payload.subspan(kIdSize); }
  // The signature of ClientAuth.
  std::span<const std::uint8_t> signature() const { return payload.subspan(kIdSize); }
  Challenge challenge() const;
  PingData ping_data() const;
  // The text of Error and Duplicate, with bytes outside printable ASCII shown as "?".
  std::string error_text() const;
};

struct DecodedFrame {
  FrameView frame;
  std::size_t size;  // bytes used, header included
};

// Decodes the frame at the start of `bytes`. Gives none while the frame is incomplete, and an
// error (InvalidData) as soon as the header shows an unknown type or a length that does not fit
// its type, so an oversized frame is refused before its body arrives.
Result<std::optional<DecodedFrame>> decode_frame(std::span<const std::uint8_t> bytes);

// Frame encoders, each appending one frame to `out`. A datagram or text beyond its limit is a
// caller's fault: SendPacket/RecvPacket take at most kMaxDatagram bytes, Error is cut to
// kMaxErrorText.
void append_challenge(std::vector<std::uint8_t>& out, const Challenge& challenge);
void append_client_auth(std::vector<std::uint8_t>& out, const EndpointId& id,
                        const Signature& signature);
void append_ready(std::vector<std::uint8_t>& out);
void append_send_packet(std::vector<std::uint8_t>& out, const EndpointId& dst,
                        std::span<const std::uint8_t> datagram);
void append_recv_packet(std::vector<std::uint8_t>& out, const EndpointId& src,
                        std::span<const std::uint8_t> datagram);
void append_ping(std::vector<std::uint8_t>& out, const PingData& data);
void append_pong(std::vector<std::uint8_t>& out, const PingData& data);
void append_peer_gone(std::vector<std::uint8_t>& out, const EndpointId& id);
void append_error(std::vector<std::uint8_t>& out, std::string_view text);
void append_duplicate(std::vector<std::uint8_t>& out, std::string_view text);

// What ClientAuth signs: "wendrel-relay/1|challenge|" followed by the challenge bytes.
std::vector<std::uint8_t> auth_message(const Challenge& challenge);
// Checks a ClientAuth frame's signature against `challenge`.
bool verify_client_auth(const FrameView& client_auth, const Challenge& challenge);

// The client's request head for `url`.
std::string upgrade_request(const RelayUrl& url);
// Checks the server's answer head (through its blank line); a refusal gives "relay refused the
// upgrade: HTTP <status> <reason>".
Result<void> check_upgrade_response(std::string_view head);

// The server's reading of a request head: none when it is an upgrade to this protocol, else the
// status to refuse with.
struct HttpRefusal {
  int status;
  std::string reason;
};
std::optional<HttpRefusal> check_upgrade_request(std::string_view head);
std::string upgrade_response();
std::string refusal_response(const HttpRefusal& refusal);

// Reads HTTP heads and frames from a stream through one buffer, so bytes that follow a head are
// kept for the frames. A FrameView stays valid until the next call.
class FrameReader {
 public:
  explicit FrameReader(ByteStream& stream) : stream_(stream) {}

  // The head through its blank line (at most kMaxHttpHead bytes). An end before it is an
  // error (UnexpectedEof).
  asio::awaitable<Result<std::string>> read_http_head();
  // The next frame. A clean end between frames is "connection closed by peer"
  // (UnexpectedEof), in the middle of a frame "truncated frame".
  asio::awaitable<Result<FrameView>> read_frame();
  // Whether read_frame() would give a frame (or an error) without reading from the stream.
  bool frame_ready() const;

 private:
  // Reads more bytes, making room for `wanted` bytes past begin_.
  asio::awaitable<Result<std::size_t>> fill(std::size_t wanted);
  // Moves the unread bytes to the front of the buffer.
  void compact();

  ByteStream& stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace wendrel::p2p::relay
