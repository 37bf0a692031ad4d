/*
 * Tests the layered DNS resolver, the system resolver and the DNS client against fakes and a DNS
 * server on loopback. LayeredTest builds a Layered resolver over two scripted FakeLayers. Each
 * FakeLayer shares its answers and counters through a Script. The fixture drives every lookup on
 * one io_context through run, and reads the log back from a ring-buffer sink on the "wendrel::dns"
 * logger. Its fake clock now_ alone decides whether a cache entry is fresh. OsResolverTest injects
 * a lookup function and a thread pool to test limits, cancellation and teardown, and TestDnsServer
 * answers real DNS messages over UDP and TCP for PublicResolver and DnsClient.
 */
#include "core/dns.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::address_v6;

// Also the deadline of run and of Latch::wait, so a hung lookup fails the test instead of hanging
// it; limits under test are set well below this.
constexpr auto kBound = 20s;  // no test waits longer than this for anything

// make_address_v4 without an error_code throws on text that does not parse, so only valid literals
// are passed here.
address_v4 v4(const char* text) {
  return asio::ip::make_address_v4(text);
}
address_v6 v6(const char* text) {
  return asio::ip::make_address_v6(text);
}

// Runs `task` on `io` until it finishes, at most kBound.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  // Stays nullopt unless the task completes, which is how callers tell "did not finish" from a
  // failed Result.
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> asio::awaitable<void> {
        // The task is moved into the spawned coroutine and awaited there once; out is written only
        // on completion.
        out.emplace(co_await std::move(task));
      },
      asio::detached);
  // An io_context that ran out of work stays stopped, and run_one_until would then return 0 at
  // once; fixtures reuse io_ across lookups, so it must be restarted each time.
  io.restart();
  const auto until = std::chrono::steady_clock::now() + kBound;
  // Runs one handler at a time until the result is set or the deadline passes, so work left behind
  // by earlier lookups cannot keep the loop going past kBound.
  while (!out && std::chrono::steady_clock::now() < until) {
    // A zero return with the context stopped means no work is left, so the task can no longer
    // finish; a zero return without that is just the deadline, and the loop condition ends it.
    if (io.run_one_until(until) == 0 && io.stopped()) break;
  }
  return out;
}

// A flag that one thread sets and another waits for, with a bound.
class Latch {
 public:
  // Notifies while holding the lock, so a waiter cannot check open_ and then miss the change.
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if not opened within kBound; the predicate also covers a latch opened before
  // wait was called and spurious wakeups.
  bool wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kBound, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// Fake layers, fake clock, log capture

// A resolver answering from a script and counting its calls. Its reset shares script and counts.
class FakeLayer : public p2p::Resolver {
 public:
  // Shared by a layer and every layer its reset makes, so the test can change answers after the
  // resolver is built and read counts that include calls through reset copies.
  struct Script {
    std::string name;
    // Each family defaults to an empty successful answer, which Layered treats as "gave nothing".
    Result<std::vector<address_v4>> ipv4 = std::vector<address_v4>{};
    Result<std::vector<address_v6>> ipv6 = std::vector<address_v6>{};
    Result<std::vector<std::string>> txt = std::vector<std::string>{};
    // Atomic because ConcurrentLookupsFromSeveralThreads calls the layers from four pool threads
    // at once.
    std::atomic<int> ipv4_calls{0};
    std::atomic<int> ipv6_calls{0};
    std::atomic<int> txt_calls{0};
    std::atomic<int> resets{0};
    // Guards hosts and the journal; the counters do not need it.
    std::mutex lock;
    std::vector<std::string> hosts;     // every host asked, in order
    // Points at the fixture's journal_, set by make_script, so it must outlive every layer of the
    // test.
    std::vector<std::string>* journal;  // shared by the layers of a test: "name.clear_cache"
  };

  explicit FakeLayer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::string describe() const override { return "Fake " + script_->name; }
  // asio::awaitable coroutines start suspended, so the body may run after this layer is gone; the
  // copied shared_ptr and the by-value host keep what the body needs alive in the frame.
  asio::awaitable<Result<std::vector<address_v4>>> lookup_ipv4(std::string host) override {
    auto script = script_;
    note(*script, host);
    ++script->ipv4_calls;
    // Returns a copy of the script's current answer, so changing the script later does not alter
    // answers already given or cached.
    co_return script->ipv4;
  }
  asio::awaitable<Result<std::vector<address_v6>>> lookup_ipv6(std::string host) override {
    auto script = script_;
    note(*script, host);
    ++script->ipv6_calls;
    co_return script->ipv6;
  }
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) override {
    auto script = script_;
    note(*script, host);
    ++script->txt_calls;
    co_return script->txt;
  }
  // The fake has no cache of its own; it only records the call, letting tests check that Layered
  // clears its layers and in which order.
  void clear_cache() override {
    std::lock_guard<std::mutex> hold(script_->lock);
    if (script_->journal != nullptr) script_->journal->push_back(script_->name + ".clear_cache");
  }
  // Const, yet it counts through the pointer; the new layer answers from the same Script, so a
  // reset resolver keeps the test's answers.
  std::shared_ptr<p2p::Resolver> reset() const override {
    ++script_->resets;
    return std::make_shared<FakeLayer>(script_);
  }

 private:
  static void note(Script& script, const std::string& host) {
    std::lock_guard<std::mutex> hold(script.lock);
    script.hosts.push_back(host);
  }
  std::shared_ptr<Script> script_;
};

