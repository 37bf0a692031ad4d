/*
 * Tests the tunnel registry. Registering a tunnel returns a guard whose release, or destruction,
 * ends it. session_list renders the records as JSON array text and returns the keys of the ended
 * records it included, which forget_reported and reject_reported then act on. A settable path
 * source stands in for a connection's selected path, and the fixture's `now` is the registry's
 * clock, so since/ended values and path fields can be checked exactly. Cases cover text format,
 * entry caps and the byte limit, eviction and rejection of ended records, relay and remote
 * rendering, guard moves, shared registry copies and concurrent use.
 */
#include "core/tunnels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;

// A connection whose selected path the test sets.
class FakePath final : public PathSource {
 public:
  // Locked because the concurrency test flips the path on its own thread while the registry reads
  // it.
  void set(std::optional<SelectedPath> path) {
    std::lock_guard<std::mutex> hold(lock_);
    path_ = std::move(path);
  }
  // Returns a copy taken under the lock, so a reader never sees a half-written path.
  std::optional<SelectedPath> selected_path() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return path_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<SelectedPath> path_;
};

// A nullopt `rtt` stands for a path with no round trip measured yet, which renders rtt_ms as null.
SelectedPath direct_path(const std::string& address, std::uint16_t port,
                         std::optional<std::chrono::nanoseconds> rtt) {
  SelectedPath path;
  path.kind = SelectedPath::Kind::Direct;
  path.address = asio::ip::make_address(address);
  path.port = port;
  path.rtt = rtt;
  return path;
}

// The URL is kept as given, trailing slash included; matching it against the configured relays is
// left to the registry.
SelectedPath relay_path(std::string url, std::chrono::nanoseconds rtt) {
  SelectedPath path;
  path.kind = SelectedPath::Kind::Relay;
  path.relay_url = std::move(url);
  path.rtt = rtt;
  return path;
}

// Kind::Other renders as path "unknown" with no relay or remote, but its rtt is still reported.
SelectedPath other_path(std::chrono::nanoseconds rtt) {
  SelectedPath path;
  path.kind = SelectedPath::Kind::Other;
  path.rtt = rtt;
  return path;
}

// Every tunnel here is registered under this node id, and it appears verbatim in the rendered
// text.
const std::string kNode(64, 'b');

class TunnelRegistryTest : public ::testing::Test {
 protected:
  TunnelGuard open(std::string sub, ConnectionHandle connection = nullptr,
                   std::optional<std::string> who = std::nullopt) {
    return registry.register_tunnel(kNode, std::move(sub), std::move(who), "10.0.0.1", 22, "tcp",
                                    std::move(connection));
  }

  // The session list, read back as JSON.
  Json sessions(const std::vector<std::string>& relay_urls = {}) {
    // A parse failure is recorded, and an empty array is returned so the calling test can go on.
    const SessionList list = registry.session_list(relay_urls);
    Result<Json> parsed = parse_json(list.text);
    EXPECT_TRUE(parsed.ok()) << list.text;
    return parsed.ok() ? *parsed : Json::array();
  }

  // Subs in list order; the tests use this to check both which entries are kept and how they are
  // ordered.
  static std::vector<std::string> subs_of(const Json& array) {
    std::vector<std::string> subs;
    for (const Json& entry : array)
      subs.push_back(entry.at("sub").get<std::string>());
    return subs;
  }

  // Atomic, because the registry's clock lambda reads it and the tests change it between calls.
  std::atomic<std::uint64_t> now{1000};
  // Declared after `now`, so the clock it captures is initialized before any registration reads
  // it.
  TunnelRegistry registry{[this] { return now.load(); }};
};

// Half-open range: numbered("e", 6, 10) gives e6, e7, e8, e9.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i)
    names.push_back(prefix + std::to_string(i));
  return names;
}

