// The whole transport on loopback: endpoints with their relay clients and a real relay server,
// connections over direct and relay paths, relay status, own addresses, network change and
// close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "p2p/relay_server.hpp"
#include "platform/interfaces.hpp"
#include "tests/p2p/quic_test_support.hpp"

namespace wendrel::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminating zero, so "hello" gives five bytes, and compares
// equal to what a round trip of those five bytes brings back.
Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

RelayUrl url_at(std::uint16_t port) {
  auto url = RelayUrl::parse("http://127.0.0.1:" + std::to_string(port) + "/");
  if (!url) throw std::runtime_error(url.error().display());
  return *url;
}

// Reads the state of the i-th relay in the endpoint's status list. An index past the end, as with
// an endpoint that has no relays, reads as Disconnected, so a wait for Connected keeps waiting
// rather than reading out of range.
RelayState::Kind state_of(const Endpoint& endpoint, std::size_t i = 0) {
  auto status = endpoint.relay_status();
  return i < status.size() ? status[i].state.kind : RelayState::Kind::Disconnected;
}

// Keeps the relay URLs of the own addresses in their order, duplicates included, and skips direct
// ones. The tests compare this with the one home relay they expect, or with an empty list.
std::vector<RelayUrl> relays_in(const std::vector<OwnAddress>& own) {
  std::vector<RelayUrl> out;
  for (const auto& address : own) {
    if (address.relay()) out.push_back(*address.relay());
  }
  return out;
}

// Exactly `size` bytes.
asio::awaitable<Result<Bytes>> read_exact(RecvStream& recv, std::size_t size) {
  // Each read_some fills the unfilled tail of `out`, so partial reads add up in order. A read
  // error is passed on as it is. A zero-length read before `size` bytes arrive is reported as
  // "early end". A size of zero returns an empty vector without reading.
  Bytes out(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = co_await recv.read_some(std::span(out).subspan(got));
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("early end"));
    got += *n;
  }
  co_return out;
}

// Accepts one connection, hands it out and echoes every stream the peer opens on it.
asio::awaitable<void> accept_and_echo(std::shared_ptr<Endpoint> endpoint,
                                      std::shared_ptr<std::promise<Result<Connection>>> out) {
  // The promise is set once on every path. It gets "no attempt came" when the endpoint gives no
  // incoming attempt; otherwise it gets the accept result, failure included. It is set before the
  // echo, which this coroutine then awaits to its end.
  auto incoming = co_await endpoint->accept();
  if (!incoming) {
    out->set_value(fail(Error("no attempt came")));
    co_return;
  }
  auto accepting = incoming->accept();
  auto conn = co_await std::move(accepting);
  out->set_value(conn);
  if (!conn) co_return;
  auto echoing = echo_streams(std::move(*conn));
  co_await std::move(echoing);
}

// Answers every lookup only once released, so a relay client stays in its name lookup.
class HeldResolver final : public Resolver {
 public:
  // Both address lookups go through hold(), which polls every 5 ms until release(). They then fail
  // anyway, so a released client sees a failed lookup and never gets an address. TXT lookups fail
  // at once without being held. The counters are atomics and are read by the test through
  // pending().
  std::string describe() const override { return "held"; }
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string) override {
    co_await hold();
    co_return fail(Error("lookup released"));
  }
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string) override {
    co_await hold();
    co_return fail(Error("lookup released"));
  }
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return fail(Error("no TXT"));
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() const override { return nullptr; }

  void release() { released_ = true; }
  int pending() const { return pending_; }

 private:
  asio::awaitable<void> hold() {
    // pending_ counts the lookups sitting in this loop right now, and each lookup counts
    // separately. The test waits for it to reach one before it closes the endpoint, and for it to
    // drop to zero after release().
    ++pending_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!released_) {
      timer.expires_after(5ms);
      std::error_code ignored;
      // redirect_error keeps a cancelled or failed wait from throwing; the loop simply checks
      // released_ again.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    --pending_;
  }

  std::atomic<bool> released_{false};
  std::atomic<int> pending_{0};
};

class Integration : public Runtime {
 protected:
  // Stops and drops every relay this fixture started, restarted ones included, before the
  // runtime's own teardown runs.
  void TearDown() override {
    for (auto& relay : relays_)
      relay->stop();
    relays_.clear();
    Runtime::TearDown();
  }

