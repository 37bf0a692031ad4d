/*
 * Tests the length-prefixed open frame and its reply against in-memory streams: a four-byte
 * big-endian length, then a JSON body of at most kMaxFrameBody bytes. FrameTest drives read_frame
 * and write_reply_frame to completion on its own io_context through run_sync. MemoryReader and
 * MemoryWriter record each request, what stays unread and how many writes were made. The read
 * tests check that exactly one frame is consumed, so the bytes behind it stay for the tunnel. The
 * write tests check exact bytes, size limits and error kinds, and the last two tests call
 * read_exact and write_all directly.
 */
#include "core/proto.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream.hpp"
#include "tests/core/memory_stream.hpp"

namespace wendrel {
namespace {

using test::bytes_of;
using test::MemoryReader;
using test::MemoryWriter;
using test::run_sync;

// Big-endian four-byte length, most significant byte first: header(11) gives {0x00, 0x00, 0x00,
// 0x0B}, and each cast keeps only the low byte of its shift.
std::vector<std::uint8_t> header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A whole frame as a peer sends it: the header for body.size(), then the body bytes unchanged.
std::vector<std::uint8_t> frame(std::string_view body) {
  auto out = header(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Takes the first vector by value and returns it grown, so calls can nest without naming
// temporaries.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Turns bytes back into text so failures and comparisons read as strings.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// read and write hand back the finished Result of each coroutine, driven on io_ through run_sync,
// so every test checks its results right away.
class FrameTest : public ::testing::Test {
 protected:
  Result<Open> read(MemoryReader& reader) { return run_sync(io_, read_frame(reader)); }
  Result<void> write(MemoryWriter& writer, const OpenReply& reply) {
    return run_sync(io_, write_reply_frame(writer, reply));
  }

  asio::io_context io_;
};

// cut runs from 0 to wire.size() inclusive, so both an empty first part and a whole frame followed
// by the tail are covered; unread() equal to tail shows the reader stopped at the frame's last
// byte and never swallowed tunnel bytes.
TEST_F(FrameTest, ReadsOpenSplitAtAnyByteAndLeavesWhatFollows) {
  const auto wire = frame(R"({"pass":"v4.public.abc"})");
  const auto tail = bytes_of("SSH-2.0-client\r\n");
  // The frame cut in two at every position, the tunnel's first bytes arriving with the second
  // part; they must stay in the stream.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    MemoryReader reader;
    const std::span<const std::uint8_t> all(wire);
    reader.add(all.first(cut))
        .add(concat({all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()}, tail));
    auto open = read(reader);
    ASSERT_TRUE(open) << "cut " << cut << ": " << open.error().display();
    EXPECT_EQ(open->pass, "v4.public.abc");
    EXPECT_EQ(reader.unread(), tail) << "cut " << cut;
  }
  // One byte at a time.
  MemoryReader reader;
  // In one-byte chunks, both the length and the body need repeated reads to fill.
  reader.add_chunked(concat(wire, tail), 1);
  auto open = read(reader);
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_EQ(open->pass, "v4.public.abc");
  EXPECT_EQ(reader.unread(), tail);
}

TEST_F(FrameTest, ReadsLengthThenBodyIntoExactBuffers) {
  // A body of the largest size, padded with white space inside the object.
  std::string body = R"({"pass":"x")";
  body += std::string(kMaxFrameBody - body.size() - 1, ' ');
  body += "}";
  ASSERT_EQ(body.size(), kMaxFrameBody);

  MemoryReader reader;
  reader.add(concat(frame(body), bytes_of("raw")));
  auto open = read(reader);
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_EQ(open->pass, "x");
  // Exactly two requests, 4 then kMaxFrameBody: the length is read alone and the body into a
  // buffer of its own size, never beyond, so "raw" is left unread.
  EXPECT_EQ(reader.requests(), (std::vector<std::size_t>{4, kMaxFrameBody}));
  EXPECT_EQ(text_of(reader.unread()), "raw");
}

// The lengths are one past the limit, 0x10000 and the largest a u32 holds; only the header is
// queued, and the on_end callback flags any attempt to read a body after it.
TEST_F(FrameTest, RefusesOversizeLengthBeforeReadingTheBody) {
  for (std::uint32_t n :
       {std::uint32_t{kMaxFrameBody + 1}, std::uint32_t{0x10000}, std::uint32_t{0xffffffff}}) {
    MemoryReader reader;
    reader.add(header(n));
    reader.on_end([n] { ADD_FAILURE() << "body of a frame of " << n << " bytes was read"; });
    auto open = read(reader);
    ASSERT_FALSE(open) << n;
    EXPECT_EQ(open.error().display(), "frame too large");
    EXPECT_EQ(open.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(reader.requests(), (std::vector<std::size_t>{4}));
  }
}

TEST_F(FrameTest, StreamEndingInsideTheFrameIsEarlyEof) {
  // The body {"pass":"x"} is 12 bytes, so wire is 16: the cases stop before the length, inside it,
  // right after it, five bytes into the body and one byte short of the end.
  const auto wire = frame(R"({"pass":"x"})");
  const std::span<const std::uint8_t> all(wire);
  const struct {
    const char* what;
    std::span<const std::uint8_t> sent;
  } cases[] = {
      {"nothing", all.first(0)},
      {"3 length bytes", all.first(3)},
      {"length only", all.first(4)},
      {"part of the body", all.first(9)},
      {"all but the last byte", all.first(wire.size() - 1)},
  };
  for (const auto& c : cases) {
    MemoryReader reader;
    // Two-byte chunks add short reads before the stream ends.
    reader.add_chunked(c.sent, 2);
    auto open = read(reader);
    ASSERT_FALSE(open) << c.what;
    // Every cut, an empty stream included, reports the same early eof rather than a clean end.
    EXPECT_EQ(open.error().display(), "early eof") << c.what;
    EXPECT_EQ(open.error().kind(), ErrorKind::UnexpectedEof) << c.what;
  }
}

TEST_F(FrameTest, StreamErrorsComeBackUnchanged) {
  const auto wire = frame(R"({"pass":"x"})");
  // 0, 2 and 6 bytes put the error before the length, inside it and inside the body; each time the
  // stream's own error comes back, not turned into early eof.
  for (std::size_t sent : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
    MemoryReader reader;
    reader.add(std::span(wire).first(sent))
        .add_error(Error("connection lost", ErrorKind::ConnectionReset));
    auto open = read(reader);
    ASSERT_FALSE(open) << sent;
    EXPECT_EQ(open.error().display(), "connection lost");
    EXPECT_EQ(open.error().kind(), ErrorKind::ConnectionReset);
  }
}

TEST_F(FrameTest, ReadsTheOpenRecord) {
  // Accepted: an object with one string pass among any other keys (nested pass fields ignored,
  // white space around allowed), or an array holding a single string. Refused: repeated pass keys
  // even with equal values, a missing, differently cased or non-string pass, trailing text or a
  // second value, truncated JSON, other arrays, bare scalars and invalid UTF-8.
  const struct {
    std::string body;
    std::optional<std::string> pass;  // unset: refused
  } cases[] = {
      {R"({"pass":"x"})", "x"},
      {R"({"pass":"x","extra":[1,2]})", "x"},
      {R"({"who":{"pass":5},"pass":"t.o.k","n":null})", "t.o.k"},
      {" \n{ \"pass\" : \"x\" }\t\r\n ", "x"},
      {R"(["x"])", "x"},
      {R"({"pass":"caf\u00e9 \"q\""})", "caf\xc3\xa9 \"q\""},
      {R"({"pass":""})", ""},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"pass":"x","pass":"y"})", std::nullopt},
      {R"({"pass":"x","pass":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Pass":"x"})", std::nullopt},
      {R"({"pass":5})", std::nullopt},
      {R"({"pass":null})", std::nullopt},
      {R"({"pass":["x"]})", std::nullopt},
      {R"({"pass":"x"}{"pass":"y"})", std::nullopt},
      {R"({"pass":"x"} x)", std::nullopt},
      {R"({"pass":"x")", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["x","y"])", std::nullopt},
      {R"([5])", std::nullopt},
      {R"("x")", std::nullopt},
      {"null", std::nullopt},
      {"{\"pass\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryReader reader;
    reader.add(concat(frame(c.body), bytes_of("next")));
    auto open = read(reader);
    if (c.pass) {
      ASSERT_TRUE(open) << c.body << ": " << open.error().display();
      EXPECT_EQ(open->pass, *c.pass) << c.body;
    } else {
      ASSERT_FALSE(open) << c.body;
      EXPECT_EQ(open.error().kind(), ErrorKind::InvalidData) << c.body;
      EXPECT_FALSE(open.error().message().empty()) << c.body;
      // The reading of the body is the same as parse_open's.
      EXPECT_EQ(open.error().display(), parse_open(c.body).error().display()) << c.body;
    }
    // "next" is unread in every case, so even a refused body is consumed to exactly its announced
    // length.
    EXPECT_EQ(text_of(reader.unread()), "next") << c.body;
  }
}

