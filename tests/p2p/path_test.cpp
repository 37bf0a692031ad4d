// Address discovery and direct paths: the STUN and path-message codecs, and endpoints on
// loopback that meet through a relay, move to the direct path and ignore forged candidates.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "p2p/connection_state.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/measured_rtt.hpp"
#include "p2p/path_guard.hpp"
#include "p2p/path_message.hpp"
#include "p2p/relay_server.hpp"
#include "p2p/stun.hpp"
#include "p2p/stun_server.hpp"
#include "tests/p2p/quic_test_support.hpp"

namespace wendrel::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;
using asio::ip::udp;

TEST(Stun, RequestsAreAnsweredWithTheAddressTheyCameFrom) {
  for (const char* from : {"192.0.2.7", "2001:db8::1:2", "::ffff:198.51.100.9"}) {
    SCOPED_TRACE(from);
    const udp::endpoint sender(make_address(from), 40001);
    const stun::TransactionId id = stun::new_transaction();
    const Bytes request = stun::binding_request(id);
    ASSERT_TRUE(stun::is_stun(request));
    auto reply = stun::answer(request, sender);
    ASSERT_TRUE(reply);
    auto parsed = stun::parse(*reply);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->type, stun::kBindingSuccess);
    EXPECT_EQ(parsed->transaction, id);
    ASSERT_TRUE(parsed->mapped);
    // An IPv4-mapped sender is told its IPv4 address.
    const udp::endpoint expected = std::string(from).starts_with("::ffff:")
                                       ? udp::endpoint(make_address("198.51.100.9"), 40001)
                                       : sender;
    EXPECT_EQ(*parsed->mapped, expected);
  }
}

