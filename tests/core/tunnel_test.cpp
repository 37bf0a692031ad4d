// Tunnels end to end on loopback: a real agent endpoint, a real client endpoint of the
// transport, passes minted as the portal mints them and TCP targets.
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "core/endpoint_start.hpp"
#include "p2p/connection_state.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/relay_server.hpp"
#include "tests/core/tunnel_test_support.hpp"

namespace wendrel::test {
namespace {

// Every IPv4 and IPv6 address, any port from 1, any protocol: an allow-list the parser would
// refuse, to show that forbidden targets stay refused whatever the list says.
std::vector<AllowEntry> allow_everything() {
  // A /0 prefix in each family matches every address; the gateway cases that use this list still
  // expect loopback, link-local, multicast and metadata addresses to be refused.
  return {AllowEntry{*IpNetwork::make(asio::ip::make_address("0.0.0.0"), 0), 1, 65535, "*"},
          AllowEntry{*IpNetwork::make(asio::ip::make_address("::"), 0), 1, 65535, "*"}};
}

// The host lookup of the tests: a few made-up names, the system for the rest.
Result<std::vector<asio::ip::address>> test_lookup(const std::string& host) {
  // Parses each literal in the given order, and the agent connects the first address of the list.
  auto addresses = [](std::initializer_list<const char*> texts) {
    std::vector<asio::ip::address> out;
    for (const char* text : texts)
      out.push_back(asio::ip::make_address(text));
    return out;
  };
  // The lookup's own context and cause reach only the log: RefusalTable expects the client to see
  // just "resolve target", while the log holds the whole chain.
  if (host == "fails.test") {
    return fail(Error("no such host", ErrorKind::NotFound).context("cannot resolve fails.test"));
  }
  // Success with no address, which the agent reports as "target does not resolve".
  if (host == "empty.test") return std::vector<asio::ip::address>{};
  // One loopback and one LAN address: a self agent refuses the host because one of its addresses
  // is elsewhere.
  if (host == "mixed.test") return addresses({"127.0.0.1", "192.168.1.5"});
  if (host == "loop.test") return addresses({"127.0.0.1", "127.0.0.2"});
  // Any other name goes to the system resolver.
  return getaddrinfo_lookup(host);
}

// One started agent: its handle, the registry given to it and its id, the hex of its public key,
// which passes carry as aud.
struct Agent {
  std::unique_ptr<AgentHandle> handle;
  TunnelRegistry registry;
  std::string id;

  // A dynamic_cast on a reference throws std::bad_cast if the handle is not a RunningEndpoint, so
  // the test fails loudly rather than using a null pointer.
  RunningEndpoint& running() const { return dynamic_cast<RunningEndpoint&>(*handle); }
  // Dials loopback at the port of the first bound address, with no relay URL, so connections made
  // with it go direct.
  p2p::EndpointAddr address() const {
    const auto port = running().endpoint()->bound_addresses().front().port();
    return p2p::EndpointAddr{
        running().endpoint()->id(), {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
  }
};

// For each test, starts an echo TCP target and a client endpoint; tests then start agents, connect
// and open tunnels, each step run through the Runtime base's executor.
class Tunnel : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    echo_.emplace(io_, TcpTarget::Mode::Echo);
    client_ = bind_client();
  }

  // Order of teardown: the stored connections are dropped first, then the client endpoint and each
  // agent are closed, then the relay and targets are stopped, and only then is the runtime torn
  // down; a handle that a test has already closed or dropped is null and is skipped.
  void TearDown() override {
    connections_.clear();
    if (client_) {
      // client_ is moved out, so the fixture holds no share of the endpoint once close runs.
      auto client = std::move(client_);
      run([client]() { return client->close(); });
    }
    for (auto& agent : agents_) {
      if (agent.handle) {
        std::unique_ptr<AgentHandle> handle = std::move(agent.handle);
        // close takes ownership of the handle; the lambda captures the local by reference, and the
        // local outlives the call to run.
        run([&handle]() { return close(std::move(handle)); });
      }
    }
    if (relay_) relay_->stop();
    relay_.reset();
    if (echo_) echo_->stop();
    if (hold_) hold_->stop();
    Runtime::TearDown();
  }