// On an empty registry, forgetting or rejecting keys it never issued changes nothing and rejects
// nothing.
TEST_F(TunnelRegistryTest, EmptyRegistryReportsNothing) {
  const SessionList list = registry.session_list({});
  EXPECT_EQ(list.text, "[]");
  EXPECT_TRUE(list.reported_keys.empty());
  EXPECT_TRUE(registry.open_tunnels().empty());
  const std::vector<std::uint64_t> keys{0, 1, 2};
  registry.forget_reported(keys);
  EXPECT_EQ(registry.reject_reported(keys), 0u);
}

TEST_F(TunnelRegistryTest, SessionTextOfOneTunnelOpenThenEnded) {
  auto path = std::make_shared<FakePath>();
  // 12.9 ms must render as rtt_ms 12, so the value is truncated, not rounded.
  path->set(direct_path("192.0.2.7", 41641, 12ms + 900us));
  now = 1700000000;
  TunnelGuard guard = registry.register_tunnel(kNode, "user@example.com", "Alice", "db.internal",
                                               5432, "tcp", path);
  guard.add_tx(100);
  guard.add_rx(42);

  const std::vector<std::string> relays{"https://relay.example.com"};
  SessionList list = registry.session_list(relays);
  Result<Json> parsed = parse_json(list.text);
  ASSERT_TRUE(parsed.ok());
  // The id cannot be predicted, so it is read back and checked as 16 lowercase hex characters
  // before the whole text is compared.
  const std::string id = parsed->at(0).at("id").get<std::string>();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(list.text, "[{\"id\":\"" + id + "\",\"node\":\"" + kNode +
                           "\",\"sub\":\"user@example.com\",\"tgt\":\"db.internal:5432/tcp\","
                           "\"since\":1700000000,\"ended\":null,\"path\":\"direct\","
                           "\"relay\":null,\"remote\":\"192.0.2.7:41641\",\"rtt_ms\":12,"
                           "\"tx\":100,\"rx\":42}]");
  // An open tunnel contributes an entry but no reported key.
  EXPECT_TRUE(list.reported_keys.empty());

  // The path is switched just before release, so the ended record must show this relay path, not
  // the direct one. Its 1999999999 ns truncates to 1999 ms.
  path->set(relay_path("https://relay.example.com/", 1999999999ns));
  now = 1700000060;
  // The key is taken before release and must come back as the only reported key.
  const std::uint64_t key = guard.key();
  guard.release();
  list = registry.session_list(relays);
  EXPECT_EQ(list.text, "[{\"id\":\"" + id + "\",\"node\":\"" + kNode +
                           "\",\"sub\":\"user@example.com\",\"tgt\":\"db.internal:5432/tcp\","
                           "\"since\":1700000000,\"ended\":1700000060,\"path\":\"relay\","
                           "\"relay\":\"https://relay.example.com\",\"remote\":null,"
                           "\"rtt_ms\":1999,\"tx\":100,\"rx\":42}]");
  EXPECT_EQ(list.reported_keys, std::vector<std::uint64_t>{key});
}

TEST_F(TunnelRegistryTest, IdsAreDistinct) {
  std::vector<TunnelGuard> guards;
  for (int i = 0; i < 20; ++i)
    guards.push_back(open("u"));
  std::set<std::string> ids;
  for (const Json& entry : sessions())
    ids.insert(entry.at("id").get<std::string>());
  // Twenty open tunnels with the same sub must still get twenty different ids.
  EXPECT_EQ(ids.size(), 20u);
}

