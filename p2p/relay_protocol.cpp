/*
 * Encodes and decodes the relay's binary frames and the HTTP/1.1 heads that upgrade a connection
 * to them. decode_frame judges a frame's type and length from its 4-byte header alone. FrameReader
 * loops on decode_frame, reading from the stream only while it reports an incomplete frame. The
 * head checks go through split_head, whose views point into the text passed in. FrameReader keeps
 * one buffer for the head and the frames, so bytes read past the blank line become the first frame
 * bytes, and each returned view lives in that buffer until the next read moves or grows it.
 */
#include "p2p/relay_protocol.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <utility>

namespace wendrel::p2p::relay {
namespace {

// auth_message puts these bytes before the challenge; client and server must use the same prefix
// or verify_client_auth fails.
constexpr std::string_view kAuthContext = "wendrel-relay/1|challenge|";
// The size the first fill grows an empty buffer to, unless more is wanted at once.
constexpr std::size_t kInitialBuffer = 16 * 1024;
// What the buffer grows to once a read filled it: a busy connection then takes many frames in
// one read.
constexpr std::size_t kBulkBuffer = 256 * 1024;

// The allowed payload lengths of a frame type, or none for an unknown type.
std::optional<std::pair<std::size_t, std::size_t>> payload_limits(std::uint8_t type) {
  // The switch has no default, so a byte matching no enumerator falls through to nullopt and
  // decode_frame reports an unknown type.
  switch (static_cast<FrameType>(type)) {
    case FrameType::Challenge:
      return std::pair{kChallengeSize, kChallengeSize};
    case FrameType::ClientAuth:
      // Exactly 96 bytes: the 32-byte id, then a 64-byte signature.
      return std::pair{kIdSize + 64, kIdSize + 64};
    case FrameType::Ready:
      return std::pair{std::size_t{0}, std::size_t{0}};
    case FrameType::SendPacket:
    case FrameType::RecvPacket:
      // The id must be there but the datagram may be empty: 32 to 32 + 65535 = 65567 bytes.
      return std::pair{kIdSize, kMaxFramePayload};
    case FrameType::Ping:
    case FrameType::Pong:
      return std::pair{kPingSize, kPingSize};
    case FrameType::PeerGone:
      return std::pair{kIdSize, kIdSize};
    case FrameType::Error:
    case FrameType::Duplicate:
      return std::pair{std::size_t{0}, kMaxErrorText};
  }
  return std::nullopt;
}

// The length takes three big-endian bytes: 300 = 0x00012C gives 0x00 0x01 0x2C. The largest
// payload, 65567, fits well within 24 bits.
void append_header(std::vector<std::uint8_t>& out, FrameType type, std::size_t length) {
  assert(length <= kMaxFramePayload);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Cuts to `limit` bytes first, then turns each byte outside 0x20..0x7e into '?', so the result has
// the cut length; bytes of 0x80 and above fail the test whether char is signed or not.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// ASCII only and independent of locale, as header names and tokens are compared.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around header values and list items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token`.
bool has_token(std::string_view value, std::string_view token) {
  // Each comma-separated item is trimmed and compared without case: "keep-alive, Upgrade" holds
  // "upgrade" through its second item. Without a comma, substr takes the whole rest as the last
  // item.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equal_ignoring_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A head split into its start line and header fields; none when malformed (bare CR or LF, a
// field without a name or colon, or folded lines).
struct Head {
  std::string_view start;
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  // The values of every field called `name`, joined with ",".
  std::string field(std::string_view name) const {
    std::string out;
    for (const auto& [n, v] : fields) {
      if (!equal_ignoring_case(n, name)) continue;
      if (!out.empty()) out += ",";
      out += v;
    }
    return out;
  }
};

// Needs the head through its blank line; the returned views point into `head`, so the caller's
// text must outlive the result.
std::optional<Head> split_head(std::string_view head) {
  // The head ends with the blank line; drop it.
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  // Keeps one CRLF so that every line, the last one included, ends in CRLF for the loop below.
  head.remove_suffix(2);
  Head out;
  bool first = true;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // The line already stops at the first CRLF, so this catches a lone CR or LF inside it.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    if (first) {
      out.start = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    // A colon at 0 is an empty name. A folded line starts with a space or tab, so it fails here
    // when it has no colon or in the name check below.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    }
    out.fields.emplace_back(name, trim(line.substr(colon + 1)));
  }
  if (first) return std::nullopt;
  return out;
}

}  // namespace

std::string_view frame_name(FrameType type) {
  switch (type) {
    case FrameType::Challenge:
      return "Challenge";
    case FrameType::ClientAuth:
      return "ClientAuth";
    case FrameType::Ready:
      return "Ready";
    case FrameType::SendPacket:
      return "SendPacket";
    case FrameType::RecvPacket:
      return "RecvPacket";
    case FrameType::Ping:
      return "Ping";
    case FrameType::Pong:
      return "Pong";
    case FrameType::PeerGone:
      return "PeerGone";
    case FrameType::Error:
      return "Error";
    case FrameType::Duplicate:
      return "Duplicate";
  }
  return "unknown";
}

// Copies the first 32 payload bytes; only meaningful for types whose minimum length decode_frame
// checked to be at least kIdSize.
EndpointId FrameView::id() const {
  EndpointId id{};
  std::memcpy(id.data(), payload.data(), id.size());
  return id;
}

Challenge FrameView::challenge() const {
  Challenge out{};
  std::memcpy(out.data(), payload.data(), out.size());
  return out;
}

PingData FrameView::ping_data() const {
  PingData out{};
  std::memcpy(out.data(), payload.data(), out.size());
  return out;
}

// Multi-byte UTF-8 text shows as one '?' per byte outside printable ASCII.
std::string FrameView::error_text() const {
  return printable({reinterpret_cast<const char*>(payload.data()), payload.size()}, kMaxErrorText);
}

Result<std::optional<DecodedFrame>> decode_frame(std::span<const std::uint8_t> bytes) {
  // Empty input is an incomplete frame, not an error.
  if (bytes.empty()) return std::optional<DecodedFrame>();
  // The type is judged from the first byte alone, so an unknown type fails before the rest of the
  // header arrives.
  const auto limits = payload_limits(bytes[0]);
  if (!limits) {
    return fail(
        Error("unknown relay frame type " + std::to_string(bytes[0]), ErrorKind::InvalidData));
  }
  if (bytes.size() < kFrameHeaderSize) return std::optional<DecodedFrame>();
  const std::size_t length =
      (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  const auto type = static_cast<FrameType>(bytes[0]);
  // Checked before the body is buffered: a Ping header claiming 9 bytes fails at once with "bad
  // length 9 of relay frame Ping", and a RecvPacket header claiming 65536 passes but waits for
  // 65540 bytes in all.
  if (length < limits->first || length > limits->second) {
    return fail(Error(
        "bad length " + std::to_string(length) + " of relay frame " + std::string(frame_name(type)),
        ErrorKind::InvalidData));
  }
  // `size` counts the header, so the caller advances past header and payload together.
  if (bytes.size() - kFrameHeaderSize < length) return std::optional<DecodedFrame>();
  return std::optional<DecodedFrame>(DecodedFrame{
      FrameView{type, bytes.subspan(kFrameHeaderSize, length)}, kFrameHeaderSize + length});
}

void append_challenge(std::vector<std::uint8_t>& out, const Challenge& challenge) {
  append_header(out, FrameType::Challenge, challenge.size());
  append_bytes(out, challenge);
}

void append_client_auth(std::vector<std::uint8_t>& out, const EndpointId& id,
                        const Signature& signature) {
  append_header(out, FrameType::ClientAuth, id.size() + signature.size());
  append_bytes(out, id);
  append_bytes(out, signature);
}

void append_ready(std::vector<std::uint8_t>& out) {
  append_header(out, FrameType::Ready, 0);
}

void append_send_packet(std::vector<std::uint8_t>& out, const EndpointId& dst,
                        std::span<const std::uint8_t> datagram) {
  assert(datagram.size() <= kMaxDatagram);
  append_header(out, FrameType::SendPacket, kIdSize + datagram.size());
  append_bytes(out, dst);
  append_bytes(out, datagram);
}

void append_recv_packet(std::vector<std::uint8_t>& out, const EndpointId& src,
                        std::span<const std::uint8_t> datagram) {
  assert(datagram.size() <= kMaxDatagram);
  append_header(out, FrameType::RecvPacket, kIdSize + datagram.size());
  append_bytes(out, src);
  append_bytes(out, datagram);
}

void append_ping(std::vector<std::uint8_t>& out, const PingData& data) {
  append_header(out, FrameType::Ping, data.size());
  append_bytes(out, data);
}

void append_pong(std::vector<std::uint8_t>& out, const PingData& data) {
  append_header(out, FrameType::Pong, data.size());
  append_bytes(out, data);
}

void append_peer_gone(std::vector<std::uint8_t>& out, const EndpointId& id) {
  append_header(out, FrameType::PeerGone, id.size());
  append_bytes(out, id);
}

// Cutting at kMaxErrorText bytes keeps the frame within its type's limit; a cut can land inside a
// UTF-8 sequence, which error_text then shows as '?'.
void append_error(std::vector<std::uint8_t>& out, std::string_view text) {
  text = text.substr(0, kMaxErrorText);
  append_header(out, FrameType::Error, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void append_duplicate(std::vector<std::uint8_t>& out, std::string_view text) {
  text = text.substr(0, kMaxErrorText);
  append_header(out, FrameType::Duplicate, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The 26-byte prefix followed by the 32 challenge bytes, 58 bytes in all.
std::vector<std::uint8_t> auth_message(const Challenge& challenge) {
  std::vector<std::uint8_t> message(kAuthContext.size() + challenge.size());
  const auto rest = std::copy(kAuthContext.begin(), kAuthContext.end(), message.begin());
  std::copy(challenge.begin(), challenge.end(), rest);
  return message;
}

bool verify_client_auth(const FrameView& client_auth, const Challenge& challenge) {
  // The type test comes first because id() and signature() assume ClientAuth's 32 + 64 byte
  // layout.
  if (client_auth.type != FrameType::ClientAuth) return false;
  return ed25519_verify(client_auth.id(), auth_message(challenge), client_auth.signature());
}

// Ends with the blank line, which split_head requires on the receiving side.
std::string upgrade_request(const RelayUrl& url) {
  std::string head = "GET " + url.request_target() + " HTTP/1.1\r\n";
  head += "Host: " + url.host_header() + "\r\n";
  head += "Connection: Upgrade\r\n";
  head += "Upgrade: " + std::string(kProtocolName) + "\r\n\r\n";
  return head;
}

Result<void> check_upgrade_response(std::string_view text) {
  auto head = split_head(text);
  if (!head) return fail(Error("malformed HTTP answer from the relay", ErrorKind::InvalidData));
  // "HTTP/1.1 SP status SP reason"
  const std::string_view start = head->start;
  // Checks fixed positions: "HTTP/" at 0, a space at 8, three digits at 9..11, then either the end
  // or a space. "HTTP/1.1 101 Switching Protocols" passes with status "101".
  if (start.size() < 12 || start.substr(0, 5) != "HTTP/" || start[8] != ' ' ||
      !std::all_of(start.begin() + 9, start.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (start.size() > 12 && start[12] != ' ')) {
    return fail(Error("malformed HTTP answer from the relay", ErrorKind::InvalidData));
  }
  const std::string_view status = start.substr(9, 3);
  if (status != "101") {
    // With a bare "HTTP/1.1 404" the reason is empty and no trailing space is added; otherwise at
    // most 100 printable characters follow.
    std::string reason = printable(trim(start.substr(12)), 100);
    return fail(Error("relay refused the upgrade: HTTP " + std::string(status) +
                          (reason.empty() ? "" : " " + reason),
                      ErrorKind::InvalidData));
  }
  // The protocol name must appear among the Upgrade field's comma-separated tokens, compared
  // without case.
  if (!has_token(head->field("Upgrade"), kProtocolName)) {
    return fail(
        Error("relay answered the upgrade without \"Upgrade: " + std::string(kProtocolName) + "\"",
              ErrorKind::InvalidData));
  }
  return Result<void>();
}

std::optional<HttpRefusal> check_upgrade_request(std::string_view text) {
  auto head = split_head(text);
  if (!head) return HttpRefusal{400, "Bad Request"};
  // "METHOD SP target SP HTTP/1.1"
  const std::string_view start = head->start;
  // For "GET /relay HTTP/1.1" sp1 is 3 and sp2 is 10; sp2 == sp1 + 1 would mean an empty target.
  const std::size_t sp1 = start.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      start.substr(sp2 + 1) != "HTTP/1.1" || start[sp1 + 1] != '/') {
    return HttpRefusal{400, "Bad Request"};
  }
  // Checked in order: a malformed head is 400 even for another method, and a wrong method is 405
  // before the upgrade fields are read.
  if (start.substr(0, sp1) != "GET") return HttpRefusal{405, "Method Not Allowed"};
  if (!has_token(head->field("Connection"), "upgrade") ||
      !has_token(head->field("Upgrade"), kProtocolName)) {
    return HttpRefusal{426, "Upgrade Required"};
  }
  return std::nullopt;
}

std::string upgrade_response() {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
         std::string(kProtocolName) + "\r\n\r\n";
}

std::string refusal_response(const HttpRefusal& refusal) {
  std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " + refusal.reason + "\r\n";
  // Only 426 repeats the protocol's Upgrade field; every refusal has an empty body.
  if (refusal.status == 426) {
    out += "Connection: Upgrade\r\nUpgrade: " + std::string(kProtocolName) + "\r\n";
  }
  out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

// Moves the unread bytes [begin_, end_) to the front; this invalidates any FrameView handed out
// before.
void FrameReader::compact() {
  if (begin_ == 0) return;
  if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

// Compacts only when the bytes after begin_ cannot take `wanted`, and grows only when even the
// whole buffer cannot. From empty, read_frame's first call wanting 4 grows it to 16384; a full
// RecvPacket of 65571 bytes grows it to exactly that.
asio::awaitable<Result<std::size_t>> FrameReader::fill(std::size_t wanted) {
  if (buffer_.size() - begin_ < wanted) {
    // Move what is buffered to the front, and grow only when that is not enough room.
    compact();
    if (buffer_.size() < wanted) buffer_.resize(std::max(wanted, kInitialBuffer));
  }
  // A buffer full up to its end leaves no room for the read, so unread bytes move to the front
  // first.
  if (end_ == buffer_.size()) compact();
  auto n = co_await stream_.read_some(std::span(buffer_).subspan(end_));
  if (!n) co_return std::move(n).failure();
  // Guards begin_/end_ arithmetic against a stream that reports more than the span it was given.
  if (*n > buffer_.size() - end_) {
    co_return fail(Error("stream read more bytes than requested", ErrorKind::InvalidData));
  }
  end_ += *n;
  // A read that filled the buffer grows it once to 256 KiB; resize keeps the bytes, so begin_ and
  // end_ stay valid.
  if (end_ == buffer_.size() && buffer_.size() < kBulkBuffer) buffer_.resize(kBulkBuffer);
  co_return *n;
}

// True for a complete frame and also for a decoding error, since read_frame returns either one
// without reading.
bool FrameReader::frame_ready() const {
  auto decoded =
      decode_frame(std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_));
  return !decoded || decoded->has_value();
}

asio::awaitable<Result<std::string>> FrameReader::read_http_head() {
  std::size_t searched = 0;
  for (;;) {
    const std::span<const std::uint8_t> data(buffer_.data() + begin_, end_ - begin_);
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Restarting 3 bytes before the old end finds a blank line split across reads: if the last
    // text ended in "\r\n\r" at 100 bytes, the search starts at 97.
    const std::size_t from = searched >= 3 ? searched - 3 : 0;
    const std::size_t blank = text.find("\r\n\r\n", from);
    // Bytes after the blank line stay buffered past begin_, so read_frame sees them as the first
    // frame bytes.
    if (blank != std::string_view::npos && blank + 4 <= kMaxHttpHead) {
      std::string head(text.substr(0, blank + 4));
      begin_ += blank + 4;
      co_return head;
    }
    // Also reached when a blank line was found beyond the bound, since the text is then longer
    // than kMaxHttpHead.
    if (text.size() >= kMaxHttpHead) {
      co_return fail(Error("HTTP head too long", ErrorKind::InvalidData));
    }
    searched = text.size();
    // Room for a whole bounded head, so one call after compaction can hold all of it.
    auto n = co_await fill(kMaxHttpHead);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) {
      co_return fail(Error("connection closed during the HTTP upgrade", ErrorKind::UnexpectedEof));
    }
  }
}

asio::awaitable<Result<FrameView>> FrameReader::read_frame() {
  for (;;) {
    const std::span<const std::uint8_t> data(buffer_.data() + begin_, end_ - begin_);
    auto decoded = decode_frame(data);
    if (!decoded) co_return std::move(decoded).failure();
    if (*decoded) {
      // The view points into buffer_; its bytes stay put until the next fill compacts or resizes.
      begin_ += (*decoded)->size;
      co_return (*decoded)->frame;
    }
    // The whole frame's size once its header is in, else a header's worth.
    std::size_t wanted = kFrameHeaderSize;
    // The length was already accepted by decode_frame, so `wanted` is at most kMaxFrameSize.
    if (data.size() >= kFrameHeaderSize) {
      wanted += (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | std::size_t{data[3]};
    }
    auto n = co_await fill(wanted);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) {
      // End of stream with nothing buffered is a clean close between frames; any leftover bytes
      // make it a truncated frame.
      if (end_ == begin_) {
        co_return fail(Error("connection closed by peer", ErrorKind::UnexpectedEof));
      }
      co_return fail(Error("truncated frame", ErrorKind::UnexpectedEof));
    }
  }
}

}  // namespace wendrel::p2p::relay