  std::shared_ptr<p2p::Endpoint> bind_client() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    p2p::EndpointOptions options{.identity = client_key_};
#pragma GCC diagnostic pop
    // The protocol name must match the one every connect call passes.
    options.alpns = {"wendrel/1"};
    // A handshake that cannot finish ends with an error after two seconds instead of stalling the
    // test.
    options.limits.handshake_timeout = std::chrono::milliseconds(2000);
    auto bound = run([this, &options]() { return p2p::Endpoint::bind(executor(), options); });
    // Throws, so a failed bind stops the test in SetUp.
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().display());
    return *bound;
  }

  // Starts an agent for `portal_` with its own key.
  Agent& start(bool gateway, std::vector<AllowEntry> allow = {},
               std::vector<std::string> relays = {}) {
    // Each agent gets a fresh key, so ids differ and a pass is bound to one agent through aud.
    Agent agent{nullptr, TunnelRegistry(), ""};
    SigningKeyPair key = SigningKeyPair::generate();
    agent.id = to_hex(key.public_key());
    // Only portal_'s public key verifies passes, and test_lookup replaces name resolution.
    AgentConfig config{.secret_key = key,
                       .portal_keys = {portal_.public_key()},
                       .gateway = gateway,
                       .allow = std::move(allow),
                       .relay_urls = std::move(relays),
                       .registry = agent.registry,
                       .lookup = test_lookup};
    auto started = run([&config]() { return start_agent(std::move(config)); });
    if (!started) throw std::runtime_error("start failed: " + started.error().display());
    agent.handle = std::move(*started);
    // agents_ is a deque, whose push_back keeps references to earlier elements valid, so the
    // returned Agent& stays usable after later starts.
    agents_.push_back(std::move(agent));
    return agents_.back();
  }

  // The connection is kept in connections_, so it stays open for the whole test and is dropped
  // first in TearDown.
  p2p::Connection connect(const p2p::EndpointAddr& target) {
    auto client = client_;
    auto conn = run([client, target]() { return client->connect(target, "wendrel/1"); });
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
    connections_.push_back(*conn);
    return *conn;
  }

  // aud is the agent's id and node the client's public key, so the pass matches this agent and
  // this device; host and the other claims stay as Claims sets them.
  Claims claims_for(const Agent& agent, std::uint16_t port) const {
    Claims claims;
    claims.aud = agent.id;
    claims.node = to_hex(client_key_.public_key());
    claims.port = port;
    return claims;
  }

  Result<ClientStream> open(p2p::Connection connection, Bytes first) {
    return run([connection, first]() { return open_raw(connection, first); });
  }

  // Opens a tunnel with a pass for `claims` and expects the agent's refusal `reason`; the stream
  // then ends without another byte.
  void expect_refusal(p2p::Connection connection, const std::string& pass,
                      const std::string& reason) {
    auto opened = open(connection, open_frame(pass));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(opened->reply.ok);
    EXPECT_EQ(opened->reply.error, reason);
    // An empty read to the end shows the agent finished its side after the refusal and sent
    // nothing else.
    auto stream = opened->stream;
    auto rest = run([stream]() { return read_to_end(stream->recv); });
    ASSERT_TRUE(rest) << rest.error().display();
    EXPECT_TRUE(rest->empty());
  }

  // Waits until the stream tasks have logged `count` debug events; gives them.
  std::vector<std::string> debug_events(std::size_t count) {
    // Waits for at least count events, then returns all of them in order, so callers can compare
    // the whole list or its last entry.
    eventually([&] { return agent_events(capture_, spdlog::level::debug).size() >= count; });
    return agent_events(capture_, spdlog::level::debug);
  }