// Sixty open tunnels leave room for four ended ones in a 64-entry list. The four latest ended
// (e6–e9) come first, then every open one, and only those four ended keys are reported.
TEST_F(TunnelRegistryTest, TenEndedAndSixtyOpenKeepTheFourLatestEnded) {
  std::vector<std::uint64_t> ended_keys;
  for (const std::string& sub : numbered("e", 0, 10)) {
    TunnelGuard guard = open(sub);
    ended_keys.push_back(guard.key());
  }
  std::vector<TunnelGuard> open_guards;
  for (const std::string& sub : numbered("o", 0, 60))
    open_guards.push_back(open(sub));

  const SessionList list = registry.session_list({});
  Result<Json> parsed = parse_json(list.text);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> expected = numbered("e", 6, 10);
  for (const std::string& sub : numbered("o", 0, 60))
    expected.push_back(sub);
  EXPECT_EQ(subs_of(*parsed), expected);
  EXPECT_EQ(list.reported_keys,
            std::vector<std::uint64_t>(ended_keys.begin() + 6, ended_keys.end()));
  // Ended at clock 1000, because each guard was destroyed as soon as its loop iteration ended.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(parsed->at(i).at("ended"), 1000);
  for (std::size_t i = 4; i < 64; ++i)
    EXPECT_TRUE(parsed->at(i).at("ended").is_null());
}

// With 70 open tunnels only the latest 64 (o6–o69) are listed, and no ended entry gets in.
// open_tunnels still returns all 70, so the cap applies to the text alone.
TEST_F(TunnelRegistryTest, MoreThanSixtyFourOpenShowsTheLatestRegisteredOnly) {
  for (const std::string& sub : numbered("e", 0, 2))
    open(sub);
  std::vector<TunnelGuard> open_guards;
  for (const std::string& sub : numbered("o", 0, 70))
    open_guards.push_back(open(sub));

  const SessionList list = registry.session_list({});
  Result<Json> parsed = parse_json(list.text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(subs_of(*parsed), numbered("o", 6, 70));
  EXPECT_TRUE(list.reported_keys.empty());
  EXPECT_EQ(registry.open_tunnels().size(), 70u);
}

// The text size limit. Every entry here renders to the same size plus its sub's length (ended
// and open ones alike, since the clock reads 1000, as long as "null"), so the sub lengths can
// be chosen to land the text on an exact size.
struct SizeCase {
  // Also the test name suffix, through PrintTo and the name generator below.
  const char* name;
  std::size_t ended;  // the first `ended` entries are ended tunnels, the rest open
  // Sub lengths of the entries in list order, given the size of an entry with an empty sub.
  std::function<std::vector<std::size_t>(std::size_t)> sub_lengths;
  std::size_t first;  // index of the first entry that is sent
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << c.name;
}

// Sub lengths for `count` entries whose array renders to exactly `total` bytes.
std::vector<std::size_t> lengths_for_total(std::size_t count, std::size_t total, std::size_t base) {
  // The text is 2 brackets, `count` entries of `base` plus their sub, and count-1 commas, so the
  // subs share what is left. For count 3 and total 32768 that is 32764 - 3*base, split evenly with
  // the remainder on the last sub. `total` must exceed 2 + count*base + count - 1.
  const std::size_t subs = total - 2 - count * base - (count - 1);
  std::vector<std::size_t> lengths(count, subs / count);
  lengths.back() += subs % count;
  return lengths;
}

class SessionTextSizeTest : public TunnelRegistryTest,
                            public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SessionTextSizeTest, LeavesOutEntriesFromTheFront) {
  const SizeCase& c = GetParam();
  std::size_t base = 0;
  {
    // A separate registry with a fixed clock of 1000 and an empty sub measures one entry's size
    // without touching the fixture's records.
    TunnelRegistry probe([] { return std::uint64_t{1000}; });
    TunnelGuard guard = probe.register_tunnel(kNode, "", std::nullopt, "10.0.0.1", 22, "tcp", {});
    // The size of the single entry, without the two brackets.
    base = probe.session_list({}).text.size() - 2;
  }
  const std::vector<std::size_t> lengths = c.sub_lengths(base);

  std::vector<std::uint64_t> keys;
  std::vector<TunnelGuard> open_guards;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Each sub repeats its own letter, so dropped and kept entries can be told apart by sub alone.
    TunnelGuard guard = open(std::string(lengths[i], static_cast<char>('a' + i)));
    keys.push_back(guard.key());
    // Guards before `ended` are destroyed at the end of their iteration, so those tunnels end
    // first and are listed ahead of the held open ones.
    if (i >= c.ended) open_guards.push_back(std::move(guard));
  }

  const SessionList list = registry.session_list({});
  std::size_t expected_size = 2;
  std::vector<std::uint64_t> expected_keys;
  std::vector<std::string> expected_subs;
  for (std::size_t i = c.first; i < lengths.size(); ++i) {
    // Every kept entry after the first is preceded by one comma.
    expected_size += base + lengths[i] + (i > c.first ? 1 : 0);
    expected_subs.emplace_back(lengths[i], static_cast<char>('a' + i));
    // Only the ended entries that made it into the text are expected among the reported keys.
    if (i < c.ended) expected_keys.push_back(keys[i]);
  }
  EXPECT_LE(list.text.size(), kMaxSessionTextBytes);
  EXPECT_EQ(list.text.size(), expected_size);
  Result<Json> parsed = parse_json(list.text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(subs_of(*parsed), expected_subs);
  EXPECT_EQ(list.reported_keys, expected_keys);
}

