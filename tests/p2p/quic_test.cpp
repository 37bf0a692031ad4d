// The QUIC core of the transport on real endpoints over loopback: handshakes with raw Ed25519
// keys, streams, connection loss, close, limits and the relay-path hook.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "p2p/connection_state.hpp"
#include "p2p/endpoint_core.hpp"
#include "tests/p2p/quic_test_support.hpp"

namespace wendrel::p2p::testing {
namespace {

using Quic = Runtime;
using namespace std::chrono_literals;

// Runs the transport's QUIC endpoints against each other over loopback and checks handshakes,
// stream data, error kinds and error texts. Each test binds endpoints through the fixture's
// helpers, starts a server coroutine (detached on `io_` or through `spawn`), dials from a client
// and blocks on `run` or `take` for the outcome. `dial`, `write_then_read_to_end` and `accept_one`
// are the shared client and server halves. `Countdown` and `SharedRoad` let coroutines on one
// strand wait for each other without locks, and `join_relay` wires two endpoints' relay hooks
// together inside the process. `bytes_of` only views the text's own storage, so the text must
// outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies each byte into one `char`, so binary data comes through unchanged as well as text.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Connects and returns the connection, or fails the test.
Connection dial(Runtime& rt, Endpoint& client, EndpointAddr target, std::string alpn = kAlpn) {
  // `run` blocks until the connect coroutine ends; `conn` is a `Result` that holds either the
  // connection or its error.
  auto conn = rt.run([&]() { return client.connect(target, alpn); });
  // Throws instead of using `ASSERT_*`, because gtest's fatal assertions only work in functions
  // returning void and this one returns a `Connection`.
  if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
  return std::move(*conn);
}

// Writes `text` on a new stream without finishing it and reads everything the peer sends until
// FIN.
asio::awaitable<Result<std::vector<std::uint8_t>>> write_then_read_to_end(Connection conn,
                                                                          std::string text) {
  // Each call opens a fresh bidirectional stream, so concurrent callers never share one.
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::move(opened).failure();
  // The send half is left open, so the peer never sees a FIN from this side; only the peer's FIN
  // ends the read below.
  auto written = co_await write_all(opened->send, bytes_of(text));
  if (!written) co_return std::move(written).failure();
  // Yields every byte received until the peer finishes its send half, or the error that ended the
  // stream first.
  co_return co_await read_to_end(opened->recv);
}

// The server half of a handshake: the first attempt's outcome.
asio::awaitable<Result<Connection>> accept_one(std::shared_ptr<Endpoint> server) {
  // An empty result means the endpoint produced no attempt, and it is reported as a failure of its
  // own.
  auto incoming = co_await server->accept();
  if (!incoming) co_return fail(Error("no attempt came"));
  // The incoming attempt's `accept()` gives an awaitable for the finished handshake; its result is
  // the server side's outcome, success or TLS error alike.
  auto accepting = incoming->accept();
  co_return co_await std::move(accepting);
}

// One handshake scenario. `dial_wrong_key` swaps the dialed id for a key no endpoint holds, `tls`
// goes straight to the core's `connect` and so reaches past the public API, `alpn` is the only
// protocol the client offers, and null error texts mark a case where both sides must succeed.
struct HandshakeCase {
  const char* name;
  bool dial_wrong_key;
  detail::ClientTlsOptions tls;
  const char* alpn;
  // Nothing: both sides succeed. Else what each side's error says.
  const char* client_error;
  const char* server_error;
};

// The endpoints are shared across all six cases, so each case must leave no pending attempt
// behind: every case either completes both handshakes or fails both.
TEST_F(Quic, HandshakeTable) {
  const HandshakeCase cases[] = {
      {"right keys", false, {}, kAlpn, nullptr, nullptr},
      {"the server's second protocol", false, {}, "other/2", nullptr, nullptr},
      {"client dials another id",
       true,
       {},
       kAlpn,
       "is not the dialed id",
       "the peer refused the handshake: tls alert 42 (Certificate is bad)"},
      {"client without a key",
       false,
       {"", false},
       kAlpn,
       "the peer refused the handshake: tls alert 116 (Certificate is required)",
       "the TLS handshake failed: tls alert 116"},
      // An ordinary TLS client: X.509 certificates only, and none of them.
      {"client offers no raw keys",
       false,
       {"NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", false},
       kAlpn,
       "the peer refused the handshake: tls alert 40",
       "the TLS handshake failed: tls alert 40"},
      {"no common protocol",
       false,
       {},
       "unknown/1",
       "the peer refused the handshake: tls alert 120",
       "the TLS handshake failed: tls alert 120"},
  };
  // The server offers two protocols, so the second case can check that the client's pick of the
  // later one is honoured.
  auto server = bind(EndpointOptions{.identity = SigningKeyPair::generate(),
                                     .alpns = {kAlpn, "other/2"},
                                     .relays = {},
                                     .resolver = nullptr,
                                     .bind = {asio::ip::address_v6::any(), 0},
                                     .limits = {}});
  auto client = bind();
  // Only a public key; no endpoint is bound with it, so dialing it makes the server's proven key
  // differ from the dialed one.
  const EndpointId stranger = SigningKeyPair::generate().public_key();
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so the id swap of one case does not carry into the next.
    EndpointAddr target = loopback(*server);
    if (c.dial_wrong_key) target.id = stranger;
    // The server's accept is spawned before dialing so an attempt is already awaited when the
    // client's first packet lands.
    auto accepted = spawn([server]() { return accept_one(server); });
    // The core is reached directly because only its `connect` takes `ClientTlsOptions`; the call
    // is made on the core's strand through `on_strand`.
    auto core = client->core();
    auto dialed = run([&]() {
      return detail::on_strand<Result<std::shared_ptr<detail::ConnectionState>>>(
          core->strand(), [core, target, alpn = std::string(c.alpn), tls = c.tls]() {
            return core->connect(target, alpn, tls);
          });
    });
    // `take` blocks on the spawned server coroutine; both sides' results are in hand before any
    // assertion.
    auto at_server = take(std::move(accepted));
    // A null `client_error` marks a success case; those cases also leave `server_error` null.
    if (c.client_error == nullptr) {
      ASSERT_TRUE(dialed) << dialed.error().display();
      ASSERT_TRUE(at_server) << at_server.error().display();
      // Each side holds the key the other proved, and both agree on the protocol.
      EXPECT_EQ((*dialed)->remote_id(), server->id());
      EXPECT_EQ(at_server->remote_id(), client->id());
      EXPECT_EQ((*dialed)->alpn(), c.alpn);
      EXPECT_EQ(at_server->alpn(), c.alpn);
      // Closing the server's connection keeps it from outliving its case while the next one dials
      // the same endpoints.
      at_server->close(0, "done");
    } else {
      ASSERT_FALSE(dialed);
      // Substring matches, so the error may carry extra context before or after the expected
      // wording.
      EXPECT_NE(dialed.error().display().find(c.client_error), std::string::npos)
          << dialed.error().display();
      ASSERT_FALSE(at_server);
      EXPECT_NE(at_server.error().display().find(c.server_error), std::string::npos)
          << at_server.error().display();
    }
  }
  close(client);
  close(server);
}

// Checks the connection's reported path and ids, and that path and close reason survive the
// endpoint closing.
TEST_F(Quic, ConnectionsCarryTheirPathAndIds) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  // Over IPv6 loopback this time.
  EndpointAddr target = loopback(*server);
  // Keeps the server's port but replaces the whole direct address list with the one IPv6 loopback
  // address, so the path checked below can only be that address.
  target.direct = {{asio::ip::make_address("::1"), target.direct.front().port()}};
  Connection conn = dial(*this, *client, target);
  EXPECT_EQ(conn.remote_id(), server->id());
  // Echoing data first gives the connection round trips from which an RTT can be measured.
  auto echoed = run([&]() { return round_trip(conn, pattern(1000, 1)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(*echoed, pattern(1000, 1));
  auto path = conn.selected_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, PathInfo::Kind::Direct);
  EXPECT_EQ(path->remote, target.direct.front());
  // The RTT must be present and positive after the echo.
  ASSERT_TRUE(path->rtt);
  EXPECT_GT(path->rtt->count(), 0);
  close(client);
  // The path stays readable on a closed connection.
  EXPECT_TRUE(conn.selected_path());
  // Closing the client endpoint ended the connection, so it now reports why.
  EXPECT_TRUE(conn.close_reason());
  close(server);
}

TEST_F(Quic, LargeEchoBothWaysWithFin) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  // 32 MiB (33,554,432 bytes), many times any flow-control window, so the echo has to keep flowing
  // in both directions; the run gets 60 s instead of the default wait.
  const auto data = pattern(32 * 1024 * 1024, 7);
  auto echoed = run([&]() { return round_trip(conn, data); }, 60s);
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_TRUE(*echoed == data);
  close(client);
  close(server);
}

TEST_F(Quic, ManyStreamsOnOneConnection) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  std::vector<std::future<std::optional<Result<std::vector<std::uint8_t>>>>> trips;
  for (std::uint32_t i = 0; i < 64; ++i) {
    // The connection handle is copied into each task; all 64 round trips run at once, each on its
    // own stream.
    trips.push_back(spawn([conn, i]() { return round_trip(conn, pattern(64 * 1024, i)); }));
  }
  // Results are taken in opening order, but each stream's pattern is seeded by its index, so data
  // crossing between streams would show as a mismatch.
  for (std::uint32_t i = 0; i < trips.size(); ++i) {
    auto echoed = take(std::move(trips[i]));
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_TRUE(*echoed == pattern(64 * 1024, i)) << "stream " << i;
  }
  close(client);
  close(server);
}