  log::Capture capture_;
  // portal_ signs passes and client_key_ is the client's identity, whose hex is node in every
  // pass; other key_from arguments stand for a foreign device or signer.
  SigningKeyPair portal_ = key_from(0x01);
  SigningKeyPair client_key_ = key_from(0x05);
  // echo_ is made in SetUp; hold_ only by the tests that start a target in Hold mode.
  std::optional<TcpTarget> echo_;
  std::optional<TcpTarget> hold_;
  std::shared_ptr<p2p::Endpoint> client_;
  std::shared_ptr<p2p::RelayServer> relay_;
  std::vector<p2p::Connection> connections_;
  std::deque<Agent> agents_;
};

// Writes `data`, finishes, and reads everything the target sends back until its end.
asio::awaitable<Result<Bytes>> send_and_read_back(std::shared_ptr<p2p::BiStream> stream,
                                                  Bytes data) {
  // The writer runs as a detached task, so reading goes on at the same time; waiting for the whole
  // write before reading would leave the echoed bytes unread while the write still needs room.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [stream, data = std::move(data)]() -> asio::awaitable<void> {
        auto writing = write_all(stream->send, std::span<const std::uint8_t>(data));
        Result<void> written = co_await std::move(writing);
        // A failed write skips finish, and the read then ends however the stream ends.
        if (!written) co_return;
        auto finishing = stream->send.finish();
        Result<void> finished = co_await std::move(finishing);
        (void)finished;
      },
      asio::detached);
  auto reading = read_to_end(stream->recv);
  co_return co_await std::move(reading);
}

TEST_F(Tunnel, MintedPassOpensATunnelAndBytesComeBack) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  Claims claims = claims_for(agent, echo_->port());
  claims.jti = "pass-echo";
  // Bytes sent right behind the open frame, in the same write, are the target's first bytes.
  auto opened = open(conn, open_frame(mint(claims, portal_), "early bytes|"));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->reply.ok);
  EXPECT_EQ(opened->reply.error, std::nullopt);

  // 3 MiB plus 17 bytes, a size that is no multiple of any power-of-two chunk above 1.
  const Bytes data = pattern(3 * 1024 * 1024 + 17, 1);
  auto stream = opened->stream;
  auto back = run([stream, data]() { return send_and_read_back(stream, data); });
  ASSERT_TRUE(back) << back.error().display();
  Bytes expected = bytes_of("early bytes|");
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_TRUE(*back == expected) << "got " << back->size() << " bytes";
  ASSERT_FALSE(echo_->first_reads().empty());
  // rfind at position 0 returning 0 means the target's first read begins with the early bytes.
  EXPECT_EQ(echo_->first_reads().front().rfind("early bytes|", 0), 0u);

  // The record closes with exact counters; the tunnel ended without a log event.
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().empty(); }));
  const Json sessions = *parse_json(agent.registry.session_list({}).text);
  ASSERT_EQ(sessions.size(), 1u);
  const Json& session = sessions[0];
  EXPECT_EQ(session["node"], to_hex(client_key_.public_key()));
  EXPECT_EQ(session["sub"], "user-17");
  EXPECT_EQ(session["tgt"], "127.0.0.1:" + std::to_string(echo_->port()) + "/tcp");
  // tx and rx count the early bytes too: 12 + 3145745 = 3145757 bytes each way.
  EXPECT_EQ(session["tx"], expected.size());
  EXPECT_EQ(session["rx"], expected.size());
  EXPECT_EQ(session["path"], "direct");
  EXPECT_FALSE(session["ended"].is_null());

  EXPECT_EQ(agent_events(capture_, spdlog::level::info),
            std::vector<std::string>{"tunnel opened sub=user-17 target=127.0.0.1:" +
                                     std::to_string(echo_->port()) + " jti=pass-echo"});
  // A tunnel that ends normally logs only the info line and nothing at debug level.
  EXPECT_TRUE(agent_events(capture_, spdlog::level::debug).empty());
}