// The cases treat 32768 bytes as the boundary: exactly 32768 is sent whole, and one byte more
// drops the first entry. A single 40000-byte ended entry yields "[]" and no reported key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionTextSizeTest,
    ::testing::Values(SizeCase{"ExactlyAtTheLimitGoesWhole", 0,
                               [](std::size_t base) { return lengths_for_total(3, 32768, base); },
                               0},
                      SizeCase{"OneByteOverDropsTheFirst", 0,
                               [](std::size_t base) { return lengths_for_total(3, 32769, base); },
                               1},
                      SizeCase{"OldestEndedGoesFirst", 2,
                               [](std::size_t) {
                                 // The whole list is well over the limit, but dropping the oldest
                                 // ended entry brings it to about 20200 plus overhead, so only
                                 // that one goes.
                                 return std::vector<std::size_t>{20000, 20000, 100, 100};
                               },
                               1},
                      SizeCase{"EndedThenOldestOpen", 1,
                               [](std::size_t) {
                                 // Dropping the small ended entry still leaves over 40000 bytes,
                                 // so the oldest open entry goes next and sending starts at index
                                 // 2.
                                 return std::vector<std::size_t>{100, 20000, 20000, 100};
                               },
                               2},
                      SizeCase{"ExactlyAtTheLimitAfterTrimming", 1,
                               [](std::size_t base) {
                                 // After the 30000-byte ended entry is dropped, the remaining two
                                 // entries land exactly on 32768 bytes and must be kept whole.
                                 std::vector<std::size_t> lengths{30000};
                                 for (std::size_t n : lengths_for_total(2, 32768, base))
                                   lengths.push_back(n);
                                 return lengths;
                               },
                               1},
                      SizeCase{"SingleEntryTooLargeGivesAnEmptyArray", 1,
                               [](std::size_t) { return std::vector<std::size_t>{40000}; }, 1}),
    [](const ::testing::TestParamInfo<SizeCase>& param_info) {
      // The case name becomes the test name suffix.
      return std::string(param_info.param.name);
    });

// 513 ended records are never forgotten, yet keys[0] never appears. The store keeps 512 ended
// records and evicts the oldest even though it was never reported. Each list reports 64 ended
// keys, so eight rounds drain 512 and the ninth prints "[]"; 20 rounds is only an upper bound.
TEST_F(TunnelRegistryTest, The513thEndedTunnelPushesOutTheOldestEvenUnreported) {
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < 513; ++i) {
    TunnelGuard guard = open("u");
    keys.push_back(guard.key());
  }
  std::set<std::uint64_t> reported;
  for (int round = 0; round < 20; ++round) {
    const SessionList list = registry.session_list({});
    if (list.reported_keys.empty()) {
      EXPECT_EQ(list.text, "[]");
      break;
    }
    EXPECT_EQ(list.reported_keys.size(), 64u);
    reported.insert(list.reported_keys.begin(), list.reported_keys.end());
    registry.forget_reported(list.reported_keys);
  }
  EXPECT_EQ(reported, std::set<std::uint64_t>(keys.begin() + 1, keys.end()));
}