// Tasks on one strand counted down; wait() returns once every one of them has ended.
class Countdown {
 public:
  // The timer is set to expire at the largest time point, so it never fires by itself; only
  // `done()` cancelling it wakes `wait()`.
  Countdown(const asio::any_io_executor& strand, std::size_t count)
      : left_(count), timer_(strand, asio::steady_timer::time_point::max()) {}
  // Not locked: callers must run on the strand the timer was made with. The last call cancels the
  // timer and wakes the waiter.
  void done() {
    if (--left_ == 0) timer_.cancel();
  }
  // The loop re-waits if the timer wakes while tasks are still left; with a count already at zero
  // it returns without waiting.
  asio::awaitable<void> wait() {
    // The cancellation that wakes the waiter arrives as an aborted-operation error, which is the
    // expected signal here.
    asio::error_code ignored;
    while (left_ > 0)
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  // Tasks that have not yet called `done()`.
  std::size_t left_;
  asio::steady_timer timer_;
};

// What the server of ManyTunnelsShareOneConnection saw, touched on the connection's strand.
struct SharedRoad {
  // `others` counts all streams but stream 0, which waits on it; `all` counts every reader, so the
  // server returns only when each stream has ended.
  SharedRoad(const asio::any_io_executor& strand, std::size_t streams)
      : read(streams, 0),
        intact(streams, false),
        others(strand, streams - 1),
        all(strand, streams) {}
  std::vector<std::size_t> read;  // bytes read so far, by stream
  std::vector<bool> intact;       // every byte arrived, in order, and nothing more
  // How far every stream had come when the first of the read ones ended.
  std::optional<std::vector<std::size_t>> at_first_end;
  Countdown others;  // every stream but the first
  // Counts down once per reader, including stream 0.
  Countdown all;
};

// Reads stream `index` to its end against its pattern. The first stream is left unread until
// every other one has ended, as a tunnel whose target stopped reading.
asio::awaitable<void> read_shared(RecvStream recv, std::size_t index, std::size_t size,
                                  std::shared_ptr<SharedRoad> road) {
  // Stream 0 reads nothing until all the others end, so its stream window fills and stays full
  // while the rest keep going.
  if (index == 0) co_await road->others.wait();
  const auto expected = pattern(size, static_cast<std::uint32_t>(index));
  std::vector<std::uint8_t> buffer(16 * 1024);
  bool same = true;
  for (;;) {
    // An error or a zero-byte read both end the loop; `intact` below then tells whether the data
    // was whole.
    auto n = co_await recv.read_some(buffer);
    if (!n || *n == 0) break;
    // Offset of this chunk in the stream's pattern.
    const std::size_t at = road->read[index];
    // The bound check comes first so `expected` is never read past its end; after one mismatch the
    // comparison is skipped. Example: with 1,048,576 bytes expected, 1,040,000 already read and a
    // 16,384-byte chunk, 1,056,384 exceeds the size and `same` turns false.
    same = same && at + *n <= size &&
           std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n),
                      expected.begin() + static_cast<std::ptrdiff_t>(at));
    road->read[index] += *n;
  }
  // Requires the exact total too, so a stream that ends short is not intact.
  road->intact[index] = same && road->read[index] == size;
  if (index != 0) {
    // Only the first of streams 1 and up to end takes the snapshot of how far all streams had got.
    if (!road->at_first_end) road->at_first_end = road->read;
    // The last of these calls releases stream 0's reader.
    road->others.done();
  }
  road->all.done();
}