TEST_F(Tunnel, APassIsSpentAtItsFirstUseWhateverHappensNext) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());

  const std::string pass = mint(claims_for(agent, echo_->port()), portal_);
  auto first = open(conn, open_frame(pass));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->reply.ok);
  // Presenting a pass that already opened a tunnel is refused.
  expect_refusal(conn, pass, "pass was already used");

  // Refused by the policy, then presented again.
  Claims elsewhere = claims_for(agent, 22);
  elsewhere.host = "192.168.1.5";
  const std::string refused = mint(elsewhere, portal_);
  expect_refusal(conn, refused, "this agent reaches only its own machine");
  expect_refusal(conn, refused, "pass was already used");

  // Three debug events in order; the policy refusal is logged without the "pass refused" prefix
  // that the two reuse refusals carry.
  EXPECT_EQ(debug_events(3),
            (std::vector<std::string>{"tunnel ended: pass refused: pass was already used",
                                      "tunnel ended: this agent reaches only its own machine",
                                      "tunnel ended: pass refused: pass was already used"}));
}

TEST_F(Tunnel, APassForAnotherDeviceIsRefused) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  Claims claims = claims_for(agent, echo_->port());
  // node names another key, so the pass belongs to a different device than this client.
  claims.node = to_hex(key_from(0x06).public_key());
  expect_refusal(conn, mint(claims, portal_), "pass was issued to another device");
  EXPECT_EQ(debug_events(1), std::vector<std::string>{
                                 "tunnel ended: pass refused: pass was issued to another device"});
  // The echo target was never dialled: the device check comes before any connect.
  EXPECT_EQ(echo_->accepted(), 0u);
}

// Whether the agent lets the peer of each of its connections look for a direct path with it
// (read on the endpoint's strand, where the transport keeps its connections).
std::vector<bool> paths_accepted(const Agent& agent) {
  const std::shared_ptr<p2p::Endpoint> endpoint = agent.running().endpoint();
  // The handler captures by reference, which holds because get() blocks until set_value has run; a
  // call from a thread of the endpoint's executor could block the very handler it waits for.
  std::promise<std::vector<bool>> out;
  asio::post(endpoint->strand(), [&] {
    std::vector<bool> accepted;
    // One entry per connection the endpoint holds; in these tests there is exactly one.
    for (const auto& conn : endpoint->core()->connections())
      accepted.push_back(conn->paths_accepted());
    out.set_value(std::move(accepted));
  });
  return out.get_future().get();
}

// Anyone who knows the agent's id can connect; only a pass that checks lets the peer take part
// in the direct-path search (its candidates used, its probes answered).
TEST_F(Tunnel, OnlyAValidPassLetsThePeerSearchForADirectPath) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  Claims claims = claims_for(agent, echo_->port());
  claims.node = to_hex(key_from(0x06).public_key());
  expect_refusal(conn, mint(claims, portal_), "pass was issued to another device");
  expect_refusal(conn, "not a pass", "pass is malformed");
  // After a pass for another device and a malformed pass, the only connection is still barred from
  // the search.
  EXPECT_EQ(paths_accepted(agent), std::vector<bool>{false});

  auto opened = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->reply.ok);
  // The same connection is accepted once a pass checks and a tunnel opens.
  EXPECT_EQ(paths_accepted(agent), std::vector<bool>{true});
}