// Each record carries its own rejection count and is given up on its tenth rejection. Records that
// were never in a rejected key list keep their count where it was.
TEST_F(TunnelRegistryTest, TenthRejectionGivesUpOnlyTheReportedRecords) {
  open("a");
  open("b");
  const std::vector<std::uint64_t> first = registry.session_list({}).reported_keys;
  ASSERT_EQ(first.size(), 2u);
  // Nine rejections keep both a and b.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(registry.reject_reported(first), 0u);
  EXPECT_EQ(subs_of(sessions()), (std::vector<std::string>{"a", "b"}));

  open("c");  // ended after the rejections so far: its count starts now
  const std::vector<std::uint64_t> second = registry.session_list({}).reported_keys;
  ASSERT_EQ(second.size(), 3u);
  // a and b reach ten here while c is only at one, so exactly two records are given up.
  EXPECT_EQ(registry.reject_reported(second), 2u);  // a and b at their tenth
  EXPECT_EQ(subs_of(sessions()), std::vector<std::string>{"c"});

  open("d");  // never among the reported keys below
  const std::vector<std::uint64_t> only_c{second.back()};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(registry.reject_reported(only_c), 0u);
  // c's tenth rejection; d was never passed in, so it stays.
  EXPECT_EQ(registry.reject_reported(only_c), 1u);
  EXPECT_EQ(subs_of(sessions()), std::vector<std::string>{"d"});
}

