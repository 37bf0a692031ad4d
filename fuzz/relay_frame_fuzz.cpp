// Feeds arbitrary bytes to the relay's frame decoder, to its buffered frame reader (split into
// chunks whose size comes from the first input byte) and to the HTTP upgrade head checks, and
// checks that the reader agrees with the decoder and that every frame encodes back to its bytes.
#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/byte_stream.hpp"
#include "p2p/relay_protocol.hpp"

namespace {

using namespace wendrel;
using namespace wendrel::p2p;

// Hands out the input in chunks of a fixed size, then a clean end.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(std::span<const std::uint8_t> bytes, std::size_t chunk)
      : bytes_(bytes), chunk_(chunk == 0 ? bytes.size() : chunk) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({chunk_, buffer.size(), bytes_.size()});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    co_return bytes.size();
  }
  void close() override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
};

// The frame encoded anew from its parts.
std::vector<std::uint8_t> encode(const relay::FrameView& frame) {
  std::vector<std::uint8_t> out;
  switch (frame.type) {
    case relay::FrameType::Challenge:
      relay::append_challenge(out, frame.challenge());
      break;
    case relay::FrameType::ClientAuth: {
      Signature signature{};
      std::copy_n(frame.signature().begin(), signature.size(), signature.begin());
      if (frame.signature().size() != signature.size()) std::abort();
      relay::append_client_auth(out, frame.id(), signature);
      break;
    }
    case relay::FrameType::Ready:
      relay::append_ready(out);
      break;
    case relay::FrameType::SendPacket:
      relay::append_send_packet(out, frame.id(), frame.datagram());
      break;
    case relay::FrameType::RecvPacket:
      relay::append_recv_packet(out, frame.id(), frame.datagram());
      break;
    case relay::FrameType::Ping:
      relay::append_ping(out, frame.ping_data());
      break;
    case relay::FrameType::Pong:
      relay::append_pong(out, frame.ping_data());
      break;
    case relay::FrameType::PeerGone:
      relay::append_peer_gone(out, frame.id());
      break;
    case relay::FrameType::Error:
    case relay::FrameType::Duplicate: {
      const std::string text = frame.error_text();
      if (text.size() != frame.payload.size()) std::abort();
      const std::string_view raw(reinterpret_cast<const char*>(frame.payload.data()),
                                 frame.payload.size());
      if (frame.type == relay::FrameType::Error) {
        relay::append_error(out, raw);
      } else {
        relay::append_duplicate(out, raw);
      }
      break;
    }
  }
  return out;
}

// Every frame the decoder finds at the front of `bytes`, as encoded bytes; stops at the first
// incomplete frame or error.
std::vector<std::vector<std::uint8_t>> decode_all(std::span<const std::uint8_t> bytes,
                                                  bool& failed) {
  std::vector<std::vector<std::uint8_t>> out;
  failed = false;
  for (;;) {
    auto decoded = relay::decode_frame(bytes);
    if (!decoded) {
      failed = true;
      return out;
    }
    if (!*decoded) return out;
    const relay::DecodedFrame& frame = **decoded;
    if (frame.size > bytes.size() ||
        frame.size != relay::kFrameHeaderSize + frame.frame.payload.size() ||
        frame.size > relay::kMaxFrameSize) {
      std::abort();
    }
    // A frame encodes back to exactly its bytes.
    std::vector<std::uint8_t> again = encode(frame.frame);
    if (!std::equal(again.begin(), again.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(frame.size)) ||
        again.size() != frame.size) {
      std::abort();
    }
    out.push_back(std::move(again));
    bytes = bytes.subspan(frame.size);
  }
}

// Every frame the buffered reader gives, as encoded bytes, until it fails.
asio::awaitable<std::vector<std::vector<std::uint8_t>>> read_all(ByteStream& stream,
                                                                 bool with_head) {
  std::vector<std::vector<std::uint8_t>> out;
  relay::FrameReader reader(stream);
  if (with_head) {
    auto head = co_await reader.read_http_head();
    if (!head) co_return out;
    if (head->size() > relay::kMaxHttpHead || head->size() < 4 ||
        head->substr(head->size() - 4) != "\r\n\r\n") {
      std::abort();
    }
    (void)relay::check_upgrade_response(*head);
    (void)relay::check_upgrade_request(*head);
  }
  for (;;) {
    auto frame = co_await reader.read_frame();
    if (!frame) co_return out;
    out.push_back(encode(*frame));
  }
}

template <class T>
T run_sync(asio::awaitable<T> task) {
  static asio::io_context io;
  io.restart();
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0];  // 0: the rest arrives as one chunk
  const bool with_head = (data[1] & 1) != 0;
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  // The head checks take any text.
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  (void)relay::check_upgrade_request(text);
  (void)relay::check_upgrade_response(text);

  bool failed = false;
  const auto decoded = decode_all(input, failed);
  ChunkedStream stream(input, chunk);
  const auto read = run_sync(read_all(stream, with_head));
  // Without a head, the reader gives the frames the decoder finds, however the bytes arrive.
  if (!with_head && read != decoded) std::abort();
  return 0;
}