TEST(Stun, OnlyWellFormedBindingRequestsGetAnAnswer) {
  const stun::TransactionId id = stun::new_transaction();
  const Bytes request = stun::binding_request(id);
  const udp::endpoint from(make_address("192.0.2.1"), 5);
  auto with = [&](auto change) {
    Bytes copy = request;
    change(copy);
    return copy;
  };
  auto attribute = [](Bytes message, std::uint16_t type, Bytes value) {
    message.push_back(static_cast<std::uint8_t>(type >> 8));
    message.push_back(static_cast<std::uint8_t>(type));
    message.push_back(0);
    message.push_back(static_cast<std::uint8_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
    while (message.size() % 4 != 0)
      message.push_back(0);
    message[3] = static_cast<std::uint8_t>(message.size() - stun::kHeaderSize);
    return message;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;
  };
  const Case cases[] = {
      {"plain request", request, true},
      {"with an unknown optional attribute", attribute(request, 0x8022, {'x', 'y', 'z'}), true},
      {"with an unknown required attribute", attribute(request, 0x0024, {0, 0, 0, 1}), false},
      {"a response", stun::binding_success(id, from), false},
      {"wrong cookie", with([](Bytes& b) { b[4] ^= 1; }), false},
      {"QUIC-looking first byte", with([](Bytes& b) { b[0] |= 0x40; }), false},
      {"length beyond the datagram", with([](Bytes& b) { b[3] = 8; }), false},
      {"truncated header", Bytes(request.begin(), request.begin() + 19), false},
      {"attribute longer than the message", with([](Bytes& b) {
         b = {b[0],  b[1],  0,     4,     b[4],  b[5],  b[6],  b[7],  b[8], b[9], b[10], b[11],
              b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], 0x80, 0x22, 0,     9};
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stun::answer(c.datagram, from).has_value(), c.answered);
  }
  // A response whose address attribute has the wrong size is refused, not misread.
  Bytes bad = stun::binding_success(id, from);
  bad[stun::kHeaderSize + 3] = 12;
  bad.insert(bad.end(), 4, 0);
  bad[3] = static_cast<std::uint8_t>(bad.size() - stun::kHeaderSize);
  EXPECT_FALSE(stun::parse(bad));
}

TEST(PathMessages, RoundTripAndAnyChangedByteBreaksTheSignature) {
  const SigningKeyPair sender = SigningKeyPair::generate();
  const EndpointId recipient = SigningKeyPair::generate().public_key();
  ProbeNonce nonce;
  random_bytes(nonce);
  const PathBody bodies[] = {
      CandidatesMessage{7,
                        {{make_address("203.0.113.5"), 41641}, {make_address("2001:db8::5"), 9}}},
      ProbeMessage{nonce, 1'734'400'000'123'456},
      ProbeReplyMessage{nonce, {make_address("198.51.100.1"), 1234}},
  };
  for (const PathBody& body : bodies) {
    SCOPED_TRACE(body.index());
    const Bytes bytes = encode_path_message({sender.public_key(), recipient, body}, sender);
    ASSERT_TRUE(is_path_message(bytes));
    // QUIC never starts a datagram with a zero byte, STUN never with these two after it.
    EXPECT_FALSE(stun::is_stun(bytes));
    auto back = decode_path_message(bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->sender, sender.public_key());
    EXPECT_EQ(back->recipient, recipient);
    EXPECT_EQ(back->body, body);
    EXPECT_TRUE(verify_path_message(bytes, sender.public_key()));
    EXPECT_FALSE(verify_path_message(bytes, recipient));
    for (std::size_t i = 4; i < bytes.size(); ++i) {
      Bytes changed = bytes;
      changed[i] ^= 0x01;
      auto decoded = decode_path_message(changed);
      if (decoded) {
        EXPECT_FALSE(verify_path_message(changed, decoded->sender)) << "byte " << i;
      }
    }
    EXPECT_FALSE(decode_path_message(Bytes(bytes.begin(), bytes.end() - 1)));
  }
}

TEST(PathGuard, OnlyAddressesAPeerCanHaveAreProbed) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool probed;
    bool probed_with_loopback;
  };
  const Case cases[] = {
      {"203.0.113.5", 41641, true, true},
      {"10.1.2.3", 41641, true, true},
      {"2001:db8::5", 9, true, true},
      {"::ffff:198.51.100.9", 9, true, true},
      {"203.0.113.5", 0, false, false},
      {"127.0.0.1", 41641, false, true},
      {"127.5.6.7", 41641, false, true},
      {"::1", 41641, false, true},
      {"::ffff:127.0.0.1", 41641, false, true},
      {"0.0.0.0", 41641, false, false},
      {"::", 41641, false, false},
      {"::ffff:0.0.0.0", 41641, false, false},
      {"255.255.255.255", 41641, false, false},
      {"::ffff:255.255.255.255", 41641, false, false},
      {"224.0.0.251", 5353, false, false},
      {"239.255.255.250", 1900, false, false},
      {"ff02::1", 41641, false, false},
      {"fe80::1", 41641, false, false},
      {"100::1", 41641, false, false},
      {"100::ffff:0:0:7", 41641, false, false},
      {"100:0:0:1::1", 41641, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    const udp::endpoint at(make_address(c.address), c.port);
    EXPECT_EQ(detail::probeable(at, false), c.probed);
    EXPECT_EQ(detail::probeable(at, true), c.probed_with_loopback);
  }
}

TEST(PathGuard, OneDestinationHearsOneProbePerSpacingWhicheverPeerNamesIt) {
  using Clock = detail::ProbeBudget::Clock;
  detail::ProbeBudget budget(500ms);
  const udp::endpoint a(make_address("203.0.113.5"), 1);
  const udp::endpoint b(make_address("203.0.113.5"), 2);
  const Clock::time_point t0{};
  EXPECT_TRUE(budget.take(a, t0));
  EXPECT_FALSE(budget.take(a, t0));  // the same destination named by a second peer
  EXPECT_FALSE(budget.take(a, t0 + 499ms));
  EXPECT_TRUE(budget.take(b, t0 + 1ms));
  EXPECT_TRUE(budget.take(a, t0 + 500ms));
  EXPECT_FALSE(budget.take(a, t0 + 700ms));
  // Forgetting the destinations that may hear a probe anyway changes nothing.
  budget.prune(t0 + 900ms);
  EXPECT_FALSE(budget.take(a, t0 + 900ms));
  budget.prune(t0 + 1000ms);
  EXPECT_TRUE(budget.take(a, t0 + 1000ms));
}

TEST(PathGuard, EachMessageCountsOnceWhileFreshAndNeverAfter) {
  constexpr std::uint64_t kSecond = 1'000'000;
  const std::uint64_t t0 = 1'734'400'000 * kSecond;
  detail::ReplayGuard guard(
      {.window = std::chrono::seconds(60), .probes_per_sender = 3, .probes = 4});
  const EndpointId peer = SigningKeyPair::generate().public_key();
  const EndpointId other = SigningKeyPair::generate().public_key();
  auto nonce = [](std::uint8_t n) {
    ProbeNonce out{};
    out[0] = n;
    return out;
  };

  // Probes: fresh ones once; a copy, a stale one or one from far ahead never.
  EXPECT_TRUE(guard.take_probe(peer, nonce(1), t0, t0 + 2 * kSecond));
  EXPECT_FALSE(guard.take_probe(peer, nonce(1), t0, t0 + 2 * kSecond));
  EXPECT_TRUE(guard.take_probe(other, nonce(1), t0, t0 + 2 * kSecond));
  EXPECT_FALSE(guard.take_probe(peer, nonce(2), t0 - 61 * kSecond, t0));
  EXPECT_FALSE(guard.take_probe(peer, nonce(2), t0 + 61 * kSecond, t0));
  EXPECT_TRUE(guard.take_probe(peer, nonce(2), t0 + 59 * kSecond, t0));  // a clock ahead of ours
  // The copy of a probe is refused for as long as the probe itself would pass, pruned or not.
  guard.prune(t0 + 60 * kSecond);
  EXPECT_FALSE(guard.take_probe(peer, nonce(1), t0, t0 + 60 * kSecond));
  guard.prune(t0 + 61 * kSecond);
  EXPECT_FALSE(guard.take_probe(peer, nonce(1), t0, t0 + 61 * kSecond));
  EXPECT_FALSE(guard.take_probe(peer, nonce(2), t0 + 59 * kSecond, t0 + 118 * kSecond));

  // A sender's share and the whole memory are bounded: beyond them probes are refused.
  detail::ReplayGuard small(
      {.window = std::chrono::seconds(60), .probes_per_sender = 2, .probes = 3});
  EXPECT_TRUE(small.take_probe(peer, nonce(1), t0, t0));
  EXPECT_TRUE(small.take_probe(peer, nonce(2), t0, t0));
  EXPECT_FALSE(small.take_probe(peer, nonce(3), t0, t0));
  EXPECT_TRUE(small.take_probe(other, nonce(1), t0, t0));
  EXPECT_FALSE(small.take_probe(other, nonce(2), t0, t0));
  small.prune(t0 + 61 * kSecond);
  EXPECT_EQ(small.senders(), 0u);
  EXPECT_TRUE(small.take_probe(peer, nonce(3), t0 + 61 * kSecond, t0 + 61 * kSecond));

  // Candidates: each sequence above the last, while fresh.
  const EndpointId announcer = SigningKeyPair::generate().public_key();
  EXPECT_TRUE(guard.take_candidates(announcer, t0, t0));
  EXPECT_FALSE(guard.take_candidates(announcer, t0, t0));
  EXPECT_FALSE(guard.take_candidates(announcer, t0 - 1, t0));
  EXPECT_TRUE(guard.take_candidates(announcer, t0 + 10 * kSecond, t0 + 10 * kSecond));
  EXPECT_FALSE(guard.take_candidates(announcer, t0 - 61 * kSecond, t0));
  // The last sequence outlives every message it refuses: the first one played again later is
  // stale by then, however long nothing came from the sender.
  guard.prune(t0 + 69 * kSecond);
  EXPECT_FALSE(guard.take_candidates(announcer, t0 + 5 * kSecond, t0 + 64 * kSecond));
  guard.prune(t0 + 71 * kSecond);
  EXPECT_FALSE(guard.take_candidates(announcer, t0 + 10 * kSecond, t0 + 71 * kSecond));
  EXPECT_TRUE(guard.take_candidates(announcer, t0 + 71 * kSecond, t0 + 71 * kSecond));
}

TEST(MeasuredRtt, NoneUntilThePathsFirstSample) {
  // As ngtcp2 leaves the figures of a path it has not measured yet (a new one after a move
  // among them): the smoothed round trip is its starting guess.
  ngtcp2_conn_stat stat{};
  stat.smoothed_rtt = 50 * NGTCP2_MILLISECONDS;
  stat.first_rtt_sample_ts = UINT64_MAX;
  EXPECT_EQ(detail::measured_rtt(stat), std::nullopt);
  stat.first_rtt_sample_ts = 7;
  stat.smoothed_rtt = 3 * NGTCP2_MILLISECONDS;
  EXPECT_EQ(detail::measured_rtt(stat), std::chrono::nanoseconds(3ms));
}

// Two endpoints on loopback with a relay and its STUN server, searching for direct paths.
class DirectPaths : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    RelayServerOptions options;
    options.listen = {asio::ip::address_v4::loopback(), 0};
    auto relay = RelayServer::start(executor(), options);
    ASSERT_TRUE(relay) << relay.error().display();
    relay_ = *relay;
    auto stun = StunServer::start(executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(stun) << stun.error().display();
    stun_ = *stun;
    auto url = RelayUrl::parse(
        "http://127.0.0.1:" + std::to_string(relay_->local_endpoint().port()) + "/");
    ASSERT_TRUE(url);
    url_storage_ = *url;
  }

  void TearDown() override {
    if (relay_) relay_->stop();
    if (stun_) stun_->stop();
    Runtime::TearDown();
  }

  std::shared_ptr<Endpoint> bind_searching(SigningKeyPair key = SigningKeyPair::generate()) {
    EndpointOptions options{.identity = std::move(key),
                            .alpns = {kAlpn},
                            .relays = {url()},
                            .resolver = system_resolver(),
                            .bind = {asio::ip::address_v6::any(), 0},
                            .limits = {}};
    options.limits.paths.stun_servers = {stun_->local_endpoint()};
    // The endpoints meet on this machine, so their loopback addresses are candidates.
    options.limits.paths.allow_loopback = true;
    options.limits.paths.probe_interval = 200ms;
    // Generous: a direct path must stay chosen through a long transfer on a loaded machine (or
    // under wine), where probes answer late.
    options.limits.paths.path_timeout = 10s;
    return bind(std::move(options));
  }

  Connection dial_relayed(Endpoint& client, const Endpoint& server) {
    auto conn = run([&]() { return client.connect({server.id(), {}, url()}, kAlpn); });
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
    return std::move(*conn);
  }

  std::shared_ptr<RelayServer> relay_;
  std::shared_ptr<StunServer> stun_;
  std::optional<RelayUrl> url_storage_;
  const RelayUrl& url() const { return *url_storage_; }
};

TEST_F(DirectPaths, ARelayNamedByItsHostNameIsAskedForTheAddressToo) {
  // The relay program answers STUN on UDP at its own port: a STUN server stands in beside the
  // relay, at the relay's port.
  const std::uint16_t port = relay_->local_endpoint().port();
  auto beside = StunServer::start(executor(), {asio::ip::address_v4::loopback(), port});
  ASSERT_TRUE(beside) << beside.error().display();
  auto named = RelayUrl::parse("http://localhost:" + std::to_string(port) + "/");
  ASSERT_TRUE(named);
  EndpointOptions options{.identity = SigningKeyPair::generate(),
                          .alpns = {kAlpn},
                          .relays = {*named},
                          .resolver = system_resolver(),
                          .bind = {asio::ip::address_v4::loopback(), 0},
                          .limits = {}};
  auto endpoint = bind(std::move(options));
  ASSERT_TRUE(
      eventually([&] { return !endpoint->core()->paths().nat_report().reflexive.empty(); }, 20s));
  const auto report = endpoint->core()->paths().nat_report();
  EXPECT_EQ(report.reflexive.front().first, (*beside)->local_endpoint());
  EXPECT_EQ(report.reflexive.front().second, endpoint->bound_addresses().front());
  close(endpoint);
  (*beside)->stop();
}

TEST_F(DirectPaths, ARelayedConnectionMovesToTheDirectPathWithoutLosingAByte) {
  auto server = bind_searching();
  auto client = bind_searching();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  ASSERT_TRUE(eventually([&] { return server->home_relay() && client->home_relay(); }));
  Connection conn = dial_relayed(*client, *server);
  ASSERT_EQ(conn.selected_path()->kind, PathInfo::Kind::Relay);

  // A transfer that starts on the relay and carries on across the move.
  const Bytes data = pattern(16 * 1024 * 1024, 11);
  auto echoed = spawn([&]() { return round_trip(conn, data); });
  ASSERT_TRUE(
      eventually([&] { return conn.selected_path()->kind == PathInfo::Kind::Direct; }, 20s));
  auto back = take(std::move(echoed), 60s);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == data);

  auto path = conn.selected_path();
  EXPECT_EQ(path->kind, PathInfo::Kind::Direct);
  EXPECT_EQ(path->remote.port(), server->bound_addresses().front().port());
  ASSERT_TRUE(path->rtt);
  EXPECT_GT(path->rtt->count(), 0);
  // Each side learnt its address from the STUN server and the other's candidates.
  const auto report = client->core()->paths().nat_report();
  ASSERT_EQ(report.reflexive.size(), 1u);
  EXPECT_EQ(report.reflexive.front().second.port(), client->bound_addresses().front().port());
  EXPECT_FALSE(server->core()->paths().candidates_of(client->id()).empty());
  // A build with the tests never asks the machine's router for a mapping.
  EXPECT_EQ(report.port_mapping_state, "off");
  EXPECT_FALSE(report.port_mapping);
  close(client);
  close(server);
}

