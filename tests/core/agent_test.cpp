// The tunnel endpoint's pieces that need no network: the target policy, the starter's checks,
// the handle's readers and the client's frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/endpoint_start.hpp"
#include "support/hex.hpp"

namespace wendrel {
namespace {

// asio's make_address throws on text that is not an address, so a mistyped table row stops the
// test instead of passing silently.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// Keeps the given order, which the policy rows depend on: "loopback then LAN" and "LAN then
// loopback" must both be refused.
std::vector<asio::ip::address> ips(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts)
    out.push_back(ip(text));
  return out;
}

// Turns a parse failure into an exception carrying the parser's own text. Otherwise a bad row
// would read as an empty list and change what the policy sees.
std::vector<AllowEntry> allow(std::vector<std::string> entries) {
  auto parsed = parse_allow_list(entries);
  if (!parsed) throw std::runtime_error(parsed.error().display());
  return *parsed;
}

// Runs `task` to its end on a private io_context.
template <class T>
T run_sync(asio::awaitable<T> task) {
  // Each call gets a fresh io_context, so run() returns once the one spawned coroutine has
  // finished and no work is left.
  asio::io_context io;
  // The result is held in an optional because T need not be default-constructible; it is filled
  // only when the awaited task completes.
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The task is moved into the coroutine frame so it lives there while awaited. The lambda
        // captures by reference, which works because task and out outlive io.run().
        auto op = std::move(task);
        out.emplace(co_await std::move(op));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

// In self mode every resolved address must be loopback and the list is not consulted. In gateway
// mode every address must be admitted by some entry. One failing address refuses the whole target,
// whatever its position.
TEST(TargetPolicy, EveryResolvedAddressIsJudged) {
  const std::string self = "this agent reaches only its own machine";
  const std::string listed = "target is not on the allow-list";
  struct Case {
    const char* name;
    bool gateway;
    std::vector<std::string> entries;
    std::vector<asio::ip::address> addresses;
    std::uint16_t port;
    const char* proto;
    std::string refusal;  // empty: admitted
  };
  const std::vector<std::string> ssh = {"10.0.0.0/8:22/tcp"};
  const std::vector<std::string> wide = {"10.0.0.0/8:1-65535/*"};
  const Case cases[] = {
      {"self: both loopbacks", false, {}, ips({"::1", "127.0.0.1"}), 22, "tcp", ""},
      {"self: all of 127/8", false, {}, ips({"127.255.0.9"}), 22, "udp", ""},
      {"self: loopback then LAN", false, {}, ips({"127.0.0.1", "192.168.1.5"}), 22, "tcp", self},
      {"self: LAN then loopback", false, {}, ips({"192.168.1.5", "127.0.0.1"}), 22, "tcp", self},
      {"self: mapped loopback", false, {}, ips({"::ffff:127.0.0.1"}), 22, "tcp", self},
      {"self: the list is not used", false, ssh, ips({"10.1.2.3"}), 22, "tcp", self},
      {"gateway: listed", true, ssh, ips({"10.1.2.3"}), 22, "tcp", ""},
      {"gateway: other port", true, ssh, ips({"10.1.2.3"}), 23, "tcp", listed},
      {"gateway: other protocol", true, ssh, ips({"10.1.2.3"}), 22, "udp", listed},
      {"gateway: protocol case counts", true, ssh, ips({"10.1.2.3"}), 22, "TCP", listed},
      {"gateway: other network", true, ssh, ips({"192.168.1.5"}), 22, "tcp", listed},
      {"gateway: any port and protocol", true, wide, ips({"10.9.9.9"}), 1, "sctp", ""},
      {"gateway: several entries",
       true,
       {"192.168.0.0/16:80/tcp", "10.0.0.0/8:22/tcp"},
       ips({"10.1.2.3", "192.168.1.5"}),
       22,
       "tcp",
       listed},
      {"gateway: admitted then not", true, ssh, ips({"10.1.2.3", "192.168.1.5"}), 22, "tcp",
       listed},
      {"gateway: all admitted", true, wide, ips({"10.1.2.3", "10.3.2.1"}), 22, "tcp", ""},
      {"gateway: empty list", true, {}, ips({"10.1.2.3"}), 22, "tcp", listed},
      {"gateway: loopback", true, wide, ips({"127.0.0.1"}), 22, "tcp", listed},
      {"gateway: IPv6 loopback", true, wide, ips({"::1"}), 22, "tcp", listed},
      {"gateway: link-local", true, wide, ips({"169.254.1.1"}), 22, "tcp", listed},
      {"gateway: metadata", true, wide, ips({"169.254.169.254"}), 80, "tcp", listed},
      {"gateway: multicast", true, wide, ips({"224.0.0.1"}), 22, "tcp", listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each row, so neither the mode nor the list carries over from one row to
    // the next.
    EndpointContext context;
    context.gateway = c.gateway;
    // The list is parsed even for self rows; "the list is not used" shows that a matching entry
    // does not help there.
    context.allow = allow(c.entries);
    Result<void> judged = check_target_policy(context, c.addresses, c.port, c.proto);
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged) << judged.error().display();
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a result that succeeded.
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().display(), c.refusal);
    }
  }
}