// Many tunnels are carried on one connection at once, with receive windows small enough that
// the streams and the connection run out of credit over and over, and one stream whose reader
// has stopped: every byte of every stream arrives, the stopped stream holds back none of the
// others, and the others move side by side (none waits for the rest to end first).
constexpr std::size_t kSharedStreams = 16;
// 1 MiB per stream, sixteen times the server's 64 KiB stream window, so each stream runs out of
// credit many times.
constexpr std::size_t kSharedSize = 1024 * 1024;

// Checks that one stalled stream neither blocks nor starves the other streams sharing a
// connection.
TEST_F(Quic, ManyTunnelsShareOneConnection) {
  Limits tight;
  // Initial and largest stream windows are set alike, so a stream's window stays at 64 KiB.
  tight.stream_receive_window = tight.max_stream_receive_window = 64 * 1024;
  // 256 KiB is four stream windows, so the sixteen streams cannot all hold full credit at once and
  // compete for connection credit.
  tight.connection_receive_window = tight.max_connection_receive_window = 256 * 1024;
  // Only the server, the receiving side, gets the small windows.
  auto server = bind(tight);
  auto client = bind();

  auto served = spawn([server]() -> asio::awaitable<Result<std::shared_ptr<SharedRoad>>> {
    auto accepting = accept_one(server);
    auto conn = co_await std::move(accepting);
    if (!conn) co_return std::move(conn).failure();
    // Moves this coroutine onto the connection's strand, where `road` and all readers are then
    // touched without locks.
    co_await asio::post(conn->strand(), asio::use_awaitable);
    auto road = std::make_shared<SharedRoad>(conn->strand(), kSharedStreams);
    for (std::size_t i = 0; i < kSharedStreams; ++i) {
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return std::move(stream).failure();
      // The client opened its streams in order: ids 0, 4, 8...
      const auto index = static_cast<std::size_t>(stream->recv.id() / 4);
      // Guards the vectors in `road` against an index from an unexpected id.
      if (index >= kSharedStreams) co_return fail(Error("a stream the client did not open"));
      // Readers run on the connection's strand, the same strand as `road`'s countdowns, so their
      // shared state needs no locks.
      asio::co_spawn(conn->strand(), read_shared(std::move(stream->recv), index, kSharedSize, road),
                     asio::detached);
    }
    // Returns `road` only after each reader has ended, so the test sees final counts.
    co_await road->all.wait();
    co_return road;
  });

  Connection conn = dial(*this, *client, loopback(*server));
  auto sent = run(
      [conn]() mutable -> asio::awaitable<Result<void>> {
        // The writers and their countdown live on the connection's strand, as `Countdown`
        // requires.
        co_await asio::post(conn.strand(), asio::use_awaitable);
        std::vector<std::shared_ptr<BiStream>> streams;
        // All streams are opened before any write, so the ids follow the opening order the server
        // relies on.
        for (std::size_t i = 0; i < kSharedStreams; ++i) {
          auto opened = co_await conn.open_bi();
          if (!opened) co_return std::move(opened).failure();
          // Held by shared pointer so each writer task can keep its stream alive after this loop.
          streams.push_back(std::make_shared<BiStream>(std::move(*opened)));
        }
        auto writers = std::make_shared<Countdown>(conn.strand(), kSharedStreams);
        // Shared by all writers; it keeps the first error only.
        auto failure = std::make_shared<std::optional<Error>>();
        for (std::size_t i = 0; i < kSharedStreams; ++i) {
          asio::co_spawn(
              conn.strand(),
              [stream = streams[i], i, writers = writers,
               failure = failure]() -> asio::awaitable<void> {
                auto written = co_await write_all(
                    stream->send, pattern(kSharedSize, static_cast<std::uint32_t>(i)));
                // FIN is sent only after the whole pattern was accepted, so the reader's exact
                // length check can pass.
                if (written) written = co_await stream->send.finish();
                if (!written && !*failure) *failure = written.error();
                // Counted down whether the write succeeded or not, so `wait()` cannot hang on a
                // failed stream.
                writers->done();
              },
              asio::detached);
        }
        co_await writers->wait();
        if (*failure) co_return fail(**failure);
        co_return Result<void>();
      },
      60s);
  ASSERT_TRUE(sent) << sent.error().display();
  // The server may still be draining stream 0 after the client's writes finished, hence the long
  // wait.
  auto road = take(std::move(served), 60s);
  ASSERT_TRUE(road) << road.error().display();
  for (std::size_t i = 0; i < kSharedStreams; ++i) {
    EXPECT_TRUE((*road)->intact[i]) << "stream " << i << " read " << (*road)->read[i];
  }
  ASSERT_TRUE((*road)->at_first_end);
  // Each other stream must have got at least kSharedSize / 2, i.e. 524,288 bytes, by the time the
  // first of them ended.
  for (std::size_t i = 1; i < kSharedStreams; ++i) {
    // Streams served in turns are all well on their way when the first one ends.
    EXPECT_GE((*road)->at_first_end->at(i), kSharedSize / 2) << "stream " << i << " was starved";
  }
  close(client);
  close(server);
}