class LayeredTest : public ::testing::Test {
 protected:
  // Scripts are replaced on each call, so resolvers built before fresh() keep their old scripts.
  // The logger is reused if already registered, because spdlog refuses a second logger with the
  // same name. Otherwise it is cloned from the default logger, so it also writes wherever that one
  // writes.
  void SetUp() override {
    system_ = make_script("system");
    public_ = make_script("public");
    logger_ = spdlog::get("wendrel::dns");
    if (!logger_) {
      logger_ = spdlog::default_logger()->clone("wendrel::dns");
      spdlog::register_logger(logger_);
    }
    // Holds the last 64 messages; more than that in one case would drop the earliest ones from
    // logged().
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    logger_->sinks().push_back(log_);
  }
  // The logger lives on in the spdlog registry across tests, so each test's sink must be removed
  // or later tests would keep logging into it.
  void TearDown() override {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
  }
  // New fake layers and an empty log, for the next case of a table.
  void fresh() {
    // Removes the old sink before SetUp adds a new one, and clears journal_ so clear_cache entries
    // from the previous table case do not show up.
    TearDown();
    journal_.clear();
    SetUp();
  }

  std::shared_ptr<FakeLayer::Script> make_script(std::string name) {
    auto script = std::make_shared<FakeLayer::Script>();
    script->name = std::move(name);
    // Every Script of a fixture writes to the same journal, so the entries from several layers
    // appear in call order.
    script->journal = &journal_;
    return script;
  }

  // [system, public] over the fake clock.
  std::shared_ptr<p2p::Resolver> layered() {
    return layered_over(
        {std::make_shared<FakeLayer>(system_), std::make_shared<FakeLayer>(public_)});
  }
  std::shared_ptr<p2p::Resolver> layered_over(Layered::Layers layers) {
    // TTL 60 s, with a clock that reads now_ through this, so tests age the cache by adding to
    // now_ without waiting; the resolver must not outlive the fixture.
    return std::make_shared<Layered>(std::move(layers), 60s, [this] { return now_; });
  }

  Result<std::vector<address_v4>> ipv4(p2p::Resolver& resolver, std::string host) {
    auto out = run(io_, resolver.lookup_ipv4(std::move(host)));
    // Turns a lookup that ran out of kBound into a failed Result, so the callers' asserts can
    // still call error().display().
    if (!out) return fail(Error("the lookup did not finish"));
    return std::move(*out);
  }
  Result<std::vector<address_v6>> ipv6(p2p::Resolver& resolver, std::string host) {
    auto out = run(io_, resolver.lookup_ipv6(std::move(host)));
    if (!out) return fail(Error("the lookup did not finish"));
    return std::move(*out);
  }
  Result<std::vector<std::string>> txt(p2p::Resolver& resolver, std::string host) {
    auto out = run(io_, resolver.lookup_txt(std::move(host)));
    if (!out) return fail(Error("the lookup did not finish"));
    return std::move(*out);
  }

  // "logger|level|message" of each line logged.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    // last_raw gives the buffered messages oldest first; each is formatted so a test can compare
    // whole lines including logger name and level.
    for (const auto& msg : log_->last_raw()) {
      const auto level = spdlog::level::to_string_view(msg.level);
      out.push_back(std::string(msg.logger_name.begin(), msg.logger_name.end()) + "|" +
                    std::string(level.begin(), level.end()) + "|" +
                    std::string(msg.payload.begin(), msg.payload.end()));
    }
    return out;
  }

  asio::io_context io_;
  // The fake clock's current reading; tests only ever move it forward with +=.
  DnsClock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::string> journal_;
  std::shared_ptr<FakeLayer::Script> system_;
  std::shared_ptr<FakeLayer::Script> public_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

// ---------------------------------------------------------------------------------------------
// Layered

TEST_F(LayeredTest, SystemAnswerIsCachedForLessThanTheTtl) {
  system_->ipv4 = std::vector<address_v4>{v4("192.0.2.1"), v4("192.0.2.2")};
  auto resolver = layered();
  const std::vector<address_v4> expected{v4("192.0.2.1"), v4("192.0.2.2")};

  auto first = ipv4(*resolver, "example.com");
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(system_->ipv4_calls, 1);
  EXPECT_EQ(public_->ipv4_calls, 0);
  EXPECT_TRUE(logged().empty());

  // Served from the cache up to just before 60 s, whatever the layers would say now.
  system_->ipv4 = std::vector<address_v4>{v4("198.51.100.9")};
  // The entry was stored at the first lookup, so its age is 59.999 s, below the 60 s TTL; it is
  // served and the changed script is not seen.
  now_ += 59s + 999ms;
  auto cached = ipv4(*resolver, "example.com");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, expected);
  EXPECT_EQ(system_->ipv4_calls, 1);

  // Exactly 60 s old: stale, the layers are asked again and the new answer replaces it.
  now_ += 1ms;
  auto fresh = ipv4(*resolver, "example.com");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, std::vector<address_v4>{v4("198.51.100.9")});
  EXPECT_EQ(system_->ipv4_calls, 2);
  // The refreshed entry was stored at the new now_, so 30 s later its age is 30 s and it is served
  // without a call.
  now_ += 30s;
  EXPECT_EQ(*ipv4(*resolver, "example.com"), std::vector<address_v4>{v4("198.51.100.9")});
  EXPECT_EQ(system_->ipv4_calls, 2);
  // Answers from the system layer, the first one, are never logged.
  EXPECT_TRUE(logged().empty());
}

TEST_F(LayeredTest, CacheKeysAreTheExactHostTextAndTheFamily) {
  system_->ipv4 = std::vector<address_v4>{v4("192.0.2.1")};
  system_->ipv6 = std::vector<address_v6>{v6("2001:db8::1")};
  auto resolver = layered();

  // Round 0 costs three layer calls: ipv4 "example.com", ipv6 "example.com" and ipv4
  // "Example.com". Round 1 hits the cache for all three, since the two spellings are kept as
  // separate keys.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ipv4(*resolver, "example.com").ok());
    auto six = ipv6(*resolver, "example.com");
    ASSERT_TRUE(six.ok());
    EXPECT_EQ(*six, std::vector<address_v6>{v6("2001:db8::1")});
    ASSERT_TRUE(ipv4(*resolver, "Example.com").ok());
  }
  // One system lookup per (host text, family), the second round all cached.
  EXPECT_EQ(system_->ipv4_calls, 2);
  EXPECT_EQ(system_->ipv6_calls, 1);
  EXPECT_EQ(system_->hosts,
            (std::vector<std::string>{"example.com", "example.com", "Example.com"}));
}