TEST(TargetPolicy, ForbiddenAddressesStayRefusedWhateverTheList) {
  EndpointContext context;
  context.gateway = true;
  context.allow = {AllowEntry{*IpNetwork::make(ip("0.0.0.0"), 0), 1, 65535, "*"},
                   AllowEntry{*IpNetwork::make(ip("::"), 0), 1, 65535, "*"}};
  for (const char* text : {"127.0.0.1", "169.254.1.1", "169.254.169.254", "224.0.0.1", "0.0.0.0",
                           "255.255.255.255", "::", "::1", "fe80::1", "ff02::1"}) {
    SCOPED_TRACE(text);
    const std::vector<asio::ip::address> one{ip(text)};
    EXPECT_FALSE(check_target_policy(context, one, 22, "tcp"));
  }
  const std::vector<asio::ip::address> lan{ip("192.168.1.5")};
  EXPECT_TRUE(check_target_policy(context, lan, 22, "tcp"));
}

TEST(TargetHost, OnlyStandardLiteralsSkipTheLookup) {
  EXPECT_EQ(literal_address("127.0.0.1"), ip("127.0.0.1"));
  EXPECT_EQ(literal_address("::1"), ip("::1"));
  EXPECT_EQ(literal_address("::ffff:127.0.0.1"), ip("::ffff:127.0.0.1"));
  for (const char* name : {"localhost", "[::1]", "fe80::1%lo", "1.2.3", "01.2.3.4", "1.2.3.4.5",
                           "256.1.1.1", "1.2.3.", "", "db.internal"}) {
    EXPECT_EQ(literal_address(name), std::nullopt) << name;
  }
  // socket_address_text wraps IPv6 in brackets before the port, so the port's colon cannot be read
  // as part of the address.
  EXPECT_EQ(socket_address_text(ip("10.1.2.3"), 22), "10.1.2.3:22");
  EXPECT_EQ(socket_address_text(ip("::1"), 5432), "[::1]:5432");
}

TEST(LocalAddresses, SortedIpv4FirstEachOnceWithoutScope) {
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(2);
  std::vector<asio::ip::address> input =
      ips({"fe80::1", "10.0.0.2", "::1", "192.168.1.5", "10.0.0.2", "10.0.0.1", "2001:db8::1"});
  input.push_back(scoped);
  EXPECT_EQ(sorted_addresses(input),
            ips({"10.0.0.1", "10.0.0.2", "192.168.1.5", "::1", "2001:db8::1", "fe80::1"}));
  EXPECT_TRUE(sorted_addresses({}).empty());
}

// The error text is carried over only for Disconnected. The last field is true only for Connected.
// Each URL comes back in its serialized form, with the trailing "/".
TEST(RelayStatusFrom, ErrorOnlyForAConnectionThatIsDown) {
  const p2p::RelayUrl url = *p2p::RelayUrl::parse("https://relay.example.com");
  using Kind = p2p::RelayState::Kind;
  auto state = [](Kind kind, std::optional<std::string> error) {
    p2p::RelayState out;
    out.kind = kind;
    out.last_error = std::move(error);
    return out;
  };
  const std::vector<p2p::RelayConnectionStatus> relays{
      {url, state(Kind::Connected, std::nullopt)},
      {url, state(Kind::Disconnected, "connection refused")},
      {url, state(Kind::Disconnected, std::nullopt)},
      // A new attempt after a failure keeps the failure; it is not reported while connecting.
      {url, state(Kind::Connecting, "connection refused")},
  };
  const std::string text = "https://relay.example.com/";
  EXPECT_EQ(relay_status_from(relays), (std::vector<RelayStatus>{
                                           {text, std::nullopt, true},
                                           {text, "connection refused", false},
                                           {text, std::nullopt, false},
                                           {text, std::nullopt, false},
                                       }));
}

