// The client's side of the frames that open a tunnel stream: it sends one `Open` frame with its
// connection pass and reads the agent's one `OpenReply` frame (the frame form is in
// core/proto.hpp). The dial tool, the benchmark and the tests speak through these.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto.hpp"
#include "core/stream.hpp"
#include "support/result.hpp"

namespace wendrel {

// The `Open` body: {"pass":"..."}. Fails (InvalidInput) for a pass that is not UTF-8.
Result<std::string> encode_open_body(std::string_view pass);

// The `Open` frame: the 4-byte big-endian length, then the body. Fails for a pass that is not
// UTF-8 or a body above kMaxFrameBody ("frame too large").
Result<std::vector<std::uint8_t>> encode_open_frame(std::string_view pass);

// Reads a reply body: an object with a boolean `ok` and an optional text `error` (other members
// skipped), or an array of those values in that order. Refusals have kind InvalidData.
Result<OpenReply> parse_reply(std::string_view body);

// Reads one `OpenReply` frame and not a byte more: after an accepting reply the stream carries
// the tunnel's bytes. Errors as `read_frame` gives them ("early eof", "frame too large", the
// body's refusal, the stream's own error).
template <AsyncByteReader R>
asio::awaitable<Result<OpenReply>> read_reply_frame(R& reader) {
  Result<std::vector<std::uint8_t>> body = co_await read_frame_body(reader);
  if (!body) co_return std::move(body).failure();
  co_return parse_reply(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

// Writes the `Open` frame for `pass` (lent until the write is done) until every byte is taken.
template <AsyncByteWriter W>
asio::awaitable<Result<void>> write_open_frame(W& writer, std::string_view pass) {
  Result<std::vector<std::uint8_t>> frame = encode_open_frame(pass);
  if (!frame) co_return std::move(frame).failure();
  co_return co_await write_all(writer, std::span<const std::uint8_t>(*frame));
}

}  // namespace wendrel