  // Port 0 lets the system choose a free port. The tests pass a port of a relay they stopped, or
  // of a listener they closed, to bring a relay back at a URL their clients already hold.
  std::shared_ptr<RelayServer> start_relay(std::uint16_t port = 0) {
    RelayServerOptions options;
    options.listen = {asio::ip::address_v4::loopback(), port};
    auto relay = RelayServer::start(executor(), options);
    if (!relay) throw std::runtime_error("relay: " + relay.error().display());
    relays_.push_back(*relay);
    return *relay;
  }

  static RelayUrl url_of(const RelayServer& relay) { return url_at(relay.local_endpoint().port()); }

  // Relay clients that retry soon after a failure.
  static RelayClientOptions quick_retry() {
    RelayClientOptions options;
    // With a 20 ms first wait and a 100 ms cap, a client reconnects soon after a relay comes back,
    // which the relay status tests wait on.
    options.backoff_initial = 20ms;
    options.backoff_max = 100ms;
    return options;
  }

  // The relay_client argument always replaces whatever relay_client the given limits carry. By
  // default the endpoint binds the IPv6 any address on a port the system chooses.
  std::shared_ptr<Endpoint> bind_with(std::vector<RelayUrl> relays, Limits limits = {},
                                      RelayClientOptions relay_client = quick_retry(),
                                      std::shared_ptr<Resolver> resolver = system_resolver(),
                                      asio::ip::udp::endpoint at = {asio::ip::address_v6::any(),
                                                                    0}) {
    limits.relay_client = std::move(relay_client);
    // These tests look at the paths connections are made on.
    limits.paths.enabled = false;
    return bind(EndpointOptions{.identity = SigningKeyPair::generate(),
                                .alpns = {kAlpn},
                                .relays = std::move(relays),
                                .resolver = std::move(resolver),
                                .bind = at,
                                .limits = limits});
  }

  Connection dial(Endpoint& client, EndpointAddr target) {
    // Throws on failure with the connect error's text, so the callers can use the Connection
    // directly.
    auto conn = run([&]() { return client.connect(target, kAlpn); });
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
    return std::move(*conn);
  }

  // The server side of the next connection, echoing its streams.
  std::future<Result<Connection>> accept_next(const std::shared_ptr<Endpoint>& server) {
    // The promise is shared between the detached accepting coroutine and this function; the future
    // it returns becomes ready once accept_and_echo sets it.
    auto promise = std::make_shared<std::promise<Result<Connection>>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, accept_and_echo(server, promise), asio::detached);
    return future;
  }

  std::vector<std::shared_ptr<RelayServer>> relays_;
};

EndpointAddr relay_only(const Endpoint& peer, const RelayUrl& url) {
  // No direct addresses, only the relay, so the dial can only go through it.
  return EndpointAddr{peer.id(), {}, url};
}