TEST_F(DirectPaths, ForgedCandidatesChangeNothing) {
  const SigningKeyPair client_key = SigningKeyPair::generate();
  auto server = bind_searching();
  auto client = bind_searching(client_key);
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  ASSERT_TRUE(eventually([&] { return server->home_relay() && client->home_relay(); }));
  Connection conn = dial_relayed(*client, *server);
  auto& paths = server->core()->paths();
  ASSERT_TRUE(eventually([&] { return !paths.candidates_of(client->id()).empty(); }));

  // Where forged messages want the server to send, and where a genuine one points.
  asio::ip::udp::socket trap(io_, {make_address("127.0.0.1"), 0});
  asio::ip::udp::socket genuine(io_, {make_address("127.0.0.1"), 0});
  trap.non_blocking(true);
  genuine.non_blocking(true);
  const udp::endpoint trap_at = trap.local_endpoint();
  const udp::endpoint genuine_at = genuine.local_endpoint();
  const SigningKeyPair stranger = SigningKeyPair::generate();
  const std::uint64_t client_path = server->relay_path_index(url(), client->id());
  const std::uint64_t stranger_path = server->relay_path_index(url(), stranger.public_key());
  auto candidates = [](std::uint64_t sequence, udp::endpoint at) {
    return PathBody(CandidatesMessage{sequence, {at}});
  };
  // Above any sequence the client itself sends during the test, and fresh: half a minute ahead
  // of the clock.
  const std::uint64_t high = detail::unix_micros() + 30'000'000;
  server->deliver_relayed(
      client_path,
      encode_path_message({client->id(), server->id(), candidates(high, genuine_at)}, client_key));

  struct Forgery {
    const char* name;
    PathMessage message;
    const SigningKeyPair* key;
    std::uint64_t came_from;  // the relay path it arrives on
  };
  const Forgery forgeries[] = {
      {"the client's id, a stranger's key",
       {client->id(), server->id(), candidates(high + 1, trap_at)},
       &stranger,
       client_path},
      {"a stranger without a connection",
       {stranger.public_key(), server->id(), candidates(high + 1, trap_at)},
       &stranger,
       stranger_path},
      {"the client's message through the stranger's relay connection",
       {client->id(), server->id(), candidates(high + 1, trap_at)},
       &client_key,
       stranger_path},
      {"the client's message for another endpoint",
       {client->id(), stranger.public_key(), candidates(high + 1, trap_at)},
       &client_key,
       client_path},
      {"an older message of the client's played again",
       {client->id(), server->id(), candidates(high - 1, trap_at)},
       &client_key,
       client_path},
      {"the client's last message played again",
       {client->id(), server->id(), candidates(high, trap_at)},
       &client_key,
       client_path},
  };
  for (const Forgery& forgery : forgeries) {
    server->deliver_relayed(forgery.came_from, encode_path_message(forgery.message, *forgery.key));
  }

  // The genuine message is acted on: its address gets probes.
  std::array<std::uint8_t, 2048> buffer;
  udp::endpoint from;
  auto probed = [&](udp::socket& socket) {
    asio::error_code ec;
    socket.receive_from(asio::buffer(buffer), from, 0, ec);
    return !ec && is_path_message(std::span(buffer.data(), 3));
  };
  ASSERT_TRUE(eventually([&] { return probed(genuine); }));
  // Several probe rounds later nothing went to the forged address.
  for (int round = 0; round < 3; ++round)
    ASSERT_TRUE(eventually([&] { return probed(genuine); }));
  EXPECT_FALSE(probed(trap)) << "the server probed a forged address";
  const auto known = paths.candidates_of(client->id());
  EXPECT_EQ(std::count(known.begin(), known.end(), trap_at), 0);
  EXPECT_EQ(std::count(known.begin(), known.end(), genuine_at), 1);
  conn.close(0, "done");
  close(client);
  close(server);
}