TEST_F(FrameTest, WritesTheAcceptingReplyExactly) {
  MemoryWriter writer;
  auto sent = write(writer, OpenReply{true, std::nullopt});
  ASSERT_TRUE(sent) << sent.error().display();
  // 0x0B is 11, the length of {"ok":true}; with ok true and no reason, no error key is written.
  EXPECT_EQ(writer.bytes(), concat({0x00, 0x00, 0x00, 0x0B}, bytes_of(R"({"ok":true})")));
}

TEST_F(FrameTest, WritesRefusalsWithOkBeforeAnEscapedError) {
  const struct {
    OpenReply reply;
    std::string body;
  } cases[] = {
      {{false, "pass has expired"}, R"({"ok":false,"error":"pass has expired"})"},
      {{false, std::nullopt}, R"({"ok":false})"},
      {{false, "say \"hi\" \\ \n\t\x01 caf\xc3\xa9"},
       R"({"ok":false,"error":"say \"hi\" \\ \n\t\u0001 caf)"
       "\xc3\xa9"
       R"("})"},
      {{false, ""}, R"({"ok":false,"error":""})"},
  };
  for (const auto& c : cases) {
    MemoryWriter writer;
    auto sent = write(writer, c.reply);
    ASSERT_TRUE(sent) << c.body << ": " << sent.error().display();
    EXPECT_EQ(writer.bytes(), frame(c.body));
    // encode_reply_body yields the same body that write_reply_frame puts behind the header.
    EXPECT_EQ(*encode_reply_body(c.reply), c.body);
  }
}

