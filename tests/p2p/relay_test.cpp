#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/byte_stream.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/relay_server.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/resolver.hpp"
#include "p2p/tls_stream.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "tests/p2p/test_certificates.hpp"

namespace wendrel::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The bound on every wait for something to happen.
constexpr auto kWait = 10s;

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` to its end on a private io_context.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(task), &out), asio::detached);
  io.run();
  return std::move(*out);
}

// ---------------------------------------------------------------------------------------------
// URLs

struct UrlCase {
  const char* input;
  const char* text;   // the serialization, or nullptr for a failure
  const char* error;  // the failure's text
};

TEST(RelayUrlTest, ParsesAndSerializesByTheStandardsRules) {
  const UrlCase cases[] = {
      {"https://relay.example.com", "https://relay.example.com/", nullptr},
      {"https://relay.example.com:443", "https://relay.example.com/", nullptr},
      {"http://relay.example.com:80/", "http://relay.example.com/", nullptr},
      {"https://relay.example.com:80/", "https://relay.example.com:80/", nullptr},
      {"HTTPS://Relay.EXAMPLE.com:08443/A/../x?q=1#f", "https://relay.example.com:8443/x?q=1#f",
       nullptr},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/", nullptr},
      {"http://0x7f.1:1", "http://127.0.0.1:1/", nullptr},
      {"http://2130706433/", "http://127.0.0.1/", nullptr},
      {"http://0177.0.0.1./", "http://127.0.0.1/", nullptr},
      {"http://[::1]:3340/", "http://[::1]:3340/", nullptr},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/", nullptr},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", nullptr},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", nullptr},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/", nullptr},
      {"  https://relay.example.com/a b\t\n ", "https://relay.example.com/a%20b", nullptr},
      {"https:relay.example.com", "https://relay.example.com/", nullptr},
      {"https:\\\\relay.example.com\\a", "https://relay.example.com/a", nullptr},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/", nullptr},
      {"http://a@b@host/", "http://a%40b@host/", nullptr},
      {"http://h/./a/./b/../c", "http://h/a/c", nullptr},
      {"http://h/%2e%2E/a/..", "http://h/", nullptr},
      {"http://h:/", "http://h/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/", nullptr},
      {"http://h/?a=\"'", "http://h/?a=%22%27", nullptr},
      {"http://h/#a b", "http://h/#a%20b", nullptr},
      {"ftp://files.example.com:21/", "ftp://files.example.com/", nullptr},
      {"relay://Host.Example:99/x", "relay://Host.Example:99/x", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"foo:/.//bar", "foo:/.//bar", nullptr},
      {"foo://host", "foo://host", nullptr},
      {"file:///tmp/x", "file:///tmp/x", nullptr},
      {"file://localhost/tmp", "file:///tmp", nullptr},
      {"relay.example.com", nullptr, "relative URL without a base"},
      {"/relay", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"1http://x/", nullptr, "relative URL without a base"},
      {"https://relay.example.com:65536/", nullptr, "invalid port number"},
      {"https://relay.example.com:12a/", nullptr, "invalid port number"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://", nullptr, "empty host"},
      {"https://:443/", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"http://a%20b/", nullptr, "invalid domain character"},
      {"http://b\xc3\xbc"
       "cher.example/",
       nullptr, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.input);
    if (c.text) {
      ASSERT_TRUE(url) << c.input << ": " << url.error().display();
      EXPECT_EQ(url->text(), c.text) << c.input;
      // The serialization reads back as itself.
      auto again = RelayUrl::parse(url->text());
      ASSERT_TRUE(again) << c.text;
      EXPECT_EQ(again->text(), c.text);
    } else {
      ASSERT_FALSE(url) << c.input << " parsed as " << url->text();
      EXPECT_EQ(url.error().display(), c.error) << c.input;
      EXPECT_EQ(url.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(RelayUrlTest, GivesThePartsAConnectionNeeds) {
  auto url = RelayUrl::parse("https://Relay.Example.com:8443/r/x?k=v#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "relay.example.com");
  EXPECT_EQ(url->host_kind(), RelayUrl::HostKind::Domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/r/x");
  EXPECT_EQ(url->query(), "k=v");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->host_header(), "relay.example.com:8443");
  EXPECT_EQ(url->request_target(), "/r/x?k=v");
  EXPECT_FALSE(url->host_address());

  auto plain = RelayUrl::parse("http://relay.example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), 80);
  EXPECT_FALSE(plain->explicit_port());
  EXPECT_EQ(plain->host_header(), "relay.example.com");
  EXPECT_EQ(plain->request_target(), "/");

  auto v6 = RelayUrl::parse("https://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->host_kind(), RelayUrl::HostKind::Ipv6);
  EXPECT_EQ(v6->host_address(), asio::ip::make_address("::1"));
  auto v4 = RelayUrl::parse("http://0x7f000001/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_address(), asio::ip::make_address("127.0.0.1"));

  auto other = RelayUrl::parse("relay://x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->port());
  EXPECT_EQ(*RelayUrl::parse("HTTPS://A.example"), *RelayUrl::parse("https://a.example:443/"));
}

// ---------------------------------------------------------------------------------------------
// Frames and the HTTP upgrade

EndpointId id_of(std::uint8_t fill) {
  EndpointId id{};
  id.fill(fill);
  return id;
}

TEST(RelayFrameTest, EveryFrameDecodesAsEncoded) {
  const EndpointId a = id_of(0xaa);
  relay::Challenge challenge{};
  challenge.fill(7);
  Signature signature{};
  signature.fill(9);
  const relay::PingData ping{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes datagram = bytes_of("datagram");
  const Bytes largest(relay::kMaxDatagram, 0x5a);

  Bytes wire;
  relay::append_challenge(wire, challenge);
  relay::append_client_auth(wire, a, signature);
  relay::append_ready(wire);
  relay::append_send_packet(wire, a, datagram);
  relay::append_recv_packet(wire, a, largest);
  relay::append_recv_packet(wire, a, {});
  relay::append_ping(wire, ping);
  relay::append_pong(wire, ping);
  relay::append_peer_gone(wire, a);
  relay::append_error(wire, "authentication failed");
  relay::append_duplicate(wire, "was connected from 10.0.0.1:5");

  std::span<const std::uint8_t> rest(wire);
  std::vector<relay::FrameView> frames;
  while (!rest.empty()) {
    auto decoded = relay::decode_frame(rest);
    ASSERT_TRUE(decoded) << decoded.error().display();
    ASSERT_TRUE(*decoded);
    frames.push_back((*decoded)->frame);
    rest = rest.subspan((*decoded)->size);
  }
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(frames[0].type, relay::FrameType::Challenge);
  EXPECT_EQ(frames[0].challenge(), challenge);
  EXPECT_EQ(frames[1].type, relay::FrameType::ClientAuth);
  EXPECT_EQ(frames[1].id(), a);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), frames[1].signature().begin(),
                         frames[1].signature().end()));
  EXPECT_EQ(frames[2].type, relay::FrameType::Ready);
  EXPECT_EQ(frames[3].type, relay::FrameType::SendPacket);
  EXPECT_EQ(frames[3].id(), a);
  EXPECT_EQ(text_of(frames[3].datagram()), "datagram");
  EXPECT_EQ(frames[4].type, relay::FrameType::RecvPacket);
  EXPECT_EQ(Bytes(frames[4].datagram().begin(), frames[4].datagram().end()), largest);
  EXPECT_TRUE(frames[5].datagram().empty());
  EXPECT_EQ(frames[6].type, relay::FrameType::Ping);
  EXPECT_EQ(frames[6].ping_data(), ping);
  EXPECT_EQ(frames[7].type, relay::FrameType::Pong);
  EXPECT_EQ(frames[8].type, relay::FrameType::PeerGone);
  EXPECT_EQ(frames[8].id(), a);
  EXPECT_EQ(frames[9].type, relay::FrameType::Error);
  EXPECT_EQ(frames[9].error_text(), "authentication failed");
  EXPECT_EQ(frames[10].type, relay::FrameType::Duplicate);
  EXPECT_EQ(frames[10].error_text(), "was connected from 10.0.0.1:5");
  // The header is type then a 3-byte big-endian length.
  Bytes one;
  relay::append_send_packet(one, a, datagram);
  EXPECT_EQ(one[0], 0x04);
  EXPECT_EQ(one[1], 0);
  EXPECT_EQ(one[2], 0);
  EXPECT_EQ(one[3], 32 + 8);
}

TEST(RelayFrameTest, IncompleteFramesWaitAndBadHeadersFailAtOnce) {
  Bytes wire;
  relay::append_send_packet(wire, id_of(1), bytes_of("hello"));
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    auto decoded = relay::decode_frame(std::span(wire).first(cut));
    ASSERT_TRUE(decoded) << "cut " << cut << ": " << decoded.error().display();
    EXPECT_FALSE(*decoded) << "cut " << cut;
  }

  struct Bad {
    Bytes header;
    const char* error;
  };
  const std::uint32_t too_long = relay::kMaxFramePayload + 1;
  const Bad cases[] = {
      {{0x00}, "unknown relay frame type 0"},
      {{0x0b, 0, 0, 0}, "unknown relay frame type 11"},
      {{0xff}, "unknown relay frame type 255"},
      // Oversized: refused on the header alone, before any of the body.
      {{0x04, static_cast<std::uint8_t>(too_long >> 16), static_cast<std::uint8_t>(too_long >> 8),
        static_cast<std::uint8_t>(too_long)},
       "bad length 65568 of relay frame SendPacket"},
      {{0x05, 0xff, 0xff, 0xff}, "bad length 16777215 of relay frame RecvPacket"},
      {{0x04, 0, 0, 31}, "bad length 31 of relay frame SendPacket"},
      {{0x01, 0, 0, 31}, "bad length 31 of relay frame Challenge"},
      {{0x02, 0, 0, 95}, "bad length 95 of relay frame ClientAuth"},
      {{0x03, 0, 0, 1}, "bad length 1 of relay frame Ready"},
      {{0x06, 0, 0, 9}, "bad length 9 of relay frame Ping"},
      {{0x07, 0, 0, 7}, "bad length 7 of relay frame Pong"},
      {{0x08, 0, 0, 0}, "bad length 0 of relay frame PeerGone"},
      {{0x09, 0, 4, 1}, "bad length 1025 of relay frame Error"},
  };
  for (const auto& c : cases) {
    auto decoded = relay::decode_frame(c.header);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error().display(), c.error);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(RelayFrameTest, ErrorTextIsBoundedAndPrintable) {
  Bytes wire;
  relay::append_error(wire, std::string(5000, 'x'));
  auto decoded = relay::decode_frame(wire);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->frame.error_text(), std::string(relay::kMaxErrorText, 'x'));
  wire.clear();
  relay::append_error(wire, std::string("bad\x1b[2J\n", 8));
  decoded = relay::decode_frame(wire);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->frame.error_text(), "bad?[2J?");
}

TEST(RelayHttpTest, RequestAndAnswersOfTheUpgrade) {
  auto url = RelayUrl::parse("https://relay.example.com:8443/relay?x=1");
  ASSERT_TRUE(url);
  const std::string request = relay::upgrade_request(*url);
  EXPECT_EQ(request,
            "GET /relay?x=1 HTTP/1.1\r\nHost: relay.example.com:8443\r\nConnection: "
            "Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n");
  EXPECT_FALSE(relay::check_upgrade_request(request));
  EXPECT_TRUE(relay::check_upgrade_response(relay::upgrade_response()));

  struct RequestCase {
    const char* head;
    int status;  // 0: accepted
  };
  const RequestCase requests[] = {
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nupgrade: WENDREL-RELAY/1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c, wendrel-relay/1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 426},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 426},
      {"GET / HTTP/1.1\r\nUpgrade: wendrel-relay/1\r\n\r\n", 426},
      {"GET / HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\nConnection: Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const auto& c : requests) {
    auto refusal = relay::check_upgrade_request(c.head);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.head;
  }
  EXPECT_EQ(relay::refusal_response({426, "Upgrade Required"}),
            "HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\nUpgrade: "
            "wendrel-relay/1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  struct AnswerCase {
    const char* head;
    const char* error;  // nullptr: accepted
  };
  const AnswerCase answers[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: wendrel-relay/1\r\n\r\n", nullptr},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "relay refused the upgrade: HTTP 404 Not Found"},
      {"HTTP/1.1 503\r\n\r\n", "relay refused the upgrade: HTTP 503"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "relay answered the upgrade without \"Upgrade: wendrel-relay/1\""},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP answer from the relay"},
      {"HTTP/1.1 1x1 Hm\r\n\r\n", "malformed HTTP answer from the relay"},
  };
  for (const auto& c : answers) {
    auto checked = relay::check_upgrade_response(c.head);
    if (c.error) {
      ASSERT_FALSE(checked) << c.head;
      EXPECT_EQ(checked.error().display(), c.error);
    } else {
      EXPECT_TRUE(checked) << c.head << checked.error().display();
    }
  }
}

// A stream that hands out a script of chunks, one per read, then ends.
class ScriptStream final : public ByteStream {
 public:
  explicit ScriptStream(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (chunks_.empty()) co_return std::size_t{0};
    Bytes& chunk = chunks_.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    co_return bytes.size();
  }
  void close() override {}

 private:
  std::deque<Bytes> chunks_;
};

std::deque<Bytes> chunked(const Bytes& all, std::size_t size) {
  std::deque<Bytes> out;
  for (std::size_t at = 0; at < all.size(); at += size) {
    const auto end = std::min(all.size(), at + size);
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Reads the head and then frames to the end; gives the head, each frame as "Type:payload size"
// and the final error.
asio::awaitable<std::vector<std::string>> read_all(std::deque<Bytes> chunks) {
  ScriptStream stream(std::move(chunks));
  relay::FrameReader reader(stream);
  std::vector<std::string> out;
  auto head = co_await reader.read_http_head();
  if (!head) {
    out.push_back("error: " + head.error().display());
    co_return out;
  }
  out.push_back(*head);
  for (;;) {
    auto frame = co_await reader.read_frame();
    if (!frame) {
      out.push_back("error: " + frame.error().display());
      co_return out;
    }
    out.push_back(std::string(relay::frame_name(frame->type)) + ":" +
                  std::to_string(frame->payload.size()));
  }
}

TEST(RelayFrameReaderTest, KeepsTheBytesAfterTheHeadAndReadsFramesSplitAnywhere) {
  const std::string head = relay::upgrade_response();
  Bytes wire(head.begin(), head.end());
  relay::Challenge challenge{};
  relay::append_challenge(wire, challenge);
  relay::append_recv_packet(wire, id_of(3), Bytes(relay::kMaxDatagram, 1));
  relay::append_ping(wire, {});
  const std::vector<std::string> expected = {head, "Challenge:32", "RecvPacket:65567", "Ping:8",
                                             "error: connection closed by peer"};
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, wire.size()}) {
    EXPECT_EQ(run_sync(read_all(chunked(wire, size))), expected) << "chunks of " << size;
  }

  // An end inside a frame.
  Bytes cut = wire;
  cut.resize(cut.size() - 3);
  EXPECT_EQ(run_sync(read_all(chunked(cut, 4096))).back(), "error: truncated frame");
  // An end inside the head, and a head without end.
  EXPECT_EQ(run_sync(read_all({bytes_of("HTTP/1.1 101 Sw")})).back(),
            "error: connection closed during the HTTP upgrade");
  EXPECT_EQ(run_sync(read_all({Bytes(relay::kMaxHttpHead + 10, 'a')})).back(),
            "error: HTTP head too long");
  // A bad frame ends the reading at once.
  Bytes bad(head.begin(), head.end());
  bad.insert(bad.end(), {0x04, 0x01, 0x00, 0x20});
  EXPECT_EQ(run_sync(read_all({bad})).back(), "error: bad length 65568 of relay frame SendPacket");
}

// ---------------------------------------------------------------------------------------------
// The system resolver

TEST(SystemResolverTest, LooksUpByFamilyAndRefusesTxt) {
  auto resolver = system_resolver();
  auto v4 = run_sync(resolver->lookup_ipv4("localhost"));
  ASSERT_TRUE(v4) << v4.error().display();
  EXPECT_NE(std::find(v4->begin(), v4->end(), asio::ip::make_address_v4("127.0.0.1")), v4->end());
  auto literal6 = run_sync(resolver->lookup_ipv6("127.0.0.1"));
  ASSERT_TRUE(literal6) << literal6.error().display();
  EXPECT_TRUE(literal6->empty());
  auto literal6b = run_sync(resolver->lookup_ipv6("::1"));
  ASSERT_TRUE(literal6b) << literal6b.error().display();
  EXPECT_EQ(*literal6b, std::vector{asio::ip::make_address_v6("::1")});
  auto txt = run_sync(resolver->lookup_txt("localhost"));
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().display(), "TXT lookup of localhost: no response");
  auto missing = run_sync(resolver->lookup_ipv4("no-such-host.invalid"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(missing.error().message(), "failed to resolve no-such-host.invalid");
}

// ---------------------------------------------------------------------------------------------
// Relay server and clients on loopback

// What a client's handlers saw.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<EndpointId, std::string>> datagrams;
  std::vector<EndpointId> gone;
  std::vector<RelayState> states;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kWait, pred);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const auto& [src, text] : datagrams)
      out.push_back(text);
    return out;
  }
};

struct Peer {
  SigningKeyPair key;
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<Recorder> seen;
  std::shared_ptr<RelayClient> client;

  const EndpointId& id() const { return key.public_key(); }
  bool connected() const { return client->state().kind == RelayState::Kind::Connected; }
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& peer : peers_) {
      auto done = asio::co_spawn(io_, peer->client->close(), asio::use_future);
      EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    }
    peers_.clear();
    for (auto& server : servers_)
      server->stop();
    servers_.clear();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  std::shared_ptr<RelayServer> start_server(RelayServerOptions options = {}) {
    auto server = RelayServer::start(io_.get_executor(), std::move(options));
    EXPECT_TRUE(server) << server.error().display();
    servers_.push_back(*server);
    return *server;
  }

  static std::string url_of(const std::shared_ptr<RelayServer>& server,
                            std::string_view scheme = "http", std::string_view host = "127.0.0.1") {
    return std::string(scheme) + "://" + std::string(host) + ":" +
           std::to_string(server->local_endpoint().port()) + "/";
  }

  Peer& connect(const std::string& url, RelayClientOptions options = {},
                std::optional<SigningKeyPair> key = std::nullopt) {
    auto parsed = RelayUrl::parse(url);
    EXPECT_TRUE(parsed) << url;
    auto peer =
        std::make_unique<Peer>(Peer{key ? *key : SigningKeyPair::generate(), asio::make_strand(io_),
                                    std::make_shared<Recorder>(), nullptr});
    auto seen = peer->seen;
    RelayClient::Handlers handlers;
    handlers.on_datagram = [seen](const EndpointId& src, std::span<const std::uint8_t> bytes) {
      std::lock_guard<std::mutex> hold(seen->lock);
      seen->datagrams.emplace_back(src, text_of(bytes));
      seen->changed.notify_all();
    };
    handlers.on_peer_gone = [seen](const EndpointId& id) {
      std::lock_guard<std::mutex> hold(seen->lock);
      seen->gone.push_back(id);
      seen->changed.notify_all();
    };
    handlers.on_state = [seen](const RelayState& state) {
      std::lock_guard<std::mutex> hold(seen->lock);
      seen->states.push_back(state);
      seen->changed.notify_all();
    };
    peer->client = RelayClient::start(peer->strand, *parsed, peer->key, system_resolver(),
                                      std::move(handlers), std::move(options));
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  static bool wait_connected(Peer& peer) {
    return peer.seen->wait([&] { return peer.connected(); });
  }

  // Sends on the client's strand; gives what send() said.
  bool send(Peer& from, const EndpointId& to, std::string_view text) {
    auto client = from.client;
    auto sent =
        asio::co_spawn(from.strand, send_on_strand(client, to, bytes_of(text)), asio::use_future);
    EXPECT_EQ(sent.wait_for(kWait), std::future_status::ready);
    return sent.get();
  }

  static asio::awaitable<bool> send_on_strand(std::shared_ptr<RelayClient> client, EndpointId to,
                                              Bytes bytes) {
    co_return client->send(to, bytes);
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    return done.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<RelayServer>> servers_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(RelayTest, TwoClientsExchangeDatagramsByIdBothWays) {
  auto server = start_server();
  Peer& a = connect(url_of(server));
  Peer& b = connect(url_of(server));
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(wait_connected(b));
  EXPECT_GT(a.client->state().latency.count(), 0);
  EXPECT_FALSE(a.client->state().last_error);
  EXPECT_EQ(server->client_count(), 2u);

  ASSERT_TRUE(send(a, b.id(), "to b 1"));
  ASSERT_TRUE(send(a, b.id(), "to b 2"));
  ASSERT_TRUE(send(b, a.id(), "to a"));
  ASSERT_TRUE(b.seen->wait([&] { return b.seen->datagrams.size() == 2; }));
  ASSERT_TRUE(a.seen->wait([&] { return a.seen->datagrams.size() == 1; }));
  EXPECT_EQ(b.seen->texts(), (std::vector<std::string>{"to b 1", "to b 2"}));
  EXPECT_EQ(b.seen->datagrams[0].first, a.id());
  EXPECT_EQ(a.seen->datagrams[0].first, b.id());
  EXPECT_EQ(a.seen->texts(), std::vector<std::string>{"to a"});
  // The largest datagram goes through; a larger one is refused by the client.
  const std::string largest(relay::kMaxDatagram, 'L');
  ASSERT_TRUE(send(a, b.id(), largest));
  ASSERT_TRUE(b.seen->wait([&] { return b.seen->datagrams.size() == 3; }));
  EXPECT_EQ(b.seen->datagrams[2].second, largest);
  EXPECT_FALSE(send(a, b.id(), largest + "!"));
}

TEST_F(RelayTest, UnknownDestinationIsDroppedWithPeerGone) {
  auto server = start_server();
  Peer& a = connect(url_of(server));
  Peer& b = connect(url_of(server));
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(wait_connected(b));
  const EndpointId nobody = id_of(0x42);
  ASSERT_TRUE(send(a, nobody, "lost"));
  ASSERT_TRUE(a.seen->wait([&] { return !a.seen->gone.empty(); }));
  EXPECT_EQ(a.seen->gone.front(), nobody);
  // The connection stays usable and nothing reached anyone else.
  ASSERT_TRUE(send(a, b.id(), "after"));
  ASSERT_TRUE(b.seen->wait([&] { return !b.seen->datagrams.empty(); }));
  EXPECT_EQ(b.seen->texts(), std::vector<std::string>{"after"});
  EXPECT_TRUE(a.connected());
}

TEST_F(RelayTest, ClientThatIsNotConnectedDropsWhatItIsGiven) {
  // Nothing listens on this port (bound, then closed).
  asio::ip::tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  RelayClientOptions options;
  options.backoff_initial = 1h;
  options.backoff_max = 1h;
  Peer& a = connect("http://127.0.0.1:" + std::to_string(port) + "/", options);
  ASSERT_TRUE(a.seen->wait([&] { return a.client->state().last_error.has_value(); }));
  const RelayState state = a.client->state();
  EXPECT_EQ(state.kind, RelayState::Kind::Disconnected);
  EXPECT_EQ(*state.last_error, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                   asio::error_code(asio::error::connection_refused).message());
  EXPECT_FALSE(send(a, id_of(1), "dropped"));

  // A relay appears on that port; reconnect_now skips the hour of back-off.
  RelayServerOptions at_port;
  at_port.listen = {asio::ip::address_v4::loopback(), port};
  auto server = start_server(at_port);
  a.client->reconnect_now();
  ASSERT_TRUE(wait_connected(a));
}

TEST_F(RelayTest, UnsupportedSchemeEndsTheClientWithAClearError) {
  Peer& a = connect("ftp://relay.example.com/");
  ASSERT_TRUE(a.seen->wait([&] { return a.client->state().last_error.has_value(); }));
  EXPECT_EQ(a.client->state().kind, RelayState::Kind::Disconnected);
  EXPECT_EQ(*a.client->state().last_error,
            "unsupported relay URL scheme \"ftp\" in ftp://relay.example.com/: only http and "
            "https are supported");
}

// A hand-made client: the outcome of each step, as text.
struct RawOutcome {
  std::string upgrade;  // "ok" or the error
  std::string after;    // what the relay did after our frame: its frame's text, then the end
};

enum class RawAuth {
  Forged,             // claims the id with a signature by another key
  SendBeforeAuth,     // sends SendPacket to `to` in place of ClientAuth
  ValidThenBadFrame,  // authenticates, then sends a frame of an unknown type
};

// Connects to the relay at `port`, upgrades and answers the challenge as `how` says, claiming
// `claimed` as its id (signing with `key` when valid); then reads what comes until the end.
asio::awaitable<RawOutcome> raw_client(std::uint16_t port, RawAuth how, EndpointId claimed,
                                       SigningKeyPair key, EndpointId to, std::string datagram) {
  RawOutcome out;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.upgrade = ec.message();
    co_return out;
  }
  TcpByteStream stream(std::move(socket));
  relay::FrameReader reader(stream);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n";
  (void)co_await stream.write_all(bytes_of(request));
  auto head = co_await reader.read_http_head();
  auto checked = head ? relay::check_upgrade_response(*head) : Result<void>(head.failure());
  if (!checked) {
    out.upgrade = checked.error().display();
    co_return out;
  }
  auto challenge = co_await reader.read_frame();
  if (!challenge || challenge->type != relay::FrameType::Challenge) {
    out.upgrade = "no challenge";
    co_return out;
  }
  out.upgrade = "ok";
  Bytes frame;
  const auto forger = SigningKeyPair::generate();
  switch (how) {
    case RawAuth::Forged:
      relay::append_client_auth(frame, claimed,
                                forger.sign(relay::auth_message(challenge->challenge())));
      break;
    case RawAuth::SendBeforeAuth:
      relay::append_send_packet(frame, to, bytes_of(datagram));
      break;
    case RawAuth::ValidThenBadFrame:
      relay::append_client_auth(frame, claimed,
                                key.sign(relay::auth_message(challenge->challenge())));
      frame.insert(frame.end(), {0x0b, 0, 0, 0});
      break;
  }
  (void)co_await stream.write_all(frame);
  for (;;) {
    auto next = co_await reader.read_frame();
    if (!next) {
      out.after += next.error().display();
      co_return out;
    }
    out.after += std::string(relay::frame_name(next->type)) +
                 (next->type == relay::FrameType::Error ? " \"" + next->error_text() + "\"" : "") +
                 "; ";
  }
}

TEST_F(RelayTest, ForgedAuthenticationIsRefusedAndNothingPassesBeforeAuthentication) {
  auto server = start_server();
  Peer& a = connect(url_of(server));
  Peer& b = connect(url_of(server));
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(wait_connected(b));
  const auto port = server->local_endpoint().port();

  // Claiming b's id with a signature by another key: refused, and b keeps its connection.
  const auto unused = SigningKeyPair::generate();
  auto forged = await(raw_client(port, RawAuth::Forged, b.id(), unused, {}, ""));
  EXPECT_EQ(forged.upgrade, "ok");
  EXPECT_EQ(forged.after, "Error \"authentication failed\"; connection closed by peer");
  EXPECT_TRUE(server->is_connected(b.id()));

  // A datagram sent in place of the answer to the challenge is not forwarded.
  auto early = await(raw_client(port, RawAuth::SendBeforeAuth, {}, unused, b.id(), "sneaky"));
  EXPECT_EQ(early.after, "Error \"authentication failed\"; connection closed by peer");

  // Datagrams to b still reach b, and only those: the forged one never arrived.
  ASSERT_TRUE(send(a, b.id(), "marker"));
  ASSERT_TRUE(b.seen->wait([&] { return !b.seen->datagrams.empty(); }));
  EXPECT_EQ(b.seen->texts(), std::vector<std::string>{"marker"});
  EXPECT_EQ(server->client_count(), 2u);

  // Nothing is delivered to an id whose authentication failed.
  const auto forger_claim = id_of(0x77);
  auto refused = await(raw_client(port, RawAuth::Forged, forger_claim, unused, {}, ""));
  EXPECT_EQ(refused.after, "Error \"authentication failed\"; connection closed by peer");
  ASSERT_TRUE(send(b, forger_claim, "for the forger"));
  ASSERT_TRUE(b.seen->wait([&] { return !b.seen->gone.empty(); }));
  EXPECT_EQ(b.seen->gone.front(), forger_claim);

  // An authenticated client that sends garbage is told why and dropped.
  auto garbage =
      await(raw_client(port, RawAuth::ValidThenBadFrame, unused.public_key(), unused, {}, ""));
  EXPECT_EQ(garbage.after,
            "Ready; Error \"protocol error: unknown relay frame type 11\"; connection closed by "
            "peer");
  EXPECT_FALSE(server->is_connected(unused.public_key()));
}

TEST_F(RelayTest, TwoHoldersOfOneKeyAreReportedAndDoNotFightOverTheConnection) {
  wendrel::log::Capture logs;
  auto server = start_server();
  const auto key = SigningKeyPair::generate();
  RelayClientOptions eager;  // a client that fought back would be back at once
  eager.backoff_initial = 1ms;
  eager.backoff_max = 1ms;
  Peer& first = connect(url_of(server), eager, key);
  ASSERT_TRUE(wait_connected(first));
  Peer& second = connect(url_of(server), eager, key);
  ASSERT_TRUE(wait_connected(second));
  Peer& sender = connect(url_of(server));
  ASSERT_TRUE(wait_connected(sender));

  // The replaced client says why and stays off the relay.
  ASSERT_TRUE(first.seen->wait([&] { return !first.connected(); }));
  const RelayState old = first.client->state();
  EXPECT_EQ(old.kind, RelayState::Kind::Disconnected);
  ASSERT_TRUE(old.last_error);
  EXPECT_NE(old.last_error->find("another process connected to the relay with this endpoint's key"),
            std::string::npos)
      << *old.last_error;

  // The newer one keeps the connection: every datagram reaches it, none the older.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(send(sender, key.public_key(), "to the newer " + std::to_string(i)));
    ASSERT_TRUE(
        second.seen->wait([&] { return second.seen->datagrams.size() == std::size_t(i + 1); }));
  }
  EXPECT_TRUE(first.seen->texts().empty());
  EXPECT_EQ(first.client->state().kind, RelayState::Kind::Disconnected);
  EXPECT_EQ(second.client->state().kind, RelayState::Kind::Connected);
  EXPECT_EQ(server->client_count(), 2u);

  // The relay and both clients said it, each once.
  const auto texts = logs.texts();
  const auto count = [&](std::string_view needle) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.find(needle) != std::string::npos;
    });
  };
  EXPECT_EQ(count("while it was still connected from"), 1);
  EXPECT_EQ(count("another process connected to the relay"), 1);
  EXPECT_EQ(count("this endpoint id was still connected from 127.0.0.1:"), 1);
}

TEST_F(RelayTest, StatusFollowsTheRelayGoingAwayAndComingBack) {
  auto server = start_server();
  const auto endpoint = server->local_endpoint();
  RelayClientOptions quick;
  quick.backoff_initial = 20ms;
  quick.backoff_max = 100ms;
  Peer& a = connect(url_of(server), quick);
  ASSERT_TRUE(wait_connected(a));

  server->stop();
  ASSERT_TRUE(a.seen->wait([&] {
    return !a.seen->states.empty() && a.seen->states.back().kind == RelayState::Kind::Disconnected;
  }));
  EXPECT_TRUE(a.client->state().last_error.has_value());

  RelayServerOptions same_port;
  same_port.listen = endpoint;
  auto again = start_server(same_port);
  ASSERT_TRUE(wait_connected(a));
  EXPECT_FALSE(a.client->state().last_error);

  // Connecting, Connected, Disconnected with the reason, ..., Connected.
  std::lock_guard<std::mutex> hold(a.seen->lock);
  const auto& states = a.seen->states;
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0].kind, RelayState::Kind::Connecting);
  EXPECT_FALSE(states[0].last_error);
  EXPECT_EQ(states[1].kind, RelayState::Kind::Connected);
  EXPECT_EQ(states[2].kind, RelayState::Kind::Disconnected);
  EXPECT_EQ(states[2].last_error, "connection closed by peer");
  EXPECT_EQ(states.back().kind, RelayState::Kind::Connected);
  for (std::size_t i = 3; i + 1 < states.size(); ++i) {
    EXPECT_NE(states[i].kind, RelayState::Kind::Connected);
    EXPECT_TRUE(states[i].last_error) << i;
  }
}

// Authenticates as `key` and then keeps the connection in `holder` without reading from it.
asio::awaitable<bool> authenticate_and_hold(
    std::uint16_t port, SigningKeyPair key,
    std::shared_ptr<std::unique_ptr<TcpByteStream>> holder) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  *holder = std::make_unique<TcpByteStream>(std::move(socket));
  TcpByteStream& stream = **holder;
  relay::FrameReader reader(stream);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: wendrel-relay/1\r\n\r\n";
  auto wrote = co_await stream.write_all(bytes_of(request));
  if (!wrote) co_return false;
  auto head = co_await reader.read_http_head();
  if (!head) co_return false;
  auto challenge = co_await reader.read_frame();
  if (!challenge || challenge->type != relay::FrameType::Challenge) co_return false;
  Bytes auth;
  relay::append_client_auth(auth, key.public_key(),
                            key.sign(relay::auth_message(challenge->challenge())));
  auto sent = co_await stream.write_all(auth);
  if (!sent) co_return false;
  auto ready = co_await reader.read_frame();
  co_return ready && ready->type == relay::FrameType::Ready;
}

TEST_F(RelayTest, RelayDoesNotStallWhenOneDestinationStopsReading) {
  RelayServerOptions small;
  small.send_queue_bytes = 64 * 1024;
  auto server = start_server(small);
  Peer& a = connect(url_of(server));
  Peer& c = connect(url_of(server));
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(wait_connected(c));
  // A client that authenticates and then never reads.
  const auto stuck = SigningKeyPair::generate();
  auto holder = std::make_shared<std::unique_ptr<TcpByteStream>>();
  ASSERT_TRUE(await(authenticate_and_hold(server->local_endpoint().port(), stuck, holder)));
  ASSERT_TRUE(server->is_connected(stuck.public_key()));

  // Far more than the relay's queue and the socket buffers hold, sent as fast as a can.
  const std::string big(60000, 'x');
  auto flood = [](std::shared_ptr<RelayClient> client, EndpointId to,
                  std::string data) -> asio::awaitable<int> {
    int accepted = 0;
    for (int i = 0; i < 1000000 && accepted < 600; ++i) {
      if (client->send(to, bytes_of(data))) ++accepted;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return accepted;
  };
  auto flooded =
      asio::co_spawn(a.strand, flood(a.client, stuck.public_key(), big), asio::use_future);
  ASSERT_EQ(flooded.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(flooded.get(), 600);
  // a's later datagram to c is not stuck behind them.
  ASSERT_TRUE(send(a, c.id(), "still moving"));
  ASSERT_TRUE(c.seen->wait([&] { return !c.seen->datagrams.empty(); }));
  EXPECT_EQ(c.seen->texts(), std::vector<std::string>{"still moving"});
  EXPECT_TRUE(a.connected());
}

// A relay that completes the handshake and then never sends anything.
asio::awaitable<void> silent_relay(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                   int connections) {
  std::vector<std::unique_ptr<TcpByteStream>> kept;
  for (int i = 0; i < connections; ++i) {
    asio::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto stream = std::make_unique<TcpByteStream>(std::move(socket));
    relay::FrameReader reader(*stream);
    auto head = co_await reader.read_http_head();
    if (!head) co_return;
    const std::string answer = relay::upgrade_response();
    Bytes out(answer.begin(), answer.end());
    relay::append_challenge(out, relay::Challenge{});
    (void)co_await stream->write_all(out);
    auto frame = co_await reader.read_frame();
    if (!frame) co_return;
    out.clear();
    relay::append_ready(out);
    (void)co_await stream->write_all(out);
    kept.push_back(std::move(stream));
  }
  // Holds the connections open (reading nothing) until the acceptor closes.
  asio::error_code ec;
  (void)co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(RelayTest, KeepAliveGivesUpASilentRelay) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  auto relay_done = asio::co_spawn(io_, silent_relay(acceptor, 2), asio::use_future);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  RelayClientOptions pings;
  pings.ping_interval = 50ms;
  pings.dead_after = 300ms;
  pings.backoff_initial = 1h;
  pings.backoff_max = 1h;
  Peer& a = connect(url, pings);
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(a.seen->wait([&] { return !a.connected(); }));
  EXPECT_EQ(a.client->state().last_error, "no frame from the relay for 300 ms");

  // After a network change the connection is checked at once with a ping.
  RelayClientOptions probe;
  probe.probe_timeout = 200ms;
  probe.backoff_initial = 1h;
  probe.backoff_max = 1h;
  Peer& b = connect(url, probe);
  ASSERT_TRUE(wait_connected(b));
  b.client->reconnect_now();
  ASSERT_TRUE(b.seen->wait([&] { return !b.connected(); }));
  EXPECT_EQ(b.client->state().last_error, "the relay did not answer a ping within 200 ms");
  asio::post(io_, [acceptor] { acceptor->close(); });
  EXPECT_EQ(relay_done.wait_for(kWait), std::future_status::ready);
}

TEST_F(RelayTest, ServerClosesSilentAndUnauthenticatedConnections) {
  RelayServerOptions hasty;
  hasty.handshake_timeout = 200ms;
  const auto port = start_server(hasty)->local_endpoint().port();

  // Connects and says nothing.
  auto mute = [](std::uint16_t to) -> asio::awaitable<std::string> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), to}, asio::use_awaitable);
    TcpByteStream stream(std::move(socket));
    std::array<std::uint8_t, 16> buffer{};
    auto n = co_await stream.read_some(buffer);
    co_return n ? "read " + std::to_string(*n) : n.error().display();
  };
  EXPECT_EQ(await(mute(port)), "read 0");

  // Authenticated, and then silent (no pings): closed after the idle limit.
  RelayServerOptions impatient;
  impatient.idle_timeout = 300ms;
  auto server = start_server(impatient);
  RelayClientOptions no_pings;
  no_pings.ping_interval = 1h;
  no_pings.backoff_initial = 1h;
  no_pings.backoff_max = 1h;
  Peer& a = connect(url_of(server), no_pings);
  ASSERT_TRUE(wait_connected(a));
  ASSERT_TRUE(a.seen->wait([&] { return !a.connected(); }));
  EXPECT_EQ(a.client->state().last_error, "connection closed by peer");
  EXPECT_EQ(server->client_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// TLS

class RelayTlsTest : public RelayTest {
 protected:
  std::shared_ptr<TlsServerContext> server_context(const test::TestKeyPair& pair) {
    auto context = TlsServerContext::from_pem(pair.certificate_pem, pair.key_pem);
    EXPECT_TRUE(context) << context.error().display();
    return *context;
  }
  std::shared_ptr<TlsClientContext> trusting(const std::string& ca_pem) {
    TlsClientContext::Options options;
    options.extra_ca_pem = ca_pem;
    auto context = TlsClientContext::create(options);
    EXPECT_TRUE(context) << context.error().display();
    return *context;
  }

  test::TestCertificates pki_;
  test::TestKeyPair localhost_ = pki_.server({"localhost"}, {{127, 0, 0, 1}});
};

TEST_F(RelayTlsTest, ClientsExchangeDatagramsOverTls) {
  RelayServerOptions options;
  options.tls = server_context(localhost_);
  auto server = start_server(options);
  RelayClientOptions client;
  client.tls = trusting(pki_.ca_pem());
  // By name through the resolver, and by address (checked against the IP address entry).
  Peer& a = connect(url_of(server, "https", "localhost"), client);
  Peer& b = connect(url_of(server, "https", "127.0.0.1"), client);
  ASSERT_TRUE(wait_connected(a)) << a.client->state().last_error.value_or("");
  ASSERT_TRUE(wait_connected(b)) << b.client->state().last_error.value_or("");

  const std::string large(relay::kMaxDatagram, 'T');
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(send(a, b.id(), large));
  ASSERT_TRUE(send(b, a.id(), "back"));
  ASSERT_TRUE(b.seen->wait([&] { return b.seen->datagrams.size() == 20; }));
  ASSERT_TRUE(a.seen->wait([&] { return a.seen->datagrams.size() == 1; }));
  EXPECT_EQ(b.seen->datagrams.back().second, large);
  EXPECT_EQ(a.seen->texts(), std::vector<std::string>{"back"});

  // A plain client to the TLS relay gets no upgrade.
  RelayClientOptions once;
  once.backoff_initial = 1h;
  once.backoff_max = 1h;
  once.connect_timeout = 2s;
  Peer& plain = connect(url_of(server, "http"), once);
  ASSERT_TRUE(plain.seen->wait([&] { return plain.client->state().last_error.has_value(); }));
  EXPECT_FALSE(plain.connected());
}

TEST_F(RelayTlsTest, UntrustedOrMisnamedCertificateFailsWithTheReason) {
  RelayServerOptions options;
  options.tls = server_context(localhost_);
  auto server = start_server(options);
  RelayClientOptions once;
  once.backoff_initial = 1h;
  once.backoff_max = 1h;

  // Only the system's trust store, which does not know the test CA.
  auto system = TlsClientContext::create();
  ASSERT_TRUE(system) << system.error().display();
  once.tls = *system;
  Peer& a = connect(url_of(server, "https", "localhost"), once);
  ASSERT_TRUE(a.seen->wait([&] { return a.client->state().last_error.has_value(); }));
  EXPECT_EQ(a.client->state().kind, RelayState::Kind::Disconnected);
  EXPECT_EQ(*a.client->state().last_error,
            "TLS handshake failed: certificate verification failed: The certificate is NOT "
            "trusted. The certificate issuer is unknown.");

  // Trusted CA, but a certificate for another name.
  RelayServerOptions other_name;
  other_name.tls = server_context(pki_.server({"relay.example"}, {}));
  auto misnamed = start_server(other_name);
  once.tls = trusting(pki_.ca_pem());
  Peer& b = connect(url_of(misnamed, "https", "localhost"), once);
  ASSERT_TRUE(b.seen->wait([&] { return b.client->state().last_error.has_value(); }));
  EXPECT_EQ(*b.client->state().last_error,
            "TLS handshake failed: certificate verification failed: The certificate is NOT "
            "trusted. The name in the certificate does not match the expected.");
  EXPECT_EQ(misnamed->client_count(), 0u);
}

TEST(TlsContextTest, BadKeyMaterialIsReported) {
  auto server = TlsServerContext::from_pem("not a certificate", "not a key");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "cannot load the TLS certificate and key");
  auto missing = TlsServerContext::from_files("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "cannot open /nonexistent/cert.pem");
  TlsClientContext::Options options;
  options.system_trust = false;
  options.extra_ca_pem = "garbage";
  auto client = TlsClientContext::create(options);
  ASSERT_FALSE(client);
}

}  // namespace
}  // namespace wendrel::p2p