TEST_F(LayeredTest, FallbackAnswerIsLoggedOnceAndCached) {
  struct Case {
    const char* name;
    Result<std::vector<address_v4>> system_answer;
  };
  // Each case is a way for the system layer to give nothing: an error, a timeout (a separate
  // ErrorKind), or an empty list. All three must lead to the same fallback behaviour.
  const Case cases[] = {
      {"system fails", fail(Error("cannot resolve example.com"))},
      {"system times out", fail(Error("system lookup timed out", ErrorKind::TimedOut))},
      {"system gives nothing", std::vector<address_v4>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh scripts and log for each case, so the counts of 1 and the single log line belong to
    // this case alone.
    fresh();
    system_->ipv4 = c.system_answer;
    public_->ipv4 = std::vector<address_v4>{v4("192.0.2.7"), v4("192.0.2.8")};
    auto resolver = layered();

    // Three lookups but one call per layer: the fallback answer is cached just like a system
    // answer, and the info line is written only on the lookup that went to the layers.
    for (int i = 0; i < 3; ++i) {
      auto answer = ipv4(*resolver, "example.com");
      ASSERT_TRUE(answer.ok()) << answer.error().display();
      EXPECT_EQ(*answer, (std::vector<address_v4>{v4("192.0.2.7"), v4("192.0.2.8")}));
    }
    EXPECT_EQ(system_->ipv4_calls, 1);
    EXPECT_EQ(public_->ipv4_calls, 1);
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "wendrel::dns|info|dns: example.com answered by fallback resolver #1 "
                            "after the system one gave nothing: [192.0.2.7, 192.0.2.8]"});
  }
}

TEST_F(LayeredTest, FallbackLogShowsIpv6AddressesInTheirUsualForm) {
  // The system script keeps its empty default, so the public layer answers. The log must show IPv6
  // in its usual compact text, including the mapped form.
  public_->ipv6 = std::vector<address_v6>{v6("2001:db8::1"), v6("::ffff:192.0.2.1")};
  auto resolver = layered();
  ASSERT_TRUE(ipv6(*resolver, "six.example").ok());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "wendrel::dns|info|dns: six.example answered by fallback resolver #1 "
                          "after the system one gave nothing: [2001:db8::1, ::ffff:192.0.2.1]"});
}

TEST_F(LayeredTest, SystemGivingOnlyTheOtherFamilyCountsAsNothing) {
  std::atomic<int> system_calls{0};
  OsResolver::Options options;
  // A real OsResolver as first layer, with an injected lookup returning only an IPv6 address. An
  // IPv4 lookup filters that down to an empty list, which Layered treats like any other empty
  // system answer.
  options.lookup = [&system_calls](const std::string&) -> Result<std::vector<asio::ip::address>> {
    ++system_calls;
    return std::vector<asio::ip::address>{asio::ip::make_address("2001:db8::5")};
  };
  public_->ipv4 = std::vector<address_v4>{v4("192.0.2.9")};
  auto resolver =
      layered_over({std::make_shared<OsResolver>(options), std::make_shared<FakeLayer>(public_)});

  auto answer = ipv4(*resolver, "example.com");
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(*answer, std::vector<address_v4>{v4("192.0.2.9")});
  EXPECT_EQ(system_calls, 1);
  EXPECT_EQ(public_->ipv4_calls, 1);
  // One log line: the fallback to the public layer is logged as in the fake-layer case.
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(LayeredTest, WithoutAnAddressTheErrorOfTheLastFailingLayerOrAnEmptyAnswer) {
  struct Case {
    const char* name;
    Result<std::vector<address_v4>> system_answer;
    Result<std::vector<address_v4>> public_answer;
    std::optional<std::string> error;  // nullopt: an empty answer
  };
  // The table fixes the rule. Only empty answers give an empty answer. If any layer failed, the
  // error of the last failing layer is returned, so "system fails, public empty" still returns the
  // system error.
  const Case cases[] = {
      {"both empty", std::vector<address_v4>{}, std::vector<address_v4>{}, std::nullopt},
      {"system fails, public empty", fail(Error("system error")), std::vector<address_v4>{},
       "system error"},
      {"both fail", fail(Error("system error")), fail(Error("public error")), "public error"},
      {"system empty, public fails", std::vector<address_v4>{}, fail(Error("public error")),
       "public error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    system_->ipv4 = c.system_answer;
    public_->ipv4 = c.public_answer;
    auto resolver = layered();
    // Two rounds on one resolver: neither errors nor empty answers are cached, so each round asks
    // both layers again.
    for (int i = 1; i <= 2; ++i) {
      auto answer = ipv4(*resolver, "example.com");
      if (c.error) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().display(), *c.error);
      } else {
        ASSERT_TRUE(answer.ok());
        EXPECT_TRUE(answer->empty());
      }
      // Nothing was cached: both layers are asked every time.
      EXPECT_EQ(system_->ipv4_calls, i);
      EXPECT_EQ(public_->ipv4_calls, i);
    }
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(LayeredTest, NoLayersGiveAnEmptyAddressAnswerAndNoResponseForTxt) {
  // With no layers, an address lookup falls through to an empty successful answer, while TXT has
  // no answer to give and reports no_response_error.
  auto resolver = layered_over({});
  auto answer = ipv4(*resolver, "example.com");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->empty());
  auto texts = txt(*resolver, "example.com");
  ASSERT_FALSE(texts.ok());
  EXPECT_EQ(texts.error().display(), no_response_error().display());
}

TEST_F(LayeredTest, TxtReachesThePublicLayerAndIsNeverCachedOrLogged) {
  public_->txt = std::vector<std::string>{};
  // OsResolver answers TXT with no_response_error without asking the system, so every TXT lookup
  // reaches the public layer.
  auto resolver =
      layered_over({std::make_shared<OsResolver>(), std::make_shared<FakeLayer>(public_)});
  // An empty TXT answer counts as an answer and is returned, and txt_calls rising each round shows
  // TXT is not cached.
  for (int i = 1; i <= 2; ++i) {
    auto answer = txt(*resolver, "_txt.example.com");
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_TRUE(answer->empty());
    EXPECT_EQ(public_->txt_calls, i);
  }

  // Changing the script takes effect at once, again showing that nothing was kept from the earlier
  // empty answers.
  public_->txt = std::vector<std::string>{"one", "two"};
  auto answer = txt(*resolver, "_txt.example.com");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, (std::vector<std::string>{"one", "two"}));

  // Every layer fails: the last one's error.
  public_->txt = fail(Error("public error"));
  auto failed = txt(*resolver, "_txt.example.com");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "public error");
  EXPECT_TRUE(logged().empty());
}