TEST_F(Integration, ConnectionThroughTheRelayAloneCarriesStreamsBothWays) {
  auto relay = start_relay();
  const RelayUrl url = url_of(*relay);
  auto server = bind_with({url});
  // No relay configured: connect() starts a client for the relay it is given.
  auto client = bind_with({});
  // The client was bound with no relays, so it has no status entries yet.
  EXPECT_TRUE(client->relay_status().empty());
  // The server is dialed through the relay only once its home relay is set.
  ASSERT_TRUE(eventually([&] { return server->home_relay() == url; }));

  auto server_side = accept_next(server);
  Connection conn = dial(*client, relay_only(*server, url));
  EXPECT_EQ(conn.remote_id(), server->id());
  auto echoed = run([&]() { return round_trip(conn, pattern(256 * 1024, 1)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_TRUE(*echoed == pattern(256 * 1024, 1));

  // The server opens a stream of its own on the same connection.
  asio::co_spawn(io_, echo_streams(conn), asio::detached);
  // Waits up to 20 s for the server side of the dial to be handed out.
  ASSERT_EQ(server_side.wait_for(20s), std::future_status::ready);
  auto accepted = server_side.get();
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->remote_id(), client->id());
  auto back = run([&]() { return round_trip(*accepted, pattern(64 * 1024, 2)); });
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == pattern(64 * 1024, 2));

  // Both ends must report the relay path, under the URL the server was bound with.
  for (auto path : {conn.selected_path(), accepted->selected_path()}) {
    ASSERT_TRUE(path);
    EXPECT_EQ(path->kind, PathInfo::Kind::Relay);
    EXPECT_EQ(path->relay_url, url.text());
  }
  close(client);
  close(server);
}

TEST_F(Integration, PathIsDirectWhileTheDirectAddressWorksElseTheRelay) {
  auto relay = start_relay();
  const RelayUrl url = url_of(*relay);
  Limits quick;
  // Changes only the client, which dials every case below.
  quick.direct_fallback = 300ms;
  auto server = bind_with({url});
  auto client = bind_with({url}, quick);
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  ASSERT_TRUE(eventually([&] { return server->home_relay() == url; }));
  const auto server_port = server->bound_addresses().front().port();
  const asio::ip::udp::endpoint good{asio::ip::make_address("127.0.0.1"), server_port};
  // Takes the packets and never answers: a direct path that does not work.
  asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const asio::ip::udp::endpoint dead = silent.local_endpoint();

  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> direct;
    bool relay;
    PathInfo::Kind expected;
  };
  // When a working direct address is given it wins, with or without the relay. A direct address
  // that takes packets but never answers, given with the relay, ends on the relay.
  const Case cases[] = {
      {"direct address alone", {good}, false, PathInfo::Kind::Direct},
      {"relay alone", {}, true, PathInfo::Kind::Relay},
      {"working direct address and relay", {good}, true, PathInfo::Kind::Direct},
      {"dead direct address and relay", {dead}, true, PathInfo::Kind::Relay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is left out unless the case asks for it.
    EndpointAddr target{server->id(), c.direct, std::nullopt};
    if (c.relay) target.relay = url;
    Connection conn = dial(*client, target);
    auto echoed = run([&]() { return round_trip(conn, pattern(32 * 1024, 3)); });
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_TRUE(*echoed == pattern(32 * 1024, 3));
    auto path = conn.selected_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->kind, c.expected);
    // A direct path must be the address that answers; a relay path must name the relay's URL.
    if (c.expected == PathInfo::Kind::Direct) {
      EXPECT_EQ(path->remote, good);
    } else {
      EXPECT_EQ(path->relay_url, url.text());
    }
    // Each case closes its connection so that the next case dials a fresh one.
    conn.close(0, "done");
  }
  close(client);
  close(server);
}

TEST_F(Integration, DialingThroughARelayThatCannotBeReachedSaysSo) {
  // A port nobody listens on.
  std::uint16_t port;
  {
    // The acceptor closes at the end of the block, leaving a loopback port with no listener for
    // the relay URL.
    asio::ip::tcp::acceptor reserved(io_, {asio::ip::address_v4::loopback(), 0});
    port = reserved.local_endpoint().port();
  }
  Limits quick;
  // The expected error is TimedOut, and the short handshake timeout gives it in half a second.
  quick.handshake_timeout = 500ms;
  auto client = bind_with({}, quick);
  const RelayUrl url = url_at(port);
  // A freshly generated key with no direct address, so the dial rests on the unreachable relay
  // alone.
  const EndpointAddr target{SigningKeyPair::generate().public_key(), {}, url};
  auto dialed = run([&]() { return client->connect(target, kAlpn); });
  ASSERT_FALSE(dialed);
  // The error names the relay URL, and some cause follows after the colon.
  EXPECT_NE(dialed.error().display().find("cannot reach relay " + url.text() + ": "),
            std::string::npos)
      << dialed.error().display();
  EXPECT_EQ(dialed.error().kind(), ErrorKind::TimedOut);
  close(client);
}