// Every early end of a stream task: what the client reads and what the task logs.
TEST_F(Tunnel, RefusalTable) {
  Agent& self = start(false);
  Agent& gateway = start(true, allow_everything());
  p2p::Connection to_self = connect(self.address());
  p2p::Connection to_gateway = connect(gateway.address());

  // A port nothing listens on.
  std::uint16_t closed_port = 0;
  {
    // Binding port 0 picks a free port; the acceptor closes at the end of the block, so nothing
    // listens on that port afterwards.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }

  // The system's own words for a refused connection ("Connection refused" on Linux).
  const std::string refused = asio::error_code(asio::error::connection_refused).message();
  struct Case {
    const char* name;
    bool gateway;
    const char* host;
    std::uint16_t port;
    // Set: the pass has expired / is signed by another key.
    bool expired;
    bool foreign_key;
    std::string reply;
    std::string log;
  };
  // Loopback and ::1 use the echo port, where a connect would have worked, so those refusals come
  // from the policy and not from the target.
  const std::uint16_t echo = echo_->port();
  // Gateway cases use allow_everything, so their refusals hold whatever the list says; a self
  // agent also refuses the IPv4-mapped loopback address; a failed lookup shows the client only
  // "resolve target".
  const Case cases[] = {
      {"expired", false, "127.0.0.1", echo, true, false, "pass has expired",
       "tunnel ended: pass refused: pass has expired"},
      {"signed by another key", false, "127.0.0.1", echo, false, true, "pass signature is invalid",
       "tunnel ended: pass refused: pass signature is invalid"},
      {"lookup fails", false, "fails.test", echo, false, false, "resolve target",
       "tunnel ended: resolve target: cannot resolve fails.test: no such host"},
      {"no address", false, "empty.test", echo, false, false, "target does not resolve",
       "tunnel ended: target does not resolve"},
      {"self, one address elsewhere", false, "mixed.test", echo, false, false,
       "this agent reaches only its own machine",
       "tunnel ended: this agent reaches only its own machine"},
      {"self, LAN literal", false, "192.168.1.5", 22, false, false,
       "this agent reaches only its own machine",
       "tunnel ended: this agent reaches only its own machine"},
      {"self, mapped loopback", false, "::ffff:127.0.0.1", echo, false, false,
       "this agent reaches only its own machine",
       "tunnel ended: this agent reaches only its own machine"},
      {"gateway, loopback", true, "127.0.0.1", echo, false, false,
       "target is not on the allow-list", "tunnel ended: target is not on the allow-list"},
      {"gateway, link-local", true, "169.254.1.1", 80, false, false,
       "target is not on the allow-list", "tunnel ended: target is not on the allow-list"},
      {"gateway, metadata service", true, "169.254.169.254", 80, false, false,
       "target is not on the allow-list", "tunnel ended: target is not on the allow-list"},
      {"gateway, multicast", true, "224.0.0.1", 80, false, false, "target is not on the allow-list",
       "tunnel ended: target is not on the allow-list"},
      {"gateway, IPv6 loopback", true, "::1", echo, false, false, "target is not on the allow-list",
       "tunnel ended: target is not on the allow-list"},
      {"connect refused", false, "127.0.0.1", closed_port, false, false,
       "target unreachable: " + refused, "tunnel ended: " + refused},
  };

  // Events build up over the loop; each case adds exactly one, checked by the count and by the
  // last entry.
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Agent& agent = c.gateway ? gateway : self;
    Claims claims = claims_for(agent, c.port);
    claims.host = c.host;
    if (c.expired) {
      // iat 200 s and exp 100 s in the past.
      claims.iat = unix_now() - 200;
      claims.exp = unix_now() - 100;
    }
    // A key other than portal_; passes it signs fail the signature check.
    const SigningKeyPair foreign = key_from(0x09);
    const std::string pass = mint(claims, c.foreign_key ? foreign : portal_);
    expect_refusal(c.gateway ? to_gateway : to_self, pass, c.reply);
    ++logged;
    const auto events = debug_events(logged);
    ASSERT_EQ(events.size(), logged);
    EXPECT_EQ(events.back(), c.log);
  }
  // No case reached the echo target or left an open tunnel, and no "tunnel opened" line was
  // logged.
  EXPECT_EQ(echo_->accepted(), 0u);
  EXPECT_TRUE(self.registry.open_tunnels().empty());
  EXPECT_TRUE(agent_events(capture_, spdlog::level::info).empty());
}