TEST_F(LayeredTest, TxtTakesTheFirstLayerThatDoesNotFail) {
  // The system layer succeeds with an empty list, and that ends the TXT lookup: unlike addresses,
  // an empty TXT answer does not fall through.
  system_->txt = std::vector<std::string>{};
  public_->txt = std::vector<std::string>{"never asked"};
  auto resolver = layered();
  auto answer = txt(*resolver, "example.com");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(public_->txt_calls, 0);
}

TEST_F(LayeredTest, ClearCacheForgetsButResetKeepsTheCache) {
  system_->ipv4 = std::vector<address_v4>{v4("192.0.2.1")};
  auto resolver = layered();
  ASSERT_TRUE(ipv4(*resolver, "example.com").ok());
  EXPECT_EQ(system_->ipv4_calls, 1);

  // A reset resolver shares the cache: no layer is asked while the entry is young.
  auto again = resolver->reset();
  EXPECT_EQ(system_->resets, 1);
  EXPECT_EQ(public_->resets, 1);
  ASSERT_TRUE(ipv4(*again, "example.com").ok());
  EXPECT_EQ(system_->ipv4_calls, 1);

  // clear_cache empties the shared cache and then each layer's, in layer order.
  again->clear_cache();
  EXPECT_EQ(journal_, (std::vector<std::string>{"system.clear_cache", "public.clear_cache"}));
  ASSERT_TRUE(ipv4(*resolver, "example.com").ok());
  EXPECT_EQ(system_->ipv4_calls, 2);
  // The lookup through resolver just refilled the shared cache, so again is served without a new
  // call.
  ASSERT_TRUE(ipv4(*again, "example.com").ok());
  EXPECT_EQ(system_->ipv4_calls, 2);
}

TEST_F(LayeredTest, ConcurrentLookupsFromSeveralThreads) {
  system_->ipv4 = std::vector<address_v4>{v4("192.0.2.1")};
  public_->ipv6 = std::vector<address_v6>{v6("2001:db8::1")};
  auto resolver = layered();
  asio::thread_pool workers(4);
  std::atomic<int> good{0};
  constexpr int kLookups = 64;
  // 64 coroutines over 8 hosts on 4 threads. IPv4 comes from the system layer and IPv6 from the
  // public fallback. Every 16th coroutine clears the cache, so cache hits, misses and clearing
  // overlap.
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(
        workers,
        [resolver, i, &good]() -> asio::awaitable<void> {
          const std::string host = "host" + std::to_string(i % 8);
          auto four = co_await resolver->lookup_ipv4(host);
          auto six = co_await resolver->lookup_ipv6(host);
          if (i % 16 == 0) resolver->clear_cache();
          // Counts coroutines whose two lookups each gave exactly one address; any lookup lost or
          // mangled by a race leaves good below kBound's partner, kLookups.
          if (four.ok() && four->size() == 1 && six.ok() && six->size() == 1) ++good;
        },
        asio::detached);
  }
  // join returns once every spawned coroutine has run to its end, since nothing else gives the
  // pool work.
  workers.join();
  EXPECT_EQ(good, kLookups);
}

TEST(LayeredDescribe, StandardResolverUsesTheSystemThenThePublicNameServers) {
  // The standard resolver is the system layer followed by a public resolver over the default name
  // servers, with an empty cache and the 60 s TTL.
  auto resolver = Layered::standard();
  EXPECT_EQ(resolver->describe(),
            "Layered { layers: [OsResolver, PublicResolver { client: DnsClient { name_servers: "
            "[1.1.1.1:53/udp, 9.9.9.9:53/udp, 1.1.1.1:53/tcp, 9.9.9.9:53/tcp] } }], cache: 0 "
            "entries, ttl: 60s }");
}

// ---------------------------------------------------------------------------------------------
// OsResolver

class OsResolverTest : public ::testing::Test {
 protected:
  // Returns the optional from run unchanged, so each test checks both that the lookup finished and
  // its Result.
  template <class T>
  std::optional<T> wait(asio::awaitable<T> task) {
    return run(io_, std::move(task));
  }
  asio::io_context io_;
};

TEST_F(OsResolverTest, KeepsTheAskedFamilyInTheSystemsOrder) {
  std::atomic<int> calls{0};
  OsResolver::Options options;
  // Returns both families interleaved for one host; any other host fails, which would show up as a
  // failed lookup.
  options.lookup = [&calls](const std::string& host) -> Result<std::vector<asio::ip::address>> {
    ++calls;
    if (host != "mixed.example") return fail(Error("unexpected host " + host));
    return std::vector<asio::ip::address>{
        asio::ip::make_address("192.0.2.3"), asio::ip::make_address("2001:db8::1"),
        asio::ip::make_address("192.0.2.1"), asio::ip::make_address("2001:db8::2")};
  };
  OsResolver resolver(options);
  auto four = wait(resolver.lookup_ipv4("mixed.example"));
  ASSERT_TRUE(four && four->ok());
  EXPECT_EQ(**four, (std::vector<address_v4>{v4("192.0.2.3"), v4("192.0.2.1")}));
  auto six = wait(resolver.lookup_ipv6("mixed.example"));
  ASSERT_TRUE(six && six->ok());
  EXPECT_EQ(**six, (std::vector<address_v6>{v6("2001:db8::1"), v6("2001:db8::2")}));
  // Each of the two lookups calls the system once.
  EXPECT_EQ(calls, 2);  // every call is a lookup of its own

  // TXT is never asked of the system.
  auto texts = wait(resolver.lookup_txt("mixed.example"));
  ASSERT_TRUE(texts && !texts->ok());
  EXPECT_EQ(texts->error().display(), no_response_error().display());
  EXPECT_EQ(calls, 2);

  // reset keeps the settings.
  auto again = resolver.reset();
  EXPECT_EQ(again->describe(), "OsResolver");
  auto four_again = wait(again->lookup_ipv4("mixed.example"));
  ASSERT_TRUE(four_again && four_again->ok());
  EXPECT_EQ(calls, 3);
}