// 32 connections from one client endpoint to one server, each echoing 16 KiB with its own seed.
TEST_F(Quic, ManyConnections) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  const EndpointAddr target = loopback(*server);
  std::vector<std::future<std::optional<Result<std::vector<std::uint8_t>>>>> trips;
  for (std::uint32_t i = 0; i < 32; ++i) {
    trips.push_back(
        spawn([client, target, i]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          // `client` and `target` are copied into each task; each task dials its own connection.
          auto connecting = client->connect(target, kAlpn);
          auto conn = co_await std::move(connecting);
          if (!conn) co_return std::move(conn).failure();
          auto trip = round_trip(*conn, pattern(16 * 1024, i));
          co_return co_await std::move(trip);
        }));
  }
  for (std::uint32_t i = 0; i < trips.size(); ++i) {
    auto echoed = take(std::move(trips[i]));
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_TRUE(*echoed == pattern(16 * 1024, i)) << "connection " << i;
  }
  close(client);
  close(server);
}

// The server reads the request, writes a refusal and lets go of everything without finish().
asio::awaitable<void> refuse_after_reading(std::shared_ptr<Endpoint> server) {
  // Each step returns early on failure; the client then sees its own error.
  auto incoming = co_await server->accept();
  if (!incoming) co_return;
  auto accepting = incoming->accept();
  auto conn = co_await std::move(accepting);
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  // One read of at most 16 bytes; the rest of the request is left unread.
  std::vector<std::uint8_t> buffer(16);
  auto n = co_await stream->recv.read_some(buffer);
  if (!n) co_return;
  // The refusal is written but the send half is never finished explicitly; the write's outcome is
  // deliberately dropped.
  auto written = co_await write_all(stream->send, bytes_of("refused: no pass\n"));
  (void)written;
  // The stream halves and the connection are released here.
}