// Accepts every attempt and echoes its streams; only `accepted`'s connections get to look for a
// direct path, as an agent lets only a peer with a valid pass.
asio::awaitable<void> serve_accepting(std::shared_ptr<Endpoint> endpoint, EndpointId accepted) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    if (conn->remote_id() == accepted) conn->accept_paths();
    asio::co_spawn(executor, echo_streams(std::move(*conn)), asio::detached);
  }
}

// A UDP socket on loopback that keeps the path messages it is sent.
class Listener {
 public:
  explicit Listener(asio::io_context& io) : socket_(io, {make_address("127.0.0.1"), 0}) {
    socket_.non_blocking(true);
  }
  udp::endpoint at() const { return socket_.local_endpoint(); }
  void send(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to);
  }
  // Every datagram received so far; the path messages among them decoded.
  const std::vector<PathMessage>& received() {
    std::array<std::uint8_t, 2048> buffer;
    udp::endpoint from;
    for (;;) {
      asio::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      ++datagrams_;
      if (auto message = decode_path_message(std::span(buffer.data(), n))) {
        messages_.push_back(std::move(*message));
      }
    }
    return messages_;
  }
  std::size_t datagrams() {
    received();
    return datagrams_;
  }

 private:
  udp::socket socket_;
  std::vector<PathMessage> messages_;
  std::size_t datagrams_ = 0;
};