// Direct copies address, port and round-trip time from the endpoint. Relay copies the relay URL. A
// default-constructed PathInfo maps to Other.
TEST(SelectedPathOf, TheTransportsPathMapsOneToOne) {
  p2p::PathInfo direct;
  direct.kind = p2p::PathInfo::Kind::Direct;
  direct.remote = asio::ip::udp::endpoint(ip("192.168.1.5"), 4433);
  direct.rtt = std::chrono::milliseconds(12);
  const SelectedPath d = to_selected_path(direct);
  EXPECT_EQ(d.kind, SelectedPath::Kind::Direct);
  EXPECT_EQ(d.address, ip("192.168.1.5"));
  EXPECT_EQ(d.port, 4433);
  EXPECT_EQ(d.rtt, std::chrono::milliseconds(12));

  p2p::PathInfo relay;
  relay.kind = p2p::PathInfo::Kind::Relay;
  relay.relay_url = "https://relay.example.com/";
  const SelectedPath r = to_selected_path(relay);
  EXPECT_EQ(r.kind, SelectedPath::Kind::Relay);
  EXPECT_EQ(r.relay_url, "https://relay.example.com/");

  EXPECT_EQ(to_selected_path(p2p::PathInfo{}).kind, SelectedPath::Kind::Other);
}

TEST(AgentOutcomeText, DebugTexts) {
  EXPECT_EQ(debug_text(AgentOutcome::Stopped), "Stopped");
  EXPECT_EQ(debug_text(AgentOutcome::Revoked), "Revoked");
}

// ---------------------------------------------------------------------------------------------
// The starter's checks

const SigningKeyPair& binding_key() {
  // Generated once per test process and shared, so tests can compare the built config's key with
  // it.
  static const SigningKeyPair key = SigningKeyPair::generate();
  return key;
}

// A seed filled with a single byte gives a fixed key, so fill 1 and fill 2 always yield the same
// two distinct keys.
std::string key_hex(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return to_hex(SigningKeyPair(seed).public_key());
}

// Of the five entries only k2 and k4 decode. k1 lacks a digit, k3 has one too many, and k5 starts
// with non-hex "zz". Upper-case hex is accepted. The kept keys follow the entries' order, b before
// a.
TEST(Starter, KeepsTheKeysThatDecodeInOrder) {
  const std::string a = key_hex(1);
  const std::string b = key_hex(2);
  std::string upper = b;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const EndpointConfig config{.mode = "self",
                              .allow = {},
                              .signing_keys = {{"k1", a.substr(1)},
                                               {"k2", upper},
                                               {"k3", a + "0"},
                                               {"k4", a},
                                               {"k5", "zz" + a.substr(2)}},
                              .relay_urls = {"https://relay.example.com"}};
  // A default TunnelRegistry is passed in, and the built config holds a registry afterwards.
  auto made = agent_config(binding_key(), config, TunnelRegistry());
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->portal_keys, (std::vector<PublicKey>{*decode_hex(b), *decode_hex(a)}));
  EXPECT_EQ(made->secret_key.public_key(), binding_key().public_key());
  EXPECT_EQ(made->relay_urls, config.relay_urls);
  EXPECT_TRUE(made->registry.has_value());
}

// Only the exact text "gateway" turns gateway mode on; case and surrounding spaces count. Any
// other mode, the empty one included, still builds a config.
TEST(Starter, ModeGatewayOnlyByExactText) {
  for (const auto& [mode, gateway] : std::vector<std::pair<std::string, bool>>{{"gateway", true},
                                                                               {"Gateway", false},
                                                                               {" gateway", false},
                                                                               {"gateway ", false},
                                                                               {"self", false},
                                                                               {"", false}}) {
    const EndpointConfig config{
        .mode = mode, .allow = {}, .signing_keys = {{"k", key_hex(1)}}, .relay_urls = {}};
    auto made = agent_config(binding_key(), config, TunnelRegistry());
    ASSERT_TRUE(made) << mode;
    EXPECT_EQ(made->gateway, gateway) << "mode \"" << mode << "\"";
  }
}