// The client never finishes its own side, so the read to end can only succeed if releasing the
// server's send half delivered a FIN rather than a reset.
TEST_F(Quic, ReleasingASendHalfFinishesIt) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, refuse_after_reading(server), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  auto answer = run([&]() { return write_then_read_to_end(conn, "hello"); });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(text_of(*answer), "refused: no pass\n");
  close(client);
  close(server);
}

// A reset by the peer must surface as `ConnectionReset` carrying the application code, not as a
// lost connection.
TEST_F(Quic, AStreamResetIsToldFromConnectionLoss) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(
      io_,
      [server]() -> asio::awaitable<void> {
        auto conn = co_await accept_one(server);
        if (!conn) co_return;
        auto stream = co_await conn->accept_bi();
        if (!stream) co_return;
        // Resets the server's send half with application code 7, before anything is written on it.
        stream->send.reset(7);
        // The client never finishes its side, so this read keeps the coroutine and its connection
        // alive while the client observes the reset.
        auto rest = co_await read_to_end(stream->recv);
        (void)rest;
      },
      asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  auto read = run([&]() { return write_then_read_to_end(conn, "x"); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::ConnectionReset);
  EXPECT_NE(read.error().display().find("code 7"), std::string::npos) << read.error().display();
  close(client);
  close(server);
}

// The server takes the connection and one stream, says so, and then holds them without a
// word until the connection ends. It does not keep the endpoint itself.
asio::awaitable<void> hold_one_stream(std::shared_ptr<Endpoint> server,
                                      std::shared_ptr<std::promise<void>> holding) {
  // The endpoint pointer is moved into `accept_one`, so after the handshake this coroutine holds
  // only the connection and stream, not the endpoint.
  auto accepting = accept_one(std::move(server));
  auto conn = co_await std::move(accepting);
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  // Tells the test the stream is held, so it can act knowing both sides are set up.
  holding->set_value();
  // The client opens no second stream, so this waits until the connection ends.
  auto more = co_await conn->accept_bi();
  (void)more;
}

// Closing the peer must wake a blocked write, a blocked read and a blocked accept, each with the
// peer-closed error.
TEST_F(Quic, ConnectionLossWakesEveryPendingOperation) {
  Limits small;
  small.stream_receive_window = 64 * 1024;
  small.max_stream_receive_window = 64 * 1024;
  small.stream_send_buffer = 64 * 1024;
  auto server = bind(small);
  // Both sides use the small windows and buffer, so a blocked write is reached after little data.
  auto client = bind(small);
  auto holding = std::make_shared<std::promise<void>>();
  asio::co_spawn(io_, hold_one_stream(server, holding), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  auto opened = run([&]() { return conn.open_bi(); });
  ASSERT_TRUE(opened);
  auto stream = std::make_shared<BiStream>(std::move(*opened));

  // A write that waits: the peer reads nothing, so once a stream window (64 KiB) went out and a
  // send buffer (64 KiB) waits behind it, nothing more fits.
  std::promise<void> full;
  // `full` is captured by reference; the test `take`s this task before returning, so the promise
  // outlives it.
  auto write = spawn([stream, &full]() -> asio::awaitable<Result<std::size_t>> {
    const auto chunk = pattern(48 * 1024, 3);
    std::size_t total = 0;
    // Stops once at least 128 KiB was accepted, e.g. three full 48 KiB writes give 144 KiB; the
    // write after `full` is the one expected to wait.
    while (total < 128 * 1024) {
      auto n = co_await stream->send.write_some(chunk);
      if (!n) co_return n;
      total += *n;
    }
    full.set_value();
    co_return co_await stream->send.write_some(chunk);
  });
  // The server sends nothing, so this read waits.
  auto read = spawn([stream]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> buffer(1024);
    co_return co_await stream->recv.read_some(buffer);
  });
  // The server opens no streams, so this accept waits.
  auto accept = spawn([conn]() mutable { return conn.accept_bi(); });
  // Both signals must arrive before the server closes, so the three operations are really pending
  // and not merely unstarted.
  ASSERT_EQ(full.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(holding->get_future().wait_for(20s), std::future_status::ready);

  close(server);
  auto wrote = take(std::move(write));
  auto got = take(std::move(read));
  auto accepted = take(std::move(accept));
  ASSERT_FALSE(wrote);
  ASSERT_FALSE(got);
  ASSERT_FALSE(accepted);
  // All three errors must name the peer's close and none may be mistaken for a stream reset.
  for (const Error* e : {&wrote.error(), &got.error(), &accepted.error()}) {
    EXPECT_NE(e->kind(), ErrorKind::ConnectionReset) << e->display();
    EXPECT_NE(e->display().find("closed by the peer"), std::string::npos) << e->display();
  }
  EXPECT_TRUE(conn.close_reason());
  close(client);
}

// Dropping the last reference to an endpoint must close its connections as a peer close.
TEST_F(Quic, DroppingAnEndpointEndsItsConnections) {
  auto server = bind();
  auto client = bind();
  auto holding = std::make_shared<std::promise<void>>();
  asio::co_spawn(io_, hold_one_stream(server, holding), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  auto read = spawn([conn]() mutable -> asio::awaitable<Result<std::size_t>> {
    auto opened = co_await conn.open_bi();
    if (!opened) co_return std::move(opened).failure();
    auto written = co_await write_all(opened->send, bytes_of("x"));
    if (!written) co_return std::move(written).failure();
    std::vector<std::uint8_t> buffer(16);
    co_return co_await opened->recv.read_some(buffer);
  });
  ASSERT_EQ(holding->get_future().wait_for(20s), std::future_status::ready);
  // The held stream's coroutine does not own the endpoint, so this releases the test's reference
  // to it.
  server.reset();
  auto got = take(std::move(read));
  // If the read succeeded, the message prints the byte count it got.
  ASSERT_FALSE(got) << *got;
  EXPECT_NE(got.error().display().find("closed by the peer"), std::string::npos)
      << got.error().display();
  close(client);
}

// Closing an endpoint must end its connections, pending reads and a pending accept, and leave it
// refusing further use.
TEST_F(Quic, CloseEndsWithConnectionsOpenAndStreamsPending) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  // Reads that wait: the echo has nothing to send back yet.
  std::vector<std::future<std::optional<Result<std::size_t>>>> reads;
  std::vector<Connection> conns;
  // Three connections, each with a read pending on a stream to which nothing was written.
  for (int i = 0; i < 3; ++i) {
    Connection conn = dial(*this, *client, loopback(*server));
    conns.push_back(conn);
    auto opened = run([&]() { return conn.open_bi(); });
    ASSERT_TRUE(opened);
    auto stream = std::make_shared<BiStream>(std::move(*opened));
    reads.push_back(spawn([stream]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::uint8_t> buffer(16);
      co_return co_await stream->recv.read_some(buffer);
    }));
  }
  // A pending accept on the client endpoint, which no one dials.
  auto pending_accept = spawn([client]() { return client->accept(); });

  close(client);  // bounded by the runtime's wait; the endpoint's own deadline is 3 s
  for (auto& read : reads) {
    auto got = take(std::move(read));
    ASSERT_FALSE(got);
    // An exact match: the endpoint's own close, not a peer close, must be the reason.
    EXPECT_EQ(got.error().display(), "endpoint closed");
  }
  // The pending accept ends with nothing once the endpoint is closed.
  EXPECT_FALSE(take(std::move(pending_accept)));
  // Afterwards: accept gives nothing, connect fails, a second close returns at once.
  EXPECT_FALSE(run([client]() { return client->accept(); }));
  auto again = run([&]() { return client->connect(loopback(*server), kAlpn); });
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("endpoint closed"), std::string::npos);
  // The second close on an already closed endpoint.
  close(client);
  run([client]() { return client->network_change(); });  // ignored
  close(server);
}