// Frames that do not read get no answer at all.
TEST_F(Tunnel, AnOpenFrameThatDoesNotReadGetsNoAnswer) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  struct Case {
    const char* name;
    Bytes first;
    bool finish;
    std::string log;
  };
  // The first header announces 20000 bytes (0x00004e20), over the limit, and is refused with only
  // one body byte sent and the send left open; the other two finish, so the agent meets the end of
  // its stream inside the frame.
  const Case cases[] = {
      {"announces 20000 bytes", Bytes{0x00, 0x00, 0x4e, 0x20, '{'}, false,
       "tunnel ended: read open frame: frame too large"},
      {"ends inside the length", Bytes{0x00, 0x00}, true,
       "tunnel ended: read open frame: early eof"},
      {"ends inside the body", Bytes{0x00, 0x00, 0x00, 0x10, '{', '"'}, true,
       "tunnel ended: read open frame: early eof"},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opens the stream by hand instead of through open(), since no reply frame is expected; it
    // just reads to the end.
    auto read = run([conn, first = c.first, finish = c.finish]() -> asio::awaitable<Result<Bytes>> {
      p2p::Connection connection = conn;
      auto opening = connection.open_bi();
      Result<p2p::BiStream> stream = co_await std::move(opening);
      if (!stream) co_return std::move(stream).failure();
      auto writing = write_all(stream->send, std::span<const std::uint8_t>(first));
      Result<void> written = co_await std::move(writing);
      if (!written) co_return std::move(written).failure();
      if (finish) {
        auto finishing = stream->send.finish();
        Result<void> finished = co_await std::move(finishing);
        (void)finished;
      }
      auto reading = read_to_end(stream->recv);
      co_return co_await std::move(reading);
    });
    // The agent sends nothing and ends the stream.
    ASSERT_TRUE(read) << read.error().display();
    // Empty: a frame that does not read gets no reply frame at all, not even a refusal.
    EXPECT_TRUE(read->empty());
    ++logged;
    const auto events = debug_events(logged);
    ASSERT_EQ(events.size(), logged);
    EXPECT_EQ(events.back(), c.log);
  }
}

TEST_F(Tunnel, TheFirstResolvedAddressIsConnected) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  Claims claims = claims_for(agent, echo_->port());
  claims.host = "loop.test";  // 127.0.0.1, then 127.0.0.2 where nothing listens
  claims.jti = "pass-loop";
  auto opened = open(conn, open_frame(mint(claims, portal_)));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->reply.ok);
  ASSERT_TRUE(eventually([&] { return !agent_events(capture_, spdlog::level::info).empty(); }));
  EXPECT_EQ(agent_events(capture_, spdlog::level::info).front(),
            "tunnel opened sub=user-17 target=127.0.0.1:" + std::to_string(echo_->port()) +
                " jti=pass-loop");
  // The record names the pass's host as written. It is made right after the answer is sent.
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().size() == 1; }));
  // The record keeps the host as the pass wrote it.
  EXPECT_EQ(agent.registry.open_tunnels()[0].target, "loop.test:" + std::to_string(echo_->port()));
}

TEST_F(Tunnel, ASlowStreamDoesNotHoldUpOthers) {
  // A Hold target, on whose connection the writer below backs up.
  hold_.emplace(io_, TcpTarget::Mode::Hold);
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());

  auto stuck = open(conn, open_frame(mint(claims_for(agent, hold_->port()), portal_)));
  ASSERT_TRUE(stuck) << stuck.error().display();
  ASSERT_TRUE(stuck->reply.ok);
  // Far more than the windows and socket buffers on the way hold: the writer gets stuck.
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  auto stream = stuck->stream;
  spawn([stream, written]() -> asio::awaitable<void> {
    const Bytes chunk = pattern(64 * 1024, 2);
    // Up to 1024 chunks of 64 KiB, 64 MiB in all.
    for (int i = 0; i < 1024; ++i) {
      auto writing = write_all(stream->send, std::span<const std::uint8_t>(chunk));
      Result<void> ok = co_await std::move(writing);
      if (!ok) co_return;
      written->fetch_add(chunk.size());
    }
  });
  // The second tunnel is opened only once 8 MiB have gone in.
  ASSERT_TRUE(eventually([&] { return written->load() >= 8u * 1024 * 1024; }));

  // Another tunnel on the same connection goes through meanwhile.
  auto other = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(other->reply.ok);
  const Bytes data = pattern(512 * 1024, 3);
  auto other_stream = other->stream;
  auto back = run([other_stream, data]() { return send_and_read_back(other_stream, data); });
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == data);
  // Fewer than all 64 MiB written shows the first stream was still stuck while the second one
  // completed.
  EXPECT_LT(written->load(), 1024u * 64 * 1024);
  // Resetting the stuck send stream ends the writer, whose pending write then fails.
  stream->send.reset(0);
}