// forget_reported removes only the keys it is given. b ended after the list was made, so its key
// was not in that list and b survives. a is forgotten, and b and c are now the two reported keys.
TEST_F(TunnelRegistryTest, AcceptedHeartbeatForgetsOnlyWhatItReported) {
  open("a");
  TunnelGuard b = open("b");
  const SessionList list = registry.session_list({});
  ASSERT_EQ(subs_of(parse_json(list.text).value()), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(list.reported_keys.size(), 1u);  // b was open when the text was made

  now = 2000;
  b.release();
  open("c");
  registry.forget_reported(list.reported_keys);

  const Json after = sessions();
  EXPECT_EQ(subs_of(after), (std::vector<std::string>{"b", "c"}));
  // b's end time comes from the clock at release.
  EXPECT_EQ(after.at(0).at("ended"), 2000);
  EXPECT_EQ(registry.session_list({}).reported_keys.size(), 2u);
}

// `expected` is the relay field the session should show, with nullopt for null.
struct RelayCase {
  std::vector<std::string> configured;
  std::string url;
  std::optional<std::string> expected;
};

// Matching ignores trailing slashes and ASCII case, and the field takes the configured entry's own
// spelling. In the third case the first matching entry in list order wins. A differing path, a
// differing host or non-ASCII case fails to match, and so does an empty configured list.
TEST(TunnelSessionTest, RelayMatchesConfiguredEntryAsWritten) {
  const std::vector<RelayCase> cases = {
      {{"https://relay.example.com"}, "https://relay.example.com/", "https://relay.example.com"},
      {{"https://Relay.Example.COM//"}, "https://relay.example.com", "https://Relay.Example.COM//"},
      {{"https://a.example", "https://relay.example.com/", "https://RELAY.example.com"},
       "https://RELAY.EXAMPLE.COM///",
       "https://relay.example.com/"},
      {{"https://relay.example.com"}, "https://relay.example.net/", std::nullopt},
      {{"https://relay.example.com/x"}, "https://relay.example.com/", std::nullopt},
      {{"https://r\xc3\x89lay.example"}, "https://r\xc3\xa9lay.example", std::nullopt},
      {{}, "https://relay.example.com", std::nullopt},
  };
  for (const RelayCase& c : cases) {
    TunnelRecord record;
    record.ended = 5;
    // Fields in order are kind, address, port, relay URL and rtt; here there is no rtt.
    record.path = SelectedPath{SelectedPath::Kind::Relay, {}, 0, c.url, {}};
    const TunnelSession session = tunnel_session(record, c.configured);
    EXPECT_EQ(session.path, "relay") << c.url;
    EXPECT_EQ(session.relay, c.expected) << c.url;
    EXPECT_EQ(session.remote, std::nullopt) << c.url;
  }
}

// IPv6 addresses are bracketed and port 0 is still written. 7900 µs truncates to 7 ms.
TEST(TunnelSessionTest, DirectRemoteText) {
  const struct {
    const char* address;
    std::uint16_t port;
    const char* expected;
  } cases[] = {
      {"203.0.113.9", 443, "203.0.113.9:443"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::1", 0, "[::1]:0"},
  };
  for (const auto& c : cases) {
    TunnelRecord record;
    record.ended = 5;
    record.path = SelectedPath{SelectedPath::Kind::Direct, asio::ip::make_address(c.address),
                               c.port, "", std::chrono::microseconds(7900)};
    const TunnelSession session = tunnel_session(record, {});
    EXPECT_EQ(session.path, "direct");
    EXPECT_EQ(session.remote, c.expected);
    EXPECT_EQ(session.relay, std::nullopt);
    EXPECT_EQ(session.rtt_ms, 7u);
  }
}

// An open tunnel's path is read from its connection at every listing. No path gives "unknown" with
// nulls, 999999 ns truncates to 0 ms, and 2 s + 999999 ns gives 2000 ms.
TEST_F(TunnelRegistryTest, OpenTunnelReadsTheLivePathEveryTime) {
  auto path = std::make_shared<FakePath>();
  TunnelGuard guard = open("u", path);
  const std::vector<std::string> relays{"https://relay.example.com"};

  const struct {
    std::optional<SelectedPath> selected;
    const char* path;
    Json relay;
    Json remote;
    Json rtt_ms;
  } steps[] = {
      {std::nullopt, "unknown", nullptr, nullptr, nullptr},
      {direct_path("192.0.2.1", 7, 5ms), "direct", nullptr, "192.0.2.1:7", 5},
      // Just moved to another path, which has no round trip measured yet.
      {direct_path("192.0.2.3", 9, std::nullopt), "direct", nullptr, "192.0.2.3:9", nullptr},
      {relay_path("https://relay.example.com/", 999999ns), "relay", "https://relay.example.com",
       nullptr, 0},
      {other_path(30ms), "unknown", nullptr, nullptr, 30},
      {direct_path("2001:db8::5", 443, 2s + 999999ns), "direct", nullptr, "[2001:db8::5]:443",
       2000},
  };
  for (const auto& step : steps) {
    path->set(step.selected);
    const Json entry = sessions(relays).at(0);
    EXPECT_EQ(entry.at("path"), step.path);
    EXPECT_EQ(entry.at("relay"), step.relay);
    EXPECT_EQ(entry.at("remote"), step.remote);
    EXPECT_EQ(entry.at("rtt_ms"), step.rtt_ms);
  }
}

// An ended tunnel keeps the path it had at release, and later changes on its source are ignored. A
// tunnel whose source had no path, or that had no handle at all, stays "unknown".
TEST_F(TunnelRegistryTest, EndedTunnelKeepsThePathCapturedAtItsEnd) {
  auto relayed = std::make_shared<FakePath>();
  auto pathless = std::make_shared<FakePath>();
  relayed->set(relay_path("https://relay.example.com", 40ms));
  TunnelGuard a = open("a", relayed);
  TunnelGuard b = open("b", pathless);
  TunnelGuard c = open("c");  // no connection handle
  a.release();
  b.release();
  c.release();
  // The registry let go of the connection handles.
  EXPECT_EQ(relayed.use_count(), 1);
  EXPECT_EQ(pathless.use_count(), 1);

  relayed->set(direct_path("192.0.2.1", 7, 1ms));
  pathless->set(direct_path("192.0.2.2", 7, 1ms));
  const Json list = sessions({"https://relay.example.com"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at(0).at("path"), "relay");
  EXPECT_EQ(list.at(0).at("relay"), "https://relay.example.com");
  EXPECT_EQ(list.at(0).at("rtt_ms"), 40);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list.at(i).at("path"), "unknown");
    EXPECT_TRUE(list.at(i).at("remote").is_null());
    EXPECT_TRUE(list.at(i).at("rtt_ms").is_null());
  }
}

// The target is host:port with no brackets even for IPv6, and tgt appends "/proto".
TEST_F(TunnelRegistryTest, Ipv6TargetHasNoBrackets) {
  TunnelGuard guard = registry.register_tunnel(kNode, "u", std::nullopt, "::1", 5432, "tcp", {});
  const std::vector<OpenTunnel> tunnels = registry.open_tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "::1:5432");
  EXPECT_EQ(sessions().at(0).at("tgt"), "::1:5432/tcp");
}