TEST_F(Quic, ConnectionLimitRefusesFurtherAttempts) {
  Limits one;
  // The server admits one connection at a time.
  one.max_connections = 1;
  auto server = bind(one);
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection first = dial(*this, *client, loopback(*server));
  auto second = run([&]() { return client->connect(loopback(*server), kAlpn); });
  ASSERT_FALSE(second);
  // The text names the server id and the refusal, and nothing else.
  EXPECT_EQ(second.error().display(),
            "cannot connect to " + to_string(server->id()) + ": the peer refused the connection");
  // The first one still works.
  auto echoed = run([&]() { return round_trip(first, pattern(100, 2)); });
  EXPECT_TRUE(echoed);
  close(client);
  close(server);
}

// With a limit of two concurrent bidirectional streams, a third open waits until one stream ends
// in both directions.
TEST_F(Quic, StreamLimitMakesOpenWaitForCredit) {
  Limits two;
  two.max_concurrent_bidi_streams = 2;
  auto server = bind(two);
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  // One byte is written so the server learns of the stream and its echo takes part;
  // `open_and_poke` throws because it returns a value.
  auto open_and_poke = [&]() {
    auto opened = run([&]() -> asio::awaitable<Result<BiStream>> {
      auto stream = co_await conn.open_bi();
      if (!stream) co_return stream;
      auto written = co_await write_all(stream->send, bytes_of("x"));
      if (!written) co_return std::move(written).failure();
      co_return stream;
    });
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::make_shared<BiStream>(std::move(*opened));
  };
  auto first = open_and_poke();
  auto second = open_and_poke();
  // Spawned, not run, because this open is expected to wait.
  auto third = spawn([conn]() mutable { return conn.open_bi(); });
  // A round trip on the second stream: the third open has had its turn by now.
  auto echoed = run([second]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> buffer(1);
    co_return co_await second->recv.read_some(buffer);
  });
  ASSERT_TRUE(echoed);
  // Still pending after the second stream's round trip.
  EXPECT_NE(third.wait_for(0s), std::future_status::ready);
  // Ending the first stream in both directions gives the credit back.
  auto ended = run([first]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    // FIN from the client lets the echo finish its side; reading to that end closes the stream
    // both ways.
    auto finished = co_await first->send.finish();
    if (!finished) co_return std::move(finished).failure();
    co_return co_await read_to_end(first->recv);
  });
  ASSERT_TRUE(ended) << ended.error().display();
  auto opened = take(std::move(third));
  EXPECT_TRUE(opened);
  close(client);
  close(server);
}