TEST_F(Tunnel, AResetDuringTheCopyEndsTheTunnelQuietly) {
  hold_.emplace(io_, TcpTarget::Mode::Hold);
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());

  // The target resets while the client sends nothing: the copy must not wait for the client.
  auto first = open(conn, open_frame(mint(claims_for(agent, hold_->port()), portal_)));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->reply.ok);
  // The agent's connection to the target must exist before it can be reset.
  ASSERT_TRUE(eventually([&] { return hold_->accepted() == 1; }));
  hold_->reset_all();
  // The tunnel ends although the client never sends or finishes.
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().empty(); }));
  auto stream = first->stream;
  auto rest = run([stream]() { return read_to_end(stream->recv); });
  // Either an error or a clean empty end is accepted for the client's read.
  EXPECT_TRUE(!rest || rest->empty());

  // The client resets its stream while the target sends nothing.
  auto second = open(conn, open_frame(mint(claims_for(agent, hold_->port()), portal_)));
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->reply.ok);
  // Waiting for the record makes the reset land during the copy rather than before the tunnel
  // exists.
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().size() == 1; }));
  second->stream->send.reset(7);
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().empty(); }));

  // Neither reset is logged at debug level, and both tunnels are listed as sessions.
  EXPECT_TRUE(agent_events(capture_, spdlog::level::debug).empty());
  const Json sessions = *parse_json(agent.registry.session_list({}).text);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(Tunnel, AfterCloseNoTunnelOpensAndOpenTunnelsEnd) {
  Agent& agent = start(false);
  p2p::Connection conn = connect(agent.address());
  auto opened = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->reply.ok);
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().size() == 1; }));
  // The address is taken while the handle still exists, before close.
  const p2p::EndpointAddr address = agent.address();

  auto handle = std::move(agent.handle);
  // close consumes the handle; agent.handle is now null, so TearDown skips it.
  run([&handle]() { return close(std::move(handle)); });

  // The open tunnel ends, for the client and in the registry.
  auto stream = opened->stream;
  auto rest = run([stream]() { return read_to_end(stream->recv); });
  // The read fails rather than ending cleanly: closing the agent breaks the open tunnel.
  EXPECT_FALSE(rest);
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().empty(); }));

  // No new stream and no new connection gets through.
  auto again = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  EXPECT_FALSE(again);
  auto client = client_;
  auto conn_after = run([client, address]() { return client->connect(address, "wendrel/1"); });
  EXPECT_FALSE(conn_after);
  // Only the first tunnel ever reached the echo target.
  EXPECT_EQ(echo_->accepted(), 1u);
}

TEST_F(Tunnel, DroppingTheHandleStopsTheAcceptLoopAtOnce) {
  Agent& agent = start(false);
  const p2p::EndpointAddr address = agent.address();
  std::weak_ptr<p2p::Endpoint> endpoint = agent.running().endpoint();
  // Dropped without a call to close.
  agent.handle.reset();
  // The accept loop held the last other share of the endpoint.
  ASSERT_TRUE(eventually([&] { return endpoint.expired(); }));
  auto client = client_;
  auto conn = run([client, address]() { return client->connect(address, "wendrel/1"); });
  // The dropped endpoint no longer accepts connections.
  EXPECT_FALSE(conn);
}