TEST_F(OsResolverTest, SystemFailureIsPassedOn) {
  OsResolver::Options options;
  options.lookup = [](const std::string&) -> Result<std::vector<asio::ip::address>> {
    // An error code wrapped with a context message; the resolver must return this Error unchanged.
    return fail(Error::from_code(asio::error::host_not_found).context("cannot resolve x"));
  };
  OsResolver resolver(options);
  auto answer = wait(resolver.lookup_ipv4("x"));
  ASSERT_TRUE(answer && !answer->ok());
  // The chain starts with the outer context and has two links, the context and the code's message,
  // so nothing was added or dropped.
  EXPECT_EQ(answer->error().chain().front(), "cannot resolve x");
  EXPECT_EQ(answer->error().chain().size(), 2u);
}

TEST_F(OsResolverTest, RealSystemLookup) {
  OsResolver resolver;
  // Runs the real system lookup.
  auto literal = wait(resolver.lookup_ipv4("192.0.2.44"));
  ASSERT_TRUE(literal && literal->ok()) << literal->error().display();
  EXPECT_EQ(**literal, std::vector<address_v4>{v4("192.0.2.44")});

  auto local = wait(resolver.lookup_ipv4("localhost"));
  ASSERT_TRUE(local && local->ok()) << local->error().display();
  // Searched rather than compared, because the system may return more than one address for
  // localhost.
  EXPECT_NE(std::find((*local)->begin(), (*local)->end(), v4("127.0.0.1")), (*local)->end());

  // A name with a NUL inside is not cut short at the NUL; an empty name is not the local host.
  for (const std::string& bad : {std::string("localhost\0.invalid", 18), std::string()}) {
    auto answer = wait(resolver.lookup_ipv4(bad));
    ASSERT_TRUE(answer && !answer->ok());
    // The error's first link names the whole host text as given.
    EXPECT_EQ(answer->error().chain().front(), "cannot resolve " + bad);
  }
}

TEST_F(OsResolverTest, WaitEndsAtTheLimitWhileTheSystemIsStuck) {
  Latch entered, release, finished;
  asio::thread_pool pool(1);
  OsResolver::Options options;
  options.pool = &pool;
  options.limit = 200ms;
  // Blocks the pool thread until release opens, simulating a system lookup that hangs.
  options.lookup = [&](const std::string&) -> Result<std::vector<asio::ip::address>> {
    entered.open();
    release.wait();
    finished.open();
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  };
  OsResolver resolver(options);
  // Returns once the 200 ms limit passes, while the pool thread is still blocked inside lookup.
  auto answer = wait(resolver.lookup_ipv4("stuck.example"));
  EXPECT_TRUE(entered.is_open());
  EXPECT_FALSE(finished.is_open());  // the system lookup is still running
  // Opened before the ASSERTs, so a failing assertion, which returns from the test, does not leave
  // the pool thread blocked while the pool is destroyed.
  release.open();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().kind(), ErrorKind::TimedOut);
  // After join, the late result of the lookup has been produced and dropped; finished shows the
  // blocked call did end.
  pool.join();
  EXPECT_TRUE(finished.is_open());
}

TEST_F(OsResolverTest, FullPoolTimesOutAndDropsLookupsWhoseCallerLeft) {
  Latch release;
  std::atomic<int> stuck_calls{0};
  std::atomic<int> queued_calls{0};
  // One thread: the stuck lookup occupies it, so the second lookup can only wait in the pool's
  // queue.
  asio::thread_pool pool(1);
  OsResolver::Options options;
  options.pool = &pool;
  options.limit = 200ms;
  options.lookup = [&](const std::string& host) -> Result<std::vector<asio::ip::address>> {
    if (host == "stuck.example") {
      ++stuck_calls;
      release.wait();
    } else {
      ++queued_calls;
    }
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  };
  OsResolver resolver(options);

  std::optional<Result<std::vector<address_v4>>> stuck, queued;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        stuck.emplace(co_await resolver.lookup_ipv4("stuck.example"));
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        queued.emplace(co_await resolver.lookup_ipv4("queued.example"));
      },
      asio::detached);
  // Both waits end at their 200 ms limits, so run_for returns long before kBound.
  io_.run_for(kBound);  // both end at their limit; nothing else keeps the context busy
  ASSERT_TRUE(stuck && queued);
  EXPECT_FALSE(stuck->ok());
  ASSERT_FALSE(queued->ok());
  EXPECT_EQ(queued->error().kind(), ErrorKind::TimedOut);

  release.open();
  pool.join();
  // When release frees the thread, the queued job finds its caller gone and skips calling lookup.
  EXPECT_EQ(queued_calls, 0);  // its caller had left: the system was not asked
}