TEST_F(FrameTest, OversizeReplyIsNotWrittenAtAll) {
  // `{"ok":false,"error":""}` is 23 bytes, so a reason of kMaxFrameBody - 23 bytes just fits.
  const std::size_t fits = kMaxFrameBody - 23;
  {
    MemoryWriter writer;
    auto sent = write(writer, OpenReply{false, std::string(fits, 'a')});
    ASSERT_TRUE(sent) << sent.error().display();
    // 4 header bytes plus a body of exactly kMaxFrameBody: the limit is inclusive.
    ASSERT_EQ(writer.bytes().size(), 4 + kMaxFrameBody);
    EXPECT_EQ(std::vector<std::uint8_t>(writer.bytes().begin(), writer.bytes().begin() + 4),
              header(kMaxFrameBody));
  }
  // The limit holds for the written body, escapes included.
  for (const std::string& reason :
       {std::string(fits + 1, 'a'), std::string(fits / 2 + 1, '"'), std::string(100000, 'b')}) {
    // fits + 1 plain bytes are one over; fits / 2 + 1 quotes each escape to two bytes, 2 * (fits /
    // 2 + 1) >= fits + 1, so only the escaped size is over; 100000 bytes is over in any case. None
    // of the three reaches the writer.
    MemoryWriter writer;
    auto sent = write(writer, OpenReply{false, reason});
    ASSERT_FALSE(sent) << reason.size();
    EXPECT_EQ(sent.error().display(), "frame too large");
    EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(writer.calls(), 0u);
  }
}