TEST_F(Integration, RelayStatusFollowsTheRelayGoingAwayAndComingBack) {
  // A listener that takes the connection and never answers keeps the client connecting.
  auto silent = std::make_unique<asio::ip::tcp::acceptor>(
      io_, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  // The relay URL points at the silent listener. The relay started later on this same port takes
  // its place.
  const std::uint16_t port = silent->local_endpoint().port();
  const RelayUrl url = url_at(port);
  auto endpoint = bind_with({url});

  // Before any relay answers there is one entry, in Connecting, with no home relay and no relay
  // own address.
  auto status = endpoint->relay_status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].url, url);
  EXPECT_EQ(status[0].state.kind, RelayState::Kind::Connecting);
  EXPECT_FALSE(endpoint->home_relay());
  EXPECT_TRUE(relays_in(endpoint->own_addresses()).empty());

  // Closing the listener frees the port for start_relay(port).
  silent.reset();
  auto relay = start_relay(port);
  // The relay's state and the home relay are two snapshots, taken one after the other.
  ASSERT_TRUE(eventually([&] {
    return state_of(*endpoint) == RelayState::Kind::Connected && endpoint->home_relay() == url;
  }));
  status = endpoint->relay_status();
  EXPECT_FALSE(status[0].state.last_error);
  // A connected relay reports a measured latency above zero and no last error.
  EXPECT_GT(status[0].state.latency.count(), 0);
  EXPECT_EQ(endpoint->home_relay(), url);
  EXPECT_EQ(relays_in(endpoint->own_addresses()), std::vector{url});

  // Losing the relay leaves Disconnected with a non-empty last error. The home relay and the relay
  // own address then go too.
  relay->stop();
  ASSERT_TRUE(eventually([&] { return state_of(*endpoint) == RelayState::Kind::Disconnected; }));
  status = endpoint->relay_status();
  ASSERT_TRUE(status[0].state.last_error);
  EXPECT_FALSE(status[0].state.last_error->empty());
  ASSERT_TRUE(eventually([&] { return !endpoint->home_relay(); }));
  EXPECT_TRUE(relays_in(endpoint->own_addresses()).empty());

  // Restarted on the same port; the quick retry reconnects and clears the last error.
  auto again = start_relay(port);
  ASSERT_TRUE(eventually([&] { return state_of(*endpoint) == RelayState::Kind::Connected; }));
  EXPECT_FALSE(endpoint->relay_status()[0].state.last_error);
  ASSERT_TRUE(eventually([&] { return endpoint->home_relay() == url; }));
  EXPECT_EQ(relays_in(endpoint->own_addresses()), std::vector{url});
  close(endpoint);
}

TEST_F(Integration, HomeRelayIsTheFirstConfiguredRelayThatIsConnected) {
  std::uint16_t first_port;
  {
    asio::ip::tcp::acceptor reserved(io_, {asio::ip::address_v4::loopback(), 0});
    first_port = reserved.local_endpoint().port();
  }
  const RelayUrl first = url_at(first_port);
  auto second_relay = start_relay();
  const RelayUrl second = url_of(*second_relay);
  // Given twice, counted once.
  auto endpoint = bind_with({first, second, first});

  // The first relay has no listener, so the second becomes home. Entries follow the configured
  // order, and the duplicate makes no third entry.
  ASSERT_TRUE(eventually([&] { return endpoint->home_relay() == second; }));
  auto status = endpoint->relay_status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].url, first);
  EXPECT_NE(status[0].state.kind, RelayState::Kind::Connected);
  EXPECT_EQ(status[1].url, second);
  EXPECT_EQ(status[1].state.kind, RelayState::Kind::Connected);
  EXPECT_EQ(relays_in(endpoint->own_addresses()), std::vector{second});

  // Once the first relay comes up, the home relay moves back to it, and the own addresses follow.
  // The second relay stays connected.
  auto first_relay = start_relay(first_port);
  ASSERT_TRUE(eventually([&] { return endpoint->home_relay() == first; }));
  EXPECT_EQ(relays_in(endpoint->own_addresses()), std::vector{first});
  EXPECT_EQ(state_of(*endpoint, 1), RelayState::Kind::Connected);
  close(endpoint);
}