// Each row expects the error chain as the supervisor logs it: one message for a missing key or a
// bad entry. An allow-list entry is read even in self mode, so "nonsense" stops the start there
// too.
TEST(Starter, ErrorsAsTheSupervisorLogsThem) {
  struct Case {
    const char* name;
    EndpointConfig config;
    std::vector<std::string> chain;
  };
  const std::string good = key_hex(1);
  const Case cases[] = {
      {"no keys", {"self", {}, {}, {}}, {"no usable portal signing key"}},
      {"only a 63-digit key",
       {"self", {}, {{"k", good.substr(1)}}, {}},
       {"no usable portal signing key"}},
      {"bad entry in mode self",
       {"self", {"10.0.0.0/8:22/tcp", "nonsense"}, {{"k", good}}, {}},
       {"bad allow-list entry: nonsense"}},
      {"forbidden entry", {"gateway", {"127.0.0.0/8:22/tcp"}, {{"k", good}}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = agent_config(binding_key(), c.config, TunnelRegistry());
    ASSERT_FALSE(made);
    // The forbidden row's reason text belongs to the allow-list reader, so only its prefix and a
    // chain of one are checked.
    if (std::string(c.name) == "forbidden entry") {
      // The reason is the allow-list's own; only its form is fixed here.
      ASSERT_EQ(made.error().chain().size(), 1u);
      EXPECT_EQ(made.error().message().rfind("forbidden allow-list entry: 127.0.0.0/8:22/tcp: ", 0),
                0u);
    } else {
      EXPECT_EQ(made.error().chain(), c.chain);
    }
  }
}

// The first URL reads, and the second has no scheme. The start fails with a two-link chain, the
// message first and the URL parser's reason second, so the error comes before the endpoint is
// bound.
TEST(Starter, ABadRelayUrlStopsTheStartBeforeTheBind) {
  const EndpointConfig config{.mode = "self",
                              .allow = {},
                              .signing_keys = {{"k", key_hex(1)}},
                              .relay_urls = {"https://relay.example.com", "relay.example.com"}};
  auto started = run_sync(start_binding_endpoint(binding_key(), config, TunnelRegistry()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "bad relay url relay.example.com");
  ASSERT_EQ(started.error().chain().size(), 2u);
  EXPECT_EQ(started.error().chain()[1], "relative URL without a base");
}

// Scheme and host are lower-cased, the default port 443 is dropped and a trailing "/" is added. A
// parse error is shown after the URL text, separated by ": ".
TEST(ParseRelayUrl, SerializedFormAndError) {
  auto url = parse_relay_url("HTTPS://Relay.Example.com:443");
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(url->text(), "https://relay.example.com/");
  auto bad = parse_relay_url("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "bad relay url http://[::1: invalid IPv6 address");
}

// ---------------------------------------------------------------------------------------------
// The client's frames

TEST(ClientFrames, OpenFrameAndReplies) {
  // The frame is a 4-byte header and then the JSON body. The body here is 24 bytes, and byte 3
  // holds that length; the other header bytes are not checked.
  const auto frame = encode_open_frame("v4.public.abc");
  ASSERT_TRUE(frame);
  const std::string body = R"({"pass":"v4.public.abc"})";
  ASSERT_EQ(frame->size(), 4 + body.size());
  EXPECT_EQ((*frame)[3], body.size());
  EXPECT_EQ(std::string(frame->begin() + 4, frame->end()), body);
  // A pass of kMaxFrameBody characters makes a body longer than the limit once it is wrapped in
  // {"pass":"..."}, so encoding refuses it.
  EXPECT_FALSE(encode_open_frame(std::string(kMaxFrameBody, 'x')));

  // A reply is accepted as an object with a boolean "ok" and an optional string or null "error",
  // unknown keys ignored, or as a two-element array. A missing or non-boolean "ok", a repeated
  // key, or text that is not JSON is refused.
  struct Case {
    const char* body;
    std::optional<OpenReply> reply;
  };
  const Case cases[] = {
      {R"({"ok":true})", OpenReply{true, std::nullopt}},
      {R"({"ok":false,"error":"pass has expired"})", OpenReply{false, "pass has expired"}},
      {R"({"error":null,"ok":false,"later":1})", OpenReply{false, std::nullopt}},
      {R"([false,"target unreachable: x"])", OpenReply{false, "target unreachable: x"}},
      {R"({"error":"x"})", std::nullopt},
      {R"({"ok":"yes"})", std::nullopt},
      {R"({"ok":true,"ok":false})", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = parse_reply(c.body);
    // The parser's error is printed only on failure, so an unexpected refusal shows its reason.
    ASSERT_EQ(reply.ok(), c.reply.has_value()) << (reply ? "" : reply.error().display());
    if (reply) {
      EXPECT_EQ(reply->ok, c.reply->ok);
      EXPECT_EQ(reply->error, c.reply->error);
    } else {
      EXPECT_EQ(reply.error().kind(), ErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace wendrel