// A byte that is not UTF-8 in the reason is refused as InvalidInput before any write, while the
// reader reports such a byte in a pass as InvalidData.
TEST_F(FrameTest, ReasonThatIsNotUtf8IsRefusedUnwritten) {
  MemoryWriter writer;
  auto sent = write(writer, OpenReply{false, std::string("bad \xff byte")});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(writer.calls(), 0u);
}

TEST_F(FrameTest, ShortWritesAreCarriedOn) {
  const OpenReply reply{false, "target unreachable: Connection refused"};
  const auto expected = frame(*encode_reply_body(reply));
  for (std::size_t k : {1u, 2u, 3u, 5u, 16u}) {
    MemoryWriter writer(k);
    auto sent = write(writer, reply);
    ASSERT_TRUE(sent) << k << ": " << sent.error().display();
    EXPECT_EQ(writer.bytes(), expected) << k;
    EXPECT_EQ(writer.calls(), (4 + k - 1) / k + (expected.size() - 4 + k - 1) / k) << k;
  }
}

TEST_F(FrameTest, WriteFailures) {
  {
    // A writer that accepts zero bytes yields WriteZero after a single call instead of being
    // retried forever.
    MemoryWriter writer(0);
    auto sent = write(writer, OpenReply{true, std::nullopt});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::WriteZero);
    EXPECT_EQ(sent.error().display(), "write zero");
    EXPECT_EQ(writer.calls(), 1u);
  }
  // A stream error, on the length or on the body, comes back unchanged.
  for (std::size_t call : {0u, 1u}) {
    MemoryWriter writer;
    // Call 0 is the header write and call 1 the first body write; failing the second leaves the 4
    // header bytes already written.
    writer.fail_at(call, Error("stream reset by peer", ErrorKind::ConnectionReset));
    auto sent = write(writer, OpenReply{true, std::nullopt});
    ASSERT_FALSE(sent) << call;
    EXPECT_EQ(sent.error().display(), "stream reset by peer");
    EXPECT_EQ(sent.error().kind(), ErrorKind::ConnectionReset);
    EXPECT_EQ(writer.bytes().size(), call == 0 ? 0u : 4u);
    EXPECT_EQ(writer.calls(), call + 1);
  }
}

// A stream that reports more bytes than it was offered.
struct OverclaimingStream {
  // Every call claims one byte more than the span it was given.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    co_return buffer.size() + 1;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) {
    co_return bytes.size() + 1;
  }
};

// read_exact and write_all have to check the reported count against what is left and fail with
// InvalidData instead of stepping past the end of the span.
TEST(Stream, OverclaimingStreamIsAnErrorNotAnOverrun) {
  asio::io_context io;
  OverclaimingStream stream;
  std::array<std::uint8_t, 4> buffer{};
  auto r = run_sync(io, read_exact(stream, std::span<std::uint8_t>(buffer)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  auto w = run_sync(io, write_all(stream, std::span<const std::uint8_t>(buffer)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::InvalidData);
}

// Empty spans succeed at once: no read request is made, and even a zero-byte writer, which would
// otherwise fail with WriteZero, is never called.
TEST(Stream, EmptySpansNeedNoCall) {
  asio::io_context io;
  MemoryReader reader;
  reader.on_end([] { ADD_FAILURE() << "read for an empty buffer"; });
  EXPECT_TRUE(run_sync(io, read_exact(reader, std::span<std::uint8_t>())));
  EXPECT_TRUE(reader.requests().empty());
  MemoryWriter writer(0);
  EXPECT_TRUE(run_sync(io, write_all(writer, std::span<const std::uint8_t>())));
  EXPECT_EQ(writer.calls(), 0u);
}

}  // namespace
}  // namespace wendrel