TEST_F(OsResolverTest, CancelledWaitEndsAtOnce) {
  Latch entered, release;
  asio::thread_pool pool(1);
  OsResolver::Options options;
  options.pool = &pool;
  // Three times kBound, so within this test only the cancellation can end the wait.
  options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kBound * 3);
  options.lookup = [&](const std::string&) -> Result<std::vector<asio::ip::address>> {
    entered.open();
    release.wait();
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  };
  OsResolver resolver(options);
  asio::cancellation_signal signal;
  std::optional<Result<std::vector<address_v4>>> answer;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { answer.emplace(co_await resolver.lookup_ipv4("a")); },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // poll runs the coroutine far enough to hand the lookup to the pool; entered then shows it is
  // running there before the signal is emitted.
  io_.poll();
  ASSERT_TRUE(entered.wait());
  // Terminal cancellation must end the wait at once with ErrorKind::Cancelled, even though the
  // lookup is still blocked.
  signal.emit(asio::cancellation_type::terminal);
  io_.run_for(kBound);  // without the cancellation this would wait for the limit, past kBound
  release.open();
  pool.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().kind(), ErrorKind::Cancelled);
}

TEST_F(OsResolverTest, CallerContextMayEndWhileTheSystemLookupRuns) {
  Latch entered, release;
  asio::thread_pool pool(1);
  OsResolver::Options options;
  options.pool = &pool;
  options.lookup = [&](const std::string&) -> Result<std::vector<asio::ip::address>> {
    entered.open();
    release.wait();
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  };
  // Held by a shared_ptr captured in the coroutine, so the resolver outlives the context that was
  // running the call.
  auto resolver = std::make_shared<OsResolver>(options);
  {
    asio::io_context io;
    asio::co_spawn(
        io, [resolver]() -> asio::awaitable<void> { (void)co_await resolver->lookup_ipv4("a"); },
        asio::detached);
    // poll starts the lookup and returns while the coroutine waits for the pool; the context is
    // then destroyed with it suspended.
    io.poll();  // starts the lookup
    ASSERT_TRUE(entered.wait());
  }  // the context ends with the caller suspended
  release.open();
  // The lookup finishes after its context is gone; the test passes if the join completes without a
  // crash.
  pool.join();  // the finished lookup must not touch the ended context
}

// ---------------------------------------------------------------------------------------------
// DNS client and PublicResolver against a DNS server of our own on loopback

// Answers A, AAAA and TXT queries from a table over UDP and TCP; unknown names get NXDOMAIN.
// A silent server reads nothing and answers nothing.
class TestDnsServer {
 public:
  // type is the numeric DNS record type, rdata the record's wire bytes, and ttl the seconds
  // written into the answer.
  struct Record {
    std::uint16_t type;
    std::string rdata;
    std::uint32_t ttl;
  };

  // Binding to port 0 makes the system pick free ports. The sockets open here, so udp() and tcp()
  // report real endpoints before start.
  explicit TestDnsServer(bool silent = false)
      : udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        silent_(silent) {}

  // Stops the server thread's context and joins it. io_ is declared first, so it is destroyed
  // after the sockets that use it.
  ~TestDnsServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void add_a(const std::string& name, const char* address, std::uint32_t ttl = 300) {
    const auto bytes = v4(address).to_bytes();
    // Record type 1 (A) with the address's four bytes in network order.
    table_[name].push_back({1, std::string(bytes.begin(), bytes.end()), ttl});
  }
  void add_aaaa(const std::string& name, const char* address, std::uint32_t ttl = 300) {
    const auto bytes = v6(address).to_bytes();
    // Record type 28 (AAAA) with the address's sixteen bytes.
    table_[name].push_back({28, std::string(bytes.begin(), bytes.end()), ttl});
  }
  // One TXT record made of `strings`.
  void add_txt(const std::string& name, const std::vector<std::string>& strings,
               std::uint32_t ttl = 300) {
    // Each string is written as a length byte followed by its bytes. For example {"v=1 ", "hello"}
    // gives 4, "v=1 ", 5, "hello", which the client reads back as "v=1 hello".
    std::string rdata;
    for (const auto& s : strings) {
      rdata.push_back(static_cast<char>(s.size()));
      rdata += s;
    }
    table_[name].push_back({16, rdata, ttl});
  }

