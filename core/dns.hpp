// The program's name resolution for the transport.
//
// `Layered` asks its layers in order (normally the operating system, then public name servers),
// keeps non-empty address answers for a while and logs when a fallback layer had to answer.
// `OsResolver` asks the operating system (getaddrinfo off the async workers, bounded wait).
// `PublicResolver` asks a `DnsClient`: plain DNS to a fixed, ordered list of name servers over
// UDP or TCP, independent of the system's DNS configuration.
//
// Errors: a time-out has kind TimedOut; `no_response_error()` when nothing could be asked; a
// failed system lookup carries the system's error as its cause.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/resolver.hpp"
#include "support/result.hpp"

namespace wendrel {

using DnsClock = std::chrono::steady_clock;

// The error of a lookup that nobody could answer (e.g. TXT from the operating system).
Error no_response_error();

// ---------------------------------------------------------------------------------------------
// DNS client

enum class DnsTransport { Udp, Tcp };

struct NameServer {
  asio::ip::address address;
  std::uint16_t port = 53;
  DnsTransport transport = DnsTransport::Udp;
};

// 1.1.1.1 and 9.9.9.9 over UDP, then the same two over TCP, all on port 53.
std::vector<NameServer> default_name_servers();

// "1.1.1.1:53/udp", "[::1]:5353/tcp".
std::string to_string(const NameServer& server);

// Plain DNS client for A, AAAA and TXT lookups.
//
// The name servers are tried in list order: consecutive servers of one transport form a group
// that is asked together (each server in turn, `try_timeout` each), and the next group is asked
// only when the whole group failed to give an answer (time-out, refused, server failure). A
// definite answer ends the lookup: records, "no records of that type" (an empty list) or "no such
// name" (an error of kind NotFound).
//
// Each lookup runs on a small pool of its own threads and never past its deadline, so a slow or
// dead name server holds a thread for no longer than the caller waits. Address answers are kept
// in a small cache for their DNS time-to-live (at most 5 minutes); TXT answers are not kept.
// Safe to use from any thread.
class DnsClient {
 public:
  struct Options {
    // Time given to one server for one try before the next server is asked.
    std::chrono::milliseconds try_timeout{1000};
    // Tries per server within a group.
    int tries = 1;
  };

  explicit DnsClient(std::vector<NameServer> servers);
  DnsClient(std::vector<NameServer> servers, Options options);
  ~DnsClient();
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;

  // "DnsClient { name_servers: [1.1.1.1:53/udp, ...] }".
  std::string describe() const;

  // The answers in the order the server gave them; waits no longer than `deadline` (then an
  // error of kind TimedOut).
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host, DnsClock::time_point deadline);
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host, DnsClock::time_point deadline);
  // One text per TXT record, its character-strings joined.
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host,
                                                               DnsClock::time_point deadline);

  // Forgets the cached answers.
  void clear_cache();

  struct State;  // defined in dns.cpp

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Resolvers

// Looks a host up in the operating system: every address it gives, both families, ports
// dropped, in the system's order. Blocking.
using SystemLookup = std::function<Result<std::vector<asio::ip::address>>(const std::string&)>;

// getaddrinfo(host, port 0).
Result<std::vector<asio::ip::address>> getaddrinfo_lookup(const std::string& host);

// The bounded pool that runs the system lookups of every resolver of the process.
//
// When all its threads are busy (a hung system resolver), further lookups queue: their callers
// still stop waiting at their own limit, and a queued lookup whose caller has stopped waiting is
// dropped without asking the system once a thread is free. So a hung system resolver ties up at
// most this many threads, and never delays anything but system lookups.
inline constexpr std::size_t kSystemLookupThreads = 8;
asio::thread_pool& system_lookup_pool();

// Asks the operating system. TXT lookups fail at once with `no_response_error()`.
class OsResolver : public p2p::Resolver {
 public:
  struct Options {
    SystemLookup lookup = getaddrinfo_lookup;
    // Counted from the call; the wait ends then even if the system lookup is still running.
    std::chrono::milliseconds limit{5000};
    // Null: `system_lookup_pool()`.
    asio::thread_pool* pool = nullptr;
  };

  OsResolver() = default;
  explicit OsResolver(Options options) : options_(std::move(options)) {}

  std::string describe() const override;  // "OsResolver"
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string host) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string host) override;
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  void clear_cache() override {}
  std::shared_ptr<p2p::Resolver> reset() const override;

 private:
  Options options_;
};

// Asks a shared `DnsClient`, each lookup bounded by `limit` (then an error of kind TimedOut).
class PublicResolver : public p2p::Resolver {
 public:
  explicit PublicResolver(std::shared_ptr<DnsClient> client,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::string describe() const override;  // "PublicResolver { client: DnsClient {...} }"
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string host) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string host) override;
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  // Clears the client's cache.
  void clear_cache() override;
  // A new resolver sharing the same client.
  std::shared_ptr<p2p::Resolver> reset() const override;

 private:
  std::shared_ptr<DnsClient> client_;
  std::chrono::milliseconds limit_;
};

// Asks its layers in order and keeps address answers.
//
// An IPv4 or IPv6 lookup is served from the cache when an entry for exactly that host text and
// family is younger than `ttl`. Otherwise the layers are asked one after the other; the first
// that gives at least one address answers (logged when it is not the first layer), and its
// answer is cached. When none gives an address: the last layer error if any layer failed, else
// an empty answer, and nothing is cached. TXT lookups give the first layer answer that is not an
// error (even an empty one) and are neither cached nor logged.
//
// `reset` gives a new object over the layers' resets that shares this one's cache.
class Layered : public p2p::Resolver {
 public:
  using Layers = std::vector<std::shared_ptr<p2p::Resolver>>;
  using Clock = std::function<DnsClock::time_point()>;

  explicit Layered(Layers layers, DnsClock::duration ttl = std::chrono::seconds(60),
                   Clock clock = &DnsClock::now);

  // The program's resolver: the operating system, then the public name servers.
  static std::shared_ptr<Layered> standard(
      std::vector<NameServer> servers = default_name_servers());

  // "Layered { layers: [...], cache: N entries, ttl: 60s }".
  std::string describe() const override;
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string host) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string host) override;
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  // Empties the cache, then clears each layer's cache in order.
  void clear_cache() override;
  std::shared_ptr<p2p::Resolver> reset() const override;

  struct Cache;  // defined in dns.cpp

 private:
  Layered(std::shared_ptr<const Layers> layers, std::shared_ptr<Cache> cache,
          DnsClock::duration ttl, Clock clock);

  std::shared_ptr<const Layers> layers_;
  std::shared_ptr<Cache> cache_;
  DnsClock::duration ttl_;
  Clock clock_;
};

}  // namespace wendrel