// who is kept as given: nullopt, an empty string or a name each stay distinct. since is the clock
// at registration, open_tunnels lists tunnels in registration order, and a released tunnel drops
// out of it.
TEST_F(TunnelRegistryTest, OpenTunnelsKeepWhoAsGiven) {
  now = 10;
  TunnelGuard a = open("sub-a");
  now = 20;
  TunnelGuard b = open("sub-b", nullptr, "");
  now = 30;
  TunnelGuard c = open("sub-c", nullptr, "carol");

  std::vector<OpenTunnel> tunnels = registry.open_tunnels();
  ASSERT_EQ(tunnels.size(), 3u);
  EXPECT_EQ(tunnels[0].sub, "sub-a");
  EXPECT_EQ(tunnels[0].who, std::nullopt);
  EXPECT_EQ(tunnels[0].since, 10u);
  EXPECT_EQ(tunnels[1].who, std::optional<std::string>(""));
  EXPECT_EQ(tunnels[2].who, std::optional<std::string>("carol"));
  EXPECT_EQ(tunnels[2].target, "10.0.0.1:22");
  EXPECT_EQ(tunnels[2].since, 30u);

  b.release();
  tunnels = registry.open_tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].sub, "sub-a");
  EXPECT_EQ(tunnels[1].sub, "sub-c");
}

// Counters accumulate while the tunnel is open, and the ended record keeps their last values.
TEST_F(TunnelRegistryTest, CountersShowWhileOpenAndStayAfterTheEnd) {
  TunnelGuard guard = open("u");
  guard.add_tx(10);
  guard.add_rx(3);
  Json entry = sessions().at(0);
  EXPECT_EQ(entry.at("tx"), 10);
  EXPECT_EQ(entry.at("rx"), 3);
  guard.add_tx(5);
  EXPECT_EQ(sessions().at(0).at("tx"), 15);

  guard.release();
  guard.add_tx(1000);  // a released guard counts nothing
  entry = sessions().at(0);
  EXPECT_EQ(entry.at("tx"), 15);
  EXPECT_EQ(entry.at("rx"), 3);
}