  // Call once the table is complete.
  void start() {
    // The server thread reads table_ without a lock, so records must all be added before this. A
    // silent server has no UDP reader at all, and it accepts TCP connections without ever reading
    // them.
    if (!silent_) {
      asio::co_spawn(io_, serve_udp(), asio::detached);
      asio::co_spawn(io_, accept_tcp(), asio::detached);
    } else {
      asio::co_spawn(io_, hold_tcp(), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  NameServer udp() const {
    return {udp_.local_endpoint().address(), udp_.local_endpoint().port(), DnsTransport::Udp};
  }
  NameServer tcp() const {
    return {acceptor_.local_endpoint().address(), acceptor_.local_endpoint().port(),
            DnsTransport::Tcp};
  }

  std::atomic<int> udp_queries{0};
  std::atomic<int> tcp_queries{0};

 private:
  // Reads a big-endian 16-bit value at byte offset at.
  static std::uint16_t get16(const std::string& m, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                      static_cast<unsigned char>(m[at + 1]));
  }
  // Appends the low 16 bits of v in big-endian order.
  static void put16(std::string& m, std::uint32_t v) {
    m.push_back(static_cast<char>((v >> 8) & 0xff));
    m.push_back(static_cast<char>(v & 0xff));
  }

  // The answer to one query, or nothing for a message that does not read.
  std::optional<std::string> answer(const std::string& query) const {
    // A DNS header is 12 bytes, and the question count at offset 4 must be exactly 1.
    if (query.size() < 12 || get16(query, 4) != 1) return std::nullopt;
    std::size_t at = 12;
    std::string name;
    // Walks length-prefixed labels up to the zero byte and lowercases them, so matching is
    // case-insensitive and table names must be lowercase. For "host.test" the labels end at the
    // zero byte at offset 22.
    while (at < query.size() && query[at] != 0) {
      const auto length = static_cast<unsigned char>(query[at]);
      if (at + 1 + length > query.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
      }
      at += 1 + length;
    }
    // After the zero byte come the type and class, 2 bytes each, so 5 bytes are needed. In the
    // "host.test" example the type sits at offsets 23 and 24, and question_end is 27.
    if (at + 5 > query.size()) return std::nullopt;
    const std::uint16_t type = get16(query, at + 1);
    const std::size_t question_end = at + 5;

    std::vector<const Record*> records;
    auto it = table_.find(name);
    if (it != table_.end()) {
      for (const auto& r : it->second) {
        if (r.type == type) records.push_back(&r);
      }
    }
    std::string out = query.substr(0, 2);
    // Rcode 3 (NXDOMAIN) only when the name is not in the table. A known name without records of
    // the asked type gets rcode 0 and no answers, which the client reads as an empty answer.
    const std::uint32_t rcode = it == table_.end() ? 3 : 0;
    // Flags: the response bit, the query's recursion-desired bit copied back, recursion available,
    // and the rcode.
    put16(out, 0x8000u | (get16(query, 2) & 0x0100u) | 0x0080u | rcode);
    // Counts: one question, one answer per matching record, and no authority or additional
    // records.
    put16(out, 1);
    put16(out, static_cast<std::uint32_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    // Echoes the question bytes unchanged, so the answer's pointer to offset 12 lands on the
    // question name.
    out += query.substr(12, question_end - 12);
    for (const Record* r : records) {
      // 0xc00c is a compression pointer to offset 12, the question name; class 1 (IN) follows,
      // then the 32-bit TTL split into two halves.
      put16(out, 0xc00c);
      put16(out, r->type);
      put16(out, 1);
      put16(out, r->ttl >> 16);
      put16(out, r->ttl & 0xffff);
      put16(out, static_cast<std::uint32_t>(r->rdata.size()));
      out += r->rdata;
    }
    return out;
  }

  asio::awaitable<void> serve_udp() {
    std::string buffer(4096, '\0');
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      const std::size_t n = co_await udp_.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      // Aborted operations end the coroutine. Other receive errors are skipped, and a query that
      // does not read is counted but gets no reply.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      ++udp_queries;
      if (auto reply = answer(buffer.substr(0, n))) {
        // Send errors go to ec and are ignored; the client then simply waits.
        co_await udp_.async_send_to(asio::buffer(*reply), from,
                                    asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  asio::awaitable<void> accept_tcp() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so several clients can hold connections at once.
      asio::co_spawn(io_, serve_tcp(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_tcp(asio::ip::tcp::socket socket) {
    for (;;) {
      asio::error_code ec;
      unsigned char prefix[2];
      co_await asio::async_read(socket, asio::buffer(prefix),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Over TCP every message carries a 2-byte big-endian length prefix, read first to size the
      // buffer.
      std::string query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]), '\0');
      co_await asio::async_read(socket, asio::buffer(query),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++tcp_queries;
      auto reply = answer(query);
      // A query that does not read ends the connection rather than skipping it.
      if (!reply) co_return;
      std::string framed;
      put16(framed, static_cast<std::uint32_t>(reply->size()));
      framed += *reply;
      co_await asio::async_write(socket, asio::buffer(framed),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Accepts connections and keeps them open without reading.
  asio::awaitable<void> hold_tcp() {
    // Keeping the sockets open means clients connect and then wait for a reply that never comes,
    // so they time out.
    std::vector<asio::ip::tcp::socket> held;
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      held.push_back(std::move(socket));
    }
  }

  asio::io_context io_;
  // Constructed with io_, which is why io_ must be declared before them.
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acceptor_;
  bool silent_;
  std::map<std::string, std::vector<Record>> table_;
  std::thread thread_;
};

class PublicResolverTest : public ::testing::TestWithParam<DnsTransport> {
 protected:
  void SetUp() override {
    server_.add_a("host.test", "192.0.2.1");
    server_.add_a("host.test", "192.0.2.2");
    server_.add_aaaa("host.test", "2001:db8::1");
    server_.add_txt("host.test", {"v=1 ", "hello"});
    server_.add_txt("host.test", {"second"});
    // TTL 0, so the client must not keep this answer.
    server_.add_a("short.test", "192.0.2.3", 0);
    server_.add_a("only4.test", "192.0.2.4");
    server_.start();
  }

  NameServer server() const {
    // The test parameter picks the transport. queries() and other_queries() read the matching
    // counters, so a test can check the other transport was never used.
    return GetParam() == DnsTransport::Udp ? server_.udp() : server_.tcp();
  }
  int queries() const {
    return GetParam() == DnsTransport::Udp ? server_.udp_queries.load()
                                           : server_.tcp_queries.load();
  }
  int other_queries() const {
    return GetParam() == DnsTransport::Udp ? server_.tcp_queries.load()
                                           : server_.udp_queries.load();
  }

  template <class T>
  T wait(asio::awaitable<T> task) {
    auto out = run(io_, std::move(task));
    // Only records the failure; callers expect every lookup here to finish.
    if (!out) ADD_FAILURE() << "the lookup did not finish";
    return std::move(*out);
  }

  TestDnsServer server_;
  asio::io_context io_;
};

TEST_P(PublicResolverTest, AnswersAddressesAndTextsInTheServersOrder) {
  PublicResolver resolver(std::make_shared<DnsClient>(std::vector<NameServer>{server()}));

  auto four = wait(resolver.lookup_ipv4("host.test"));
  ASSERT_TRUE(four.ok()) << four.error().display();
  EXPECT_EQ(*four, (std::vector<address_v4>{v4("192.0.2.1"), v4("192.0.2.2")}));
  auto six = wait(resolver.lookup_ipv6("host.test"));
  ASSERT_TRUE(six.ok()) << six.error().display();
  EXPECT_EQ(*six, std::vector<address_v6>{v6("2001:db8::1")});
  auto texts = wait(resolver.lookup_txt("host.test"));
  ASSERT_TRUE(texts.ok()) << texts.error().display();
  // The two TXT records come back in server order, each with its strings joined.
  EXPECT_EQ(*texts, (std::vector<std::string>{"v=1 hello", "second"}));

  // A name without records of the asked type: an empty answer. No such name: NotFound.
  auto none = wait(resolver.lookup_ipv6("only4.test"));
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_TRUE(none->empty());
  auto no_txt = wait(resolver.lookup_txt("only4.test"));
  ASSERT_TRUE(no_txt.ok()) << no_txt.error().display();
  EXPECT_TRUE(no_txt->empty());
  auto missing = wait(resolver.lookup_ipv4("missing.test"));
  ASSERT_FALSE(missing.ok());
  // An unknown name gives NotFound, with a context naming the host and the record type.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().chain().front(), "DNS lookup of missing.test (A)");

  EXPECT_GT(queries(), 0);
  // The client was given one server on one transport, and the other server socket saw no traffic.
  EXPECT_EQ(other_queries(), 0);
}

TEST_P(PublicResolverTest, ClientCachesAddressesForTheirTtlUntilCleared) {
  PublicResolver resolver(std::make_shared<DnsClient>(std::vector<NameServer>{server()}));
  ASSERT_TRUE(wait(resolver.lookup_ipv4("host.test")).ok());
  const int after_first = queries();

  // Cached (also for a reset resolver, which shares the client).
  auto again = wait(resolver.lookup_ipv4("host.test"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  // The reset resolver shares the DnsClient and so its cache; the query count stays unchanged.
  ASSERT_TRUE(wait(resolver.reset()->lookup_ipv4("host.test")).ok());
  EXPECT_EQ(queries(), after_first);

  resolver.clear_cache();
  ASSERT_TRUE(wait(resolver.lookup_ipv4("host.test")).ok());
  EXPECT_GT(queries(), after_first);

  // TTL 0 is not kept; TXT is never kept.
  const int before = queries();
  ASSERT_TRUE(wait(resolver.lookup_ipv4("short.test")).ok());
  ASSERT_TRUE(wait(resolver.lookup_ipv4("short.test")).ok());
  ASSERT_TRUE(wait(resolver.lookup_txt("host.test")).ok());
  ASSERT_TRUE(wait(resolver.lookup_txt("host.test")).ok());
  // Four lookups, four queries: the TTL-0 answer and both TXT answers each went to the server.
  EXPECT_EQ(queries(), before + 4);
}

INSTANTIATE_TEST_SUITE_P(Transports, PublicResolverTest,
                         ::testing::Values(DnsTransport::Udp, DnsTransport::Tcp),
                         [](const auto& param_info) {
                           // Names the instances "Udp" and "Tcp" in the test output.
                           return param_info.param == DnsTransport::Udp ? "Udp" : "Tcp";
                         });

class DnsClientTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(asio::awaitable<T> task) {
    auto out = run(io_, std::move(task));
    if (!out) ADD_FAILURE() << "the lookup did not finish";
    return std::move(*out);
  }
  asio::io_context io_;
};

TEST_F(DnsClientTest, ServerThatNeverAnswersTimesOutAtTheLimit) {
  TestDnsServer silent(true);
  silent.start();
  for (const NameServer& server : {silent.udp(), silent.tcp()}) {
    SCOPED_TRACE(to_string(server));
    // The 200 ms limit passed to PublicResolver bounds the whole lookup, and it applies to TXT as
    // well as addresses.
    PublicResolver resolver(std::make_shared<DnsClient>(std::vector<NameServer>{server}), 200ms);
    auto answer = wait(resolver.lookup_ipv4("host.test"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind(), ErrorKind::TimedOut);
    auto texts = wait(resolver.lookup_txt("host.test"));
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error().kind(), ErrorKind::TimedOut);
  }
}

TEST_F(DnsClientTest, NextTransportGroupIsAskedWhenTheFirstGivesNoAnswer) {
  TestDnsServer silent(true);
  silent.start();
  TestDnsServer live;
  live.add_a("host.test", "192.0.2.1");
  live.start();
  DnsClient::Options options;
  // Each try is cut off after 100 ms, so the silent UDP server gives up its turn and the TCP
  // server is asked.
  options.try_timeout = 100ms;
  PublicResolver resolver(
      std::make_shared<DnsClient>(std::vector<NameServer>{silent.udp(), live.tcp()}, options));
  auto answer = wait(resolver.lookup_ipv4("host.test"));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(*answer, std::vector<address_v4>{v4("192.0.2.1")});
  // Exactly one TCP query and no UDP query reached the live server.
  EXPECT_EQ(live.tcp_queries, 1);
  EXPECT_EQ(live.udp_queries, 0);
}

TEST_F(DnsClientTest, NoSuchNameEndsTheLookup) {
  TestDnsServer first;
  // An empty table makes this server answer NXDOMAIN for every name.
  first.start();
  TestDnsServer second;
  second.add_a("host.test", "192.0.2.1");
  second.start();
  DnsClient client({first.udp(), second.tcp()});
  // The deadline is an absolute time on DnsClock rather than a duration.
  auto answer = wait(client.lookup_ipv4("host.test", DnsClock::now() + 5s));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), ErrorKind::NotFound);
  // NotFound from the first server ends the lookup, so the second server, which has the record, is
  // never queried.
  EXPECT_EQ(second.tcp_queries, 0);
}

TEST(NameServers, DefaultsAndText) {
  const auto servers = default_name_servers();
  std::vector<std::string> texts;
  for (const auto& s : servers)
    texts.push_back(to_string(s));
  // The defaults list both UDP servers before the TCP ones, each written as
  // address:port/transport.
  EXPECT_EQ(texts, (std::vector<std::string>{"1.1.1.1:53/udp", "9.9.9.9:53/udp", "1.1.1.1:53/tcp",
                                             "9.9.9.9:53/tcp"}));
  // IPv6 addresses are bracketed so the port separator stays unambiguous.
  EXPECT_EQ(to_string(NameServer{asio::ip::make_address("::1"), 5353, DnsTransport::Tcp}),
            "[::1]:5353/tcp");
}

}  // namespace
}  // namespace wendrel