TEST_F(Integration, OwnAddressesAreTheSocketOnEachInterfaceAndCanBeDialed) {
  // The machine's interface addresses, from which the expected own addresses are counted.
  auto interfaces = platform::interface_addresses();
  ASSERT_TRUE(interfaces) << interfaces.error().display();
  const auto has = [&](const char* text) {
    return std::find(interfaces->begin(), interfaces->end(), asio::ip::make_address(text)) !=
           interfaces->end();
  };
  ASSERT_TRUE(has("127.0.0.1"));

  struct Case {
    const char* bind;
    bool v6_expected;  // IPv6 interface addresses are listed
    bool only_bound;   // the bound address alone
  };
  const Case cases[] = {{"::", true, false}, {"0.0.0.0", false, false}, {"127.0.0.1", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    auto endpoint =
        bind_with({}, {}, quick_retry(), system_resolver(), {asio::ip::make_address(c.bind), 0});
    asio::co_spawn(io_, serve_echo(endpoint), asio::detached);
    const auto port = endpoint->bound_addresses().front().port();
    auto own = endpoint->own_addresses();
    std::vector<asio::ip::udp::endpoint> direct;
    for (const auto& address : own) {
      // The endpoint has no relays, so every own address must be a direct one.
      ASSERT_TRUE(address.direct());
      direct.push_back(*address.direct());
    }
    if (c.only_bound) {
      const asio::ip::udp::endpoint bound{asio::ip::make_address(c.bind), port};
      EXPECT_EQ(direct, std::vector{bound});
    } else {
      std::size_t expected = 0;
      for (const auto& address : *interfaces) {
        if (address.is_v4() || c.v6_expected) ++expected;
      }
      EXPECT_EQ(direct.size(), expected);
    }
    const asio::ip::udp::endpoint loopback_v4{asio::ip::make_address("127.0.0.1"), port};
    EXPECT_NE(std::find(direct.begin(), direct.end(), loopback_v4), direct.end());
    if (c.v6_expected && has("::1")) {
      const asio::ip::udp::endpoint loopback_v6{asio::ip::make_address("::1"), port};
      EXPECT_NE(std::find(direct.begin(), direct.end(), loopback_v6), direct.end());
    }

    // Every address given (but link-local ones, which need their interface) reaches the endpoint.
    auto client = bind_with({});
    for (const auto& at : direct) {
      EXPECT_EQ(at.port(), port);
      EXPECT_FALSE(at.address().is_unspecified());
      // A link-local IPv6 address cannot be dialed without its interface, so it is skipped.
      if (at.address().is_v6() && at.address().to_v6().is_link_local()) continue;
      SCOPED_TRACE(at.address().to_string());
      Connection conn = dial(*client, EndpointAddr{endpoint->id(), {at}, std::nullopt});
      auto echoed = run([&]() { return round_trip(conn, bytes_of("hello")); });
      ASSERT_TRUE(echoed) << echoed.error().display();
      EXPECT_EQ(*echoed, bytes_of("hello"));
      conn.close(0, "done");
    }
    close(client);
    close(endpoint);
  }
}

TEST_F(Integration, NetworkChangeKeepsLiveConnectionsWorking) {
  auto relay = start_relay();
  const RelayUrl url = url_of(*relay);
  auto server = bind_with({url});
  auto client = bind_with({url});
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  ASSERT_TRUE(eventually([&] { return server->home_relay() == url; }));
  const auto server_port = server->bound_addresses().front().port();

  struct Case {
    const char* name;
    EndpointAddr target;
    PathInfo::Kind path;
  };
  // One connection per path kind. The direct one goes to the server's loopback port, and the relay
  // one has no direct address.
  const Case cases[] = {
      {"direct",
       {server->id(), {{asio::ip::make_address("127.0.0.1"), server_port}}, std::nullopt},
       PathInfo::Kind::Direct},
      {"relay", relay_only(*server, url), PathInfo::Kind::Relay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = dial(*client, c.target);
    auto opened = run([&]() { return conn.open_bi(); });
    ASSERT_TRUE(opened) << opened.error().display();
    // Shared so that each coroutine run by exchange holds the stream by value, and the same stream
    // carries both exchanges.
    auto stream = std::make_shared<BiStream>(std::move(*opened));
    auto exchange = [&](std::string_view text) {
      return run([stream, bytes = bytes_of(text)]() -> asio::awaitable<Result<Bytes>> {
        auto written = co_await write_all(stream->send, bytes);
        if (!written) co_return std::move(written).failure();
        co_return co_await read_exact(stream->recv, bytes.size());
      });
    };
    auto before = exchange("before the change");
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(*before, bytes_of("before the change"));

    // The interfaces stay the same, so the client's own addresses must come out of the network
    // change unchanged.
    const auto own = client->own_addresses();
    // Both ends go through a network change between the two exchanges on the same stream, so it
    // must survive it.
    run([client]() { return client->network_change(); });
    run([server]() { return server->network_change(); });
    EXPECT_EQ(client->own_addresses(), own);

    auto after = exchange("after the change");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(*after, bytes_of("after the change"));
    auto echoed = run([&]() { return round_trip(conn, pattern(64 * 1024, 4)); });
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_TRUE(*echoed == pattern(64 * 1024, 4));
    auto path = conn.selected_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->kind, c.path);
    // The client's relay must still be connected after the change.
    EXPECT_EQ(state_of(*client), RelayState::Kind::Connected);
    conn.close(0, "done");
  }
  close(client);
  close(server);
}

TEST_F(Integration, NetworkChangeRetriesAWaitingRelayAtOnce) {
  auto relay = start_relay();
  const auto port = relay->local_endpoint().port();
  const RelayUrl url = url_of(*relay);
  // After a loss the client would wait a minute before it tries again.
  RelayClientOptions patient;
  patient.backoff_initial = 60s;
  patient.backoff_max = 60s;
  auto endpoint = bind_with({url}, {}, patient);
  // Waits for the first connection, so that the stop below is a loss and starts the 60 s backoff.
  ASSERT_TRUE(eventually([&] { return state_of(*endpoint) == RelayState::Kind::Connected; }));
  relay->stop();
  ASSERT_TRUE(eventually([&] { return state_of(*endpoint) == RelayState::Kind::Disconnected; }));
  auto again = start_relay(port);
  // The relay is back on its port, but only the network change makes the client try now, rather
  // than after the 60 s wait.
  run([endpoint]() { return endpoint->network_change(); });
  ASSERT_TRUE(eventually([&] { return endpoint->home_relay() == url; }));
  close(endpoint);
}

TEST_F(Integration, CloseWithRelaysEndsWithinItsDeadline) {
  auto relay = start_relay();
  const RelayUrl url = url_of(*relay);
  Limits quick;
  // close() may take up to a second, and the run below allows it five.
  quick.close_timeout = 1s;
  auto server = bind_with({url}, quick);
  auto client = bind_with({url}, quick);
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  ASSERT_TRUE(eventually([&] { return server->home_relay() == url; }));
  ASSERT_TRUE(eventually([&] { return client->home_relay() == url; }));
  Connection conn = dial(*client, relay_only(*server, url));
  auto opened = run([&]() { return conn.open_bi(); });
  ASSERT_TRUE(opened);
  auto stream = std::make_shared<BiStream>(std::move(*opened));
  // A read that nothing will answer; closing the endpoint must end it with a failure rather than
  // leave it waiting.
  auto pending_read = spawn([stream]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> buffer(16);
    co_return co_await stream->recv.read_some(buffer);
  });

  run([client]() { return client->close(); }, 5s);
  auto read = take(std::move(pending_read));
  EXPECT_FALSE(read);
  // The relay clients went with the endpoint.
  EXPECT_TRUE(eventually([&] { return !relay->is_connected(client->id()); }));
  EXPECT_NE(state_of(*client), RelayState::Kind::Connected);
  EXPECT_FALSE(client->home_relay());
  // A closed endpoint has no home relay and lists no own addresses.
  EXPECT_TRUE(client->own_addresses().empty());
  // A closed endpoint ignores a network change, and a dial.
  run([client]() { return client->network_change(); });
  auto refused = run([&]() { return client->connect(relay_only(*server, url), kAlpn); });
  // A dial on the closed endpoint fails.
  EXPECT_FALSE(refused);

  close(server);

  // Dropped without close(): its relay client ends too.
  auto dropped = bind_with({url});
  // Waits until the relay sees the new endpoint; its id is kept because the endpoint is dropped
  // next.
  ASSERT_TRUE(eventually([&] { return relay->is_connected(dropped->id()); }));
  const EndpointId dropped_id = dropped->id();
  dropped.reset();
  EXPECT_TRUE(eventually([&] { return !relay->is_connected(dropped_id); }));
}

TEST_F(Integration, CloseDoesNotWaitForARelayClientStuckInItsNameLookup) {
  auto resolver = std::make_shared<HeldResolver>();
  // The host is only ever looked up through HeldResolver, so the lookup stays held.
  auto url = RelayUrl::parse("http://relay.example.test:4000/");
  ASSERT_TRUE(url);
  Limits quick;
  quick.close_timeout = 300ms;
  auto endpoint = bind_with({*url}, quick, quick_retry(), resolver);
  // Waits until the relay client sits in a held lookup before closing.
  ASSERT_TRUE(eventually([&] { return resolver->pending() == 1; }));
  // A 300 ms close timeout, bounded by the run's 5 s.
  run([endpoint]() { return endpoint->close(); }, 5s);
  // close() came back while the lookup still holds the client.
  EXPECT_EQ(resolver->pending(), 1);
  // Released, the held lookup fails and returns, and the pending count drops back to zero.
  resolver->release();
  EXPECT_TRUE(eventually([&] { return resolver->pending() == 0; }));
}

}  // namespace
}  // namespace wendrel::p2p::testing