TEST_F(Tunnel, ATunnelThroughTheRelay) {
  // A relay server on the test executor with default options; relay_ keeps it so TearDown can stop
  // it.
  auto server = p2p::RelayServer::start(executor(), p2p::RelayServerOptions{});
  ASSERT_TRUE(server) << server.error().display();
  relay_ = *server;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(relay_->local_endpoint().port()) + "/";

  Agent& agent = start(false, {}, {url});
  // Once the agent has joined the relay, the status lists the one URL, connected and with no
  // error.
  ASSERT_TRUE(eventually([&] {
    return agent.handle->relay_status() ==
           std::vector<RelayStatus>{RelayStatus{url, std::nullopt, true}};
  }));

  // Through the relay alone.
  const p2p::EndpointAddr via_relay{
      agent.running().endpoint()->id(), {}, *p2p::RelayUrl::parse(url)};
  // The address carries no direct address, only the relay URL, so the connection can go only
  // through the relay.
  p2p::Connection conn = connect(via_relay);
  auto opened = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->reply.ok);
  const Bytes data = pattern(64 * 1024, 4);
  auto stream = opened->stream;
  auto back = run([stream, data]() { return send_and_read_back(stream, data); });
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == data);
  ASSERT_TRUE(eventually([&] { return agent.registry.open_tunnels().empty(); }));
  const std::vector<std::string> relay_urls{url};
  // session_list is given the relay URLs so a session can name its relay.
  const Json sessions = *parse_json(agent.registry.session_list(relay_urls).text);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["path"], "relay");
  EXPECT_EQ(sessions[0]["relay"], url);

  // The relay goes away: the status says so, with the reason.
  relay_->stop();
  // After the stop the one entry remains, now disconnected and carrying an error.
  ASSERT_TRUE(eventually([&] {
    auto status = agent.handle->relay_status();
    return status.size() == 1 && !status[0].connected && status[0].error.has_value();
  }));
  EXPECT_EQ(agent.handle->relay_status()[0].url, url);
}

TEST_F(Tunnel, StartedFromTheBindingsConfiguration) {
  TunnelRegistry registry;
  const SigningKeyPair key = key_from(0x07);
  const std::string valid = to_hex(portal_.public_key());
  // The old key is the valid hex without its first character, an odd length that does not decode;
  // only current can verify.
  const EndpointConfig config{.mode = "Gateway",  // not "gateway": the policy of "self"
                              .allow = {"10.0.0.0/8:22/tcp"},
                              .signing_keys = {{"old", valid.substr(1)}, {"current", valid}},
                              .relay_urls = {}};
  auto started = run([&]() { return start_binding_endpoint(key, config, registry); });
  ASSERT_TRUE(started) << started.error().display();
  // Stored in agents_, so TearDown closes it like any started agent.
  agents_.push_back(Agent{std::move(*started), registry, to_hex(key.public_key())});
  Agent& agent = agents_.back();
  p2p::Connection conn = connect(agent.address());

  // Loopback is open under "self" (it never is under "gateway"), the allow-list is not used.
  auto opened = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->reply.ok);
  // The registry handed to start_binding_endpoint is the one that records the tunnel.
  EXPECT_TRUE(eventually([&] { return registry.open_tunnels().size() == 1; }));
  Claims listed = claims_for(agent, 22);
  listed.host = "10.1.2.3";
  expect_refusal(conn, mint(listed, portal_), "this agent reaches only its own machine");
  // Only the key that decodes verifies.
  expect_refusal(conn, mint(claims_for(agent, echo_->port()), key_from(0x08)),
                 "pass signature is invalid");

  // The handle's readers.
  EXPECT_TRUE(agent.handle->relay_status().empty());
  const auto addresses = agent.handle->local_addresses();
  // local_addresses comes back already sorted.
  EXPECT_EQ(sorted_addresses(addresses), addresses);
  // After a network change, the same connection still opens tunnels.
  run([&]() { return agent.handle->network_change(); });
  auto after = open(conn, open_frame(mint(claims_for(agent, echo_->port()), portal_)));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->reply.ok);
}

}  // namespace
}  // namespace wendrel::test
