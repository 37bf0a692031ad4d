// The frames that open a tunnel stream.
//
// A frame is a 4-byte big-endian body length N (at most kMaxFrameBody) followed by N bytes of
// JSON. The client opens a stream with one `Open` frame carrying its connection pass; the agent
// answers with one `OpenReply` frame, and after an accepting answer the stream carries the
// tunnel's raw bytes, unframed. Nothing here reads past a frame, so bytes the client sends right
// after its `Open` stay in the stream for the tunnel.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream.hpp"
#include "support/result.hpp"

namespace wendrel {

// The largest frame body, in bytes, in either direction.
inline constexpr std::size_t kMaxFrameBody = 16384;

// The client's opening frame.
struct Open {
  std::string pass;  // the connection pass (token text)
};

// The agent's answer to an `Open`.
struct OpenReply {
  bool ok = false;                   // true: the tunnel is open and raw bytes follow
  std::optional<std::string> error;  // the reason of a refusal, when one is given
};

// Reads a frame body as an `Open`: an object with a string `pass` (other members skipped), or an
// array holding only the pass text. Refusals have kind InvalidData and the JSON reader's text.
Result<Open> parse_open(std::string_view body);

// The reply as compact JSON: {"ok":true} or {"ok":false,"error":"..."}, `error` left out when
// absent. Fails (InvalidInput) only for an error text that is not UTF-8.
Result<std::string> encode_reply_body(const OpenReply& reply);

// Reads one frame's body and not a byte more: the 4-byte length, refused above kMaxFrameBody
// before any body byte is read, then exactly that many bytes. `read_frame` below reads it as an
// `Open`.
//
// Reads one `Open` frame and not a byte more. Errors: "early eof" (UnexpectedEof) when the
// stream ends inside the frame, "frame too large" (InvalidData) for a length above
// kMaxFrameBody, refused before any of the body is read, the body's refusal from parse_open,
// or the stream's own error.
template <AsyncByteReader R>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_body(R& reader) {
  std::array<std::uint8_t, 4> header{};
  Result<void> got = co_await read_exact(reader, std::span<std::uint8_t>(header));
  if (!got) co_return std::move(got).failure();
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxFrameBody) co_return fail(Error("frame too large", ErrorKind::InvalidData));

  std::vector<std::uint8_t> body(length);
  got = co_await read_exact(reader, std::span<std::uint8_t>(body));
  if (!got) co_return std::move(got).failure();
  co_return body;
}

template <AsyncByteReader R>
asio::awaitable<Result<Open>> read_frame(R& reader) {
  Result<std::vector<std::uint8_t>> body = co_await read_frame_body(reader);
  if (!body) co_return std::move(body).failure();
  co_return parse_open(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

// Writes one `OpenReply` frame: the length, then the body, each until every byte is accepted.
// A body above kMaxFrameBody gives "frame too large" (InvalidInput) and nothing is written.
// Stream errors are handed back unchanged; the stream is neither finished nor closed.
template <AsyncByteWriter W>
asio::awaitable<Result<void>> write_reply_frame(W& writer, const OpenReply& reply) {
  Result<std::string> body = encode_reply_body(reply);
  if (!body) co_return std::move(body).failure();
  if (body->size() > kMaxFrameBody) {
    co_return fail(Error("frame too large", ErrorKind::InvalidInput));
  }
  const auto length = static_cast<std::uint32_t>(body->size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  Result<void> sent = co_await write_all(writer, std::span<const std::uint8_t>(header));
  if (!sent) co_return sent;
  co_return co_await write_all(
      writer, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()),
                                            body->size()));
}

}  // namespace wendrel
