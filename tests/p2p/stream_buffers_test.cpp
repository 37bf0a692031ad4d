// A stream's buffers: the receive queue gives its bytes in order whether copied out or taken in
// place, and the send buffer holds what was appended or filled in place, in order, across their
// chunk boundaries.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/byte_ring.hpp"
#include "p2p/send_buffer.hpp"
#include "tests/p2p/test_runtime.hpp"

namespace wendrel::p2p::detail {
namespace {

using wendrel::testkit::pattern;
constexpr std::size_t kChunk = ByteRing::kChunkSize;

struct RingCase {
  const char* name;
  std::size_t pushed;  // bytes pushed, in pieces of `push_piece`
  std::size_t push_piece;
  std::size_t take;  // bytes taken per read
  bool in_place;     // peek and consume, or pop
};

// Reads everything back through the case's method; what came out.
std::vector<std::uint8_t> drain(ByteRing& ring, const RingCase& c) {
  std::vector<std::uint8_t> out;
  while (!ring.empty()) {
    const std::size_t before = ring.size();
    if (c.in_place) {
      std::array<std::span<const std::uint8_t>, 4> pieces;
      const std::size_t count = ring.peek(pieces);
      std::size_t taken = 0;
      for (std::size_t i = 0; i < count && taken < c.take; ++i) {
        const std::size_t n = std::min(c.take - taken, pieces[i].size());
        out.insert(out.end(), pieces[i].begin(),
                   pieces[i].begin() + static_cast<std::ptrdiff_t>(n));
        taken += n;
      }
      ring.consume(taken);
    } else {
      std::vector<std::uint8_t> buffer(c.take);
      buffer.resize(ring.pop(buffer));
      out.insert(out.end(), buffer.begin(), buffer.end());
    }
    EXPECT_LT(ring.size(), before) << c.name << ": a read took nothing";
    if (ring.size() >= before) break;
  }
  return out;
}

TEST(ByteRing, BytesComeOutInOrderCopiedOrInPlace) {
  const RingCase cases[] = {
      {"one small piece, popped", 100, 100, 4096, false},
      {"one small piece, in place", 100, 100, 4096, true},
      {"across chunks, popped in odd sizes", 3 * kChunk + 17, 1000, 7001, false},
      {"across chunks, in place in odd sizes", 3 * kChunk + 17, 1000, 7001, true},
      {"more than four chunks in place at once", 6 * kChunk, kChunk, 6 * kChunk, true},
      {"exactly a chunk, in place byte by byte at the seam", kChunk + 2, kChunk + 2, 1, true},
  };
  for (const RingCase& c : cases) {
    ByteRing ring;
    const auto data = pattern(c.pushed, 3);
    for (std::size_t at = 0; at < data.size(); at += c.push_piece) {
      const std::size_t n = std::min(c.push_piece, data.size() - at);
      ring.push(std::span<const std::uint8_t>(data).subspan(at, n));
    }
    EXPECT_EQ(ring.size(), c.pushed) << c.name;
    EXPECT_TRUE(drain(ring, c) == data) << c.name;
    EXPECT_TRUE(ring.empty()) << c.name;
  }
}

TEST(ByteRing, ConsumingMoreThanHeldEmptiesIt) {
  ByteRing ring;
  const auto data = pattern(kChunk + 5, 9);
  ring.push(data);
  ring.consume(10 * kChunk);
  EXPECT_TRUE(ring.empty());
  std::array<std::span<const std::uint8_t>, 4> pieces;
  EXPECT_EQ(ring.peek(pieces), 0u);
  // Still usable after.
  ring.push(std::span<const std::uint8_t>(data).first(3));
  ASSERT_EQ(ring.peek(pieces), 1u);
  EXPECT_TRUE(std::equal(pieces[0].begin(), pieces[0].end(), data.begin()));
}

// Everything the send buffer holds unsent, in order.
std::vector<std::uint8_t> unsent_bytes(const SendBuffer& buffer) {
  std::array<ngtcp2_vec, 64> pieces{};
  const std::size_t count = buffer.unsent_pieces(pieces);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i)
    out.insert(out.end(), pieces[i].base, pieces[i].base + pieces[i].len);
  return out;
}

TEST(SendBuffer, FilledInPlaceAndAppendedBytesKeepTheirOrder) {
  SendBuffer buffer;
  const auto data = pattern(3 * kChunk + 100, 5);
  std::size_t at = 0;
  // Appends and fills in turn, in sizes that cross the chunks' seams; some room goes unused.
  const std::size_t steps[] = {1000, kChunk, 7, 2 * kChunk, 5000};
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(steps[i % std::size(steps)], data.size() - at);
    if (i % 2 == 0) {
      buffer.append(std::span<const std::uint8_t>(data).subspan(at, n));
    } else {
      std::array<std::span<std::uint8_t>, 4> room;
      const std::size_t count = buffer.room(n + 4096, room);  // more room than is used
      std::size_t filled = 0;
      for (std::size_t p = 0; p < count && filled < n; ++p) {
        const std::size_t take = std::min(room[p].size(), n - filled);
        std::memcpy(room[p].data(), data.data() + at + filled, take);
        filled += take;
      }
      ASSERT_EQ(filled, n) << "room offered at step " << i;
      buffer.commit(n);
    }
    at += n;
  }
  EXPECT_EQ(buffer.held(), data.size());
  EXPECT_TRUE(unsent_bytes(buffer) == data);
  // Room that was offered and not used adds nothing.
  std::array<std::span<std::uint8_t>, 4> room;
  ASSERT_GT(buffer.room(kChunk, room), 0u);
  buffer.commit(0);
  EXPECT_EQ(buffer.unsent(), data.size());
  buffer.mark_sent(data.size());
  buffer.acknowledge(0, data.size());
  EXPECT_EQ(buffer.held(), 0u);
  // Still usable after everything went.
  buffer.append(std::span<const std::uint8_t>(data).first(10));
  EXPECT_TRUE(unsent_bytes(buffer) == std::vector<std::uint8_t>(data.begin(), data.begin() + 10));
}

}  // namespace
}  // namespace wendrel::p2p::detail