// Two endpoints whose relay hooks are joined by an in-process shuttle, which can be cut.
struct Shuttle {
  // Atomic so the test can cut the shuttle while the relay hooks read it.
  std::atomic<bool> open{true};
};

// Throws on a bad URL, since the callers need a value and cannot assert.
RelayUrl relay_url(std::string_view text) {
  auto url = RelayUrl::parse(text);
  if (!url) throw std::runtime_error(url.error().display());
  return *url;
}

// Wires one direction only, from `from` to `to`; a pair needs two calls.
void join_relay(const std::shared_ptr<Endpoint>& from, const std::shared_ptr<Endpoint>& to,
                const RelayUrl& url, std::shared_ptr<Shuttle> shuttle) {
  // Held weakly, so the hook does not keep the receiving endpoint alive; once it is gone datagrams
  // are dropped.
  std::weak_ptr<Endpoint> weak = to;
  // The sender's id is captured so the receiver can find the relay path that belongs to this
  // sender.
  EndpointId sender = from->id();
  from->set_relay_sender(
      [weak, sender, url, shuttle](const RelayPath& path, std::span<const std::uint8_t> datagram) {
        auto peer = weak.lock();
        // Drops the datagram when the receiver is gone, the shuttle is cut, or the path names
        // another relay URL or another peer.
        if (!peer || !shuttle->open || path.relay_url != url.text() || path.peer != peer->id())
          return;
        // Looks up the receiver's path index for this relay and sender, then hands the datagram in
        // as if it had come through the relay.
        peer->deliver_relayed(peer->relay_path_index(url, sender), datagram);
      });
}