// A moved-from guard owns nothing. Move assignment ends the target's own tunnel first and then
// takes over the moved one, and a second release does nothing. A default guard is inactive and
// ignores adds and release.
TEST_F(TunnelRegistryTest, GuardEndsItsTunnelExactlyOnce) {
  TunnelGuard a = open("a");
  TunnelGuard moved(std::move(a));
  a.release();  // moved-from: nothing
  EXPECT_EQ(registry.open_tunnels().size(), 1u);

  TunnelGuard b = open("b");
  b = std::move(moved);  // ends b, takes over a
  // b is listed first as the ended record, ahead of a, which is still open.
  EXPECT_EQ(subs_of(sessions()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(registry.session_list({}).reported_keys.size(), 1u);

  b.release();
  b.release();
  EXPECT_EQ(registry.session_list({}).reported_keys.size(), 2u);
  EXPECT_TRUE(registry.open_tunnels().empty());

  TunnelGuard empty;
  EXPECT_FALSE(empty.active());
  empty.add_rx(1);
  empty.release();
}

// Copies of a registry share one state, and a guard stays usable after every registry handle is
// gone.
TEST(TunnelRegistryLifetimeTest, GuardOutlivesEveryRegistryHandle) {
  TunnelGuard guard;
  {
    TunnelRegistry registry;
    TunnelRegistry copy = registry;
    guard = copy.register_tunnel(kNode, "u", std::nullopt, "h", 1, "tcp", {});
    EXPECT_EQ(registry.open_tunnels().size(), 1u);  // copies share one registry
  }
  guard.add_tx(1);
  guard.release();
}

// Eight writers each register 300 tunnels, holding at most four of every third one so that ends
// come out of order. Another thread flips the shared path. The main thread meanwhile lists,
// forgets on even rounds and rejects on odd ones, checking that the text parses and stays within
// the limit.
TEST(TunnelRegistryConcurrencyTest, RegisterAndReleaseWhileTheSupervisorReads) {
  TunnelRegistry registry;
  auto path = std::make_shared<FakePath>();
  constexpr int kWriters = 8;
  constexpr int kTunnelsEach = 300;
  std::atomic<int> writers_left{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&registry, &path, &writers_left, w] {
      std::vector<TunnelGuard> held;
      for (int i = 0; i < kTunnelsEach; ++i) {
        TunnelGuard guard = registry.register_tunnel(kNode, "w" + std::to_string(w), std::nullopt,
                                                     "10.0.0.1", 22, "tcp", path);
        guard.add_tx(1);
        guard.add_rx(2);
        if (i % 3 == 0) {
          held.push_back(std::move(guard));  // ends later, in another order
        }
        if (held.size() > 4) held.erase(held.begin());
      }
      held.clear();
      writers_left.fetch_sub(1);
    });
  }
  threads.emplace_back([&path, &writers_left] {
    for (int i = 0; writers_left.load() > 0; ++i) {
      if (i % 2 == 0) {
        path->set(direct_path("192.0.2.1", 7, 1ms));
      } else {
        path->set(relay_path("https://relay.example.com", 2ms));
      }
    }
  });

  std::set<std::uint64_t> forgotten;
  std::size_t rounds = 0;
  const std::vector<std::string> relays{"https://relay.example.com"};
  while (writers_left.load() > 0) {
    const SessionList list = registry.session_list(relays);
    ASSERT_TRUE(parse_json(list.text).ok());
    ASSERT_LE(list.text.size(), kMaxSessionTextBytes);
    (void)registry.open_tunnels();
    if (++rounds % 2 == 0) {
      registry.forget_reported(list.reported_keys);
      for (std::uint64_t key : list.reported_keys)
        EXPECT_TRUE(forgotten.insert(key).second);
    } else {
      (void)registry.reject_reported(list.reported_keys);
    }
  }
  for (std::thread& thread : threads)
    thread.join();

  // After the writers finish, nothing is open and every listed entry is an ended one with a
  // reported key. Each tunnel added tx 1 and rx 2 exactly once.
  EXPECT_TRUE(registry.open_tunnels().empty());
  const SessionList last = registry.session_list(relays);
  const Json entries = parse_json(last.text).value();
  EXPECT_EQ(entries.size(), last.reported_keys.size());
  for (const Json& entry : entries) {
    EXPECT_EQ(entry.at("tx"), 1);
    EXPECT_EQ(entry.at("rx"), 2);
  }
  // A count of 1 shows the registry holds no handle to the shared path once every tunnel has
  // ended.
  EXPECT_EQ(path.use_count(), 1);
}

}  // namespace
}  // namespace wendrel