TEST_F(DirectPaths, StrangersAndPlayedBackProbesMakeTheEndpointSendNothing) {
  const SigningKeyPair friend_key = SigningKeyPair::generate();
  const SigningKeyPair stranger_key = SigningKeyPair::generate();
  auto server = bind_searching();
  auto friendly = bind_searching(friend_key);
  auto stranger = bind_searching(stranger_key);
  asio::co_spawn(io_, serve_accepting(server, friendly->id()), asio::detached);
  ASSERT_TRUE(eventually(
      [&] { return server->home_relay() && friendly->home_relay() && stranger->home_relay(); }));
  Connection friend_conn = dial_relayed(*friendly, *server);
  // The stranger knows the server's id, which is all a connection takes; it has no pass.
  Connection stranger_conn = dial_relayed(*stranger, *server);
  auto& paths = server->core()->paths();
  ASSERT_TRUE(eventually([&] { return !paths.candidates_of(friendly->id()).empty(); }));

  Listener origin(io_);
  Listener traps[4] = {Listener(io_), Listener(io_), Listener(io_), Listener(io_)};
  const udp::endpoint server_at(make_address("127.0.0.1"),
                                server->bound_addresses().front().port());
  const std::uint64_t now = detail::unix_micros();

  // The stranger names the traps as its addresses, above anything it sends itself...
  std::vector<udp::endpoint> trap_addresses;
  for (auto& trap : traps)
    trap_addresses.push_back(trap.at());
  server->deliver_relayed(server->relay_path_index(url(), stranger->id()),
                          encode_path_message({stranger->id(), server->id(),
                                               CandidatesMessage{now + 30'000'000, trap_addresses}},
                                              stranger_key));
  // ...and probes from one of them.
  auto probe = [&](const SigningKeyPair& key, std::uint8_t tag, std::uint64_t time) {
    ProbeNonce nonce{};
    nonce.fill(tag);
    return encode_path_message({key.public_key(), server->id(), ProbeMessage{nonce, time}}, key);
  };
  traps[0].send(probe(stranger_key, 1, now), server_at);

  // A probe of the friend is answered where it first came from...
  const Bytes friends = probe(friend_key, 2, now);
  origin.send(friends, server_at);
  auto answered = [&](Listener& at, std::uint8_t tag) {
    for (const PathMessage& message : at.received()) {
      const auto* reply = std::get_if<ProbeReplyMessage>(&message.body);
      if (reply && reply->nonce[0] == tag) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return answered(origin, 2); }));
  // ...and copies of it played from elsewhere get nothing, nor does an old probe of the friend.
  traps[1].send(friends, server_at);
  traps[2].send(friends, server_at);
  traps[3].send(probe(friend_key, 3, now - 600'000'000), server_at);

  // The friend's probe made its source a path worth probing: several rounds of probes reach it,
  // and in all that time nothing reaches the traps.
  auto probes_at_origin = [&] {
    std::size_t n = 0;
    for (const PathMessage& message : origin.received())
      if (std::holds_alternative<ProbeMessage>(message.body)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return probes_at_origin() >= 4; }, 20s));
  for (std::size_t i = 0; i < std::size(traps); ++i)
    EXPECT_EQ(traps[i].datagrams(), 0u) << "trap " << i;
  const auto known = paths.candidates_of(friendly->id());
  EXPECT_EQ(std::count(known.begin(), known.end(), origin.at()), 1);
  EXPECT_TRUE(paths.candidates_of(stranger->id()).empty());
  // The stranger's connection itself works, on the path it came by.
  auto echoed = run([&]() { return round_trip(stranger_conn, pattern(1000, 3)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(stranger_conn.selected_path()->kind, PathInfo::Kind::Relay);
  friend_conn.close(0, "done");
  stranger_conn.close(0, "done");
  close(stranger);
  close(friendly);
  close(server);
}

}  // namespace
}  // namespace wendrel::p2p::testing