// A connection built only on the relay hook must report a relay path on both sides.
TEST_F(Quic, ConnectionOverTheRelayHookReportsTheRelayPath) {
  const RelayUrl url = relay_url("https://relay.example.test/");
  auto server = bind();
  auto client = bind();
  auto shuttle = std::make_shared<Shuttle>();
  join_relay(client, server, url, shuttle);
  join_relay(server, client, url, shuttle);
  std::promise<std::optional<PathInfo>> server_path;
  asio::co_spawn(
      io_,
      [server, &server_path]() -> asio::awaitable<void> {
        auto conn = co_await accept_one(server);
        if (!conn) {
          server_path.set_value(std::nullopt);
          co_return;
        }
        // Recorded right after the handshake, before the echo.
        server_path.set_value(conn->selected_path());
        auto stream = co_await conn->accept_bi();
        if (stream) {
          auto echo = echo_stream(std::move(*stream));
          co_await std::move(echo);
        }
        // Holds the connection until it ends, as the client opens no second stream.
        auto more = co_await conn->accept_bi();
        (void)more;
      },
      asio::detached);

  // No direct addresses, only the relay URL, so the relay hook is the only way to reach the
  // server.
  Connection conn = dial(*this, *client, EndpointAddr{server->id(), {}, url});
  auto echoed = run([&]() { return round_trip(conn, pattern(256 * 1024, 9)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_TRUE(*echoed == pattern(256 * 1024, 9));
  auto server_side = server_path.get_future();
  ASSERT_EQ(server_side.wait_for(20s), std::future_status::ready);
  for (auto path : {conn.selected_path(), server_side.get()}) {
    ASSERT_TRUE(path);
    EXPECT_EQ(path->kind, PathInfo::Kind::Relay);
    EXPECT_EQ(path->relay_url, "https://relay.example.test/");
  }
  // With the relay cut, close still ends: nobody answers the goodbye.
  shuttle->open = false;
  // Packets through the hook are now dropped, so the close cannot wait for an answer.
  close(client);
  close(server);
}

// `network_change` on both sides must not rebind the client or break a live connection.
TEST_F(Quic, NetworkChangeKeepsALiveConnectionWorking) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection conn = dial(*this, *client, loopback(*server));
  auto before = client->bound_addresses();
  run([client]() { return client->network_change(); });
  run([server]() { return server->network_change(); });
  EXPECT_EQ(client->bound_addresses(), before);
  auto echoed = run([&]() { return round_trip(conn, pattern(4096, 5)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_TRUE(*echoed == pattern(4096, 5));
  close(client);
  close(server);
}

// An attempt refused explicitly and one dropped without an answer must both read as a refusal at
// the client.
TEST_F(Quic, RefusedAndDroppedAttemptsAreTurnedAway) {
  auto server = bind();
  auto client = bind();
  asio::co_spawn(
      io_,
      [server]() -> asio::awaitable<void> {
        auto first = co_await server->accept();
        if (first) first->refuse();
        // This attempt is destroyed unanswered when the coroutine ends.
        auto second = co_await server->accept();
        // Dropped without an answer.
      },
      asio::detached);
  for (int i = 0; i < 2; ++i) {
    auto refused = run([&]() { return client->connect(loopback(*server), kAlpn); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("the peer refused the connection"), std::string::npos)
        << refused.error().display();
  }
  close(client);
  close(server);
}

TEST_F(Quic, AHandshakeWithNobodyTimesOut) {
  Limits quick;
  // Short, so the test ends soon after the handshake gets no answer.
  quick.handshake_timeout = 300ms;
  auto client = bind(quick);
  // A socket that takes the packets and never answers.
  asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  EndpointAddr target{
      SigningKeyPair::generate().public_key(), {silent.local_endpoint()}, std::nullopt};
  auto dialed = run([&]() { return client->connect(target, kAlpn); });
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind(), ErrorKind::TimedOut);
  EXPECT_NE(dialed.error().display().find("the handshake timed out"), std::string::npos)
      << dialed.error().display();
  close(client);
}

// Over the relay hook, cutting the shuttle silences both directions at once; with a 300 ms idle
// timeout and 100 ms keep-alives, the read below must end in a timeout.
TEST_F(Quic, APeerThatVanishesTimesOut) {
  Limits quick;
  quick.idle_timeout = 300ms;
  quick.keep_alive_interval = 100ms;
  const RelayUrl url = relay_url("https://relay.example.test/");
  auto server = bind(quick);
  auto client = bind(quick);
  auto shuttle = std::make_shared<Shuttle>();
  join_relay(client, server, url, shuttle);
  join_relay(server, client, url, shuttle);
  asio::co_spawn(io_, serve_echo(server), asio::detached);
  Connection conn = dial(*this, *client, EndpointAddr{server->id(), {}, url});
  auto echoed = run([&]() { return round_trip(conn, pattern(100, 4)); });
  ASSERT_TRUE(echoed) << echoed.error().display();
  auto opened = run([&]() { return conn.open_bi(); });
  ASSERT_TRUE(opened);
  auto stream = std::make_shared<BiStream>(std::move(*opened));
  // Cut after the stream is open, so only the idle timeout can end the read.
  shuttle->open = false;
  auto read = run([stream]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> buffer(16);
    co_return co_await stream->recv.read_some(buffer);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::TimedOut) << read.error().display();
  close(client);
  close(server);
}

// Dropping an endpoint must release its port, so a new endpoint can bind it.
TEST_F(Quic, ADroppedEndpointLeavesNothingBound) {
  auto endpoint = bind();
  auto port = endpoint->bound_addresses().front().port();
  // The core is kept past the endpoint so the test can reach its strand.
  auto core = endpoint->core();
  endpoint.reset();
  // The shutdown queued on the endpoint's strand has run once this hop gets its turn there.
  run([core]() {
    return detail::on_strand<bool>(core->strand(),
                                   []() -> asio::awaitable<bool> { co_return true; });
  });
  // Binds a new endpoint to the released port explicitly, not to port 0.
  auto again = run([&]() {
    return Endpoint::bind(executor(), EndpointOptions{.identity = SigningKeyPair::generate(),
                                                      .alpns = {kAlpn},
                                                      .relays = {},
                                                      .resolver = nullptr,
                                                      .bind = {asio::ip::address_v6::any(), port},
                                                      .limits = {}});
  });
  ASSERT_TRUE(again) << again.error().display();
  close(*again);
}

// Bind failures must name the address, and an empty protocol name must be rejected as invalid
// input.
TEST_F(Quic, BindErrorsSayWhatFailed) {
  auto first = bind();
  auto port = first->bound_addresses().front().port();
  // The port is still held by `first`, so this bind must fail.
  auto taken = run([&]() {
    return Endpoint::bind(executor(), EndpointOptions{.identity = SigningKeyPair::generate(),
                                                      .alpns = {kAlpn},
                                                      .relays = {},
                                                      .resolver = nullptr,
                                                      .bind = {asio::ip::address_v6::any(), port},
                                                      .limits = {}});
  });
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().display().find("cannot bind the endpoint's socket to [::]:" +
                                         std::to_string(port)),
            std::string::npos)
      << taken.error().display();
  // An empty protocol name; no socket is bound for it.
  auto bad_alpn = run([&]() {
    return Endpoint::bind(executor(), EndpointOptions{.identity = SigningKeyPair::generate(),
                                                      .alpns = {""},
                                                      .relays = {},
                                                      .resolver = nullptr,
                                                      .bind = {asio::ip::address_v6::any(), 0},
                                                      .limits = {}});
  });
  ASSERT_FALSE(bad_alpn);
  EXPECT_EQ(bad_alpn.error().kind(), ErrorKind::InvalidInput);
  close(first);
}

}  // namespace
}  // namespace wendrel::p2p::testing
