/*
 * Supplies the operating system's resolver. Each address lookup runs getaddrinfo on a detached
 * thread while the calling coroutine waits on a timer, on a strand created for that lookup. The
 * thread stores its answer in a shared Lookup and posts a wake-up that moves the timer's expiry to
 * the past. If five seconds pass first, the coroutine reports a time-out and the thread's later
 * answer is dropped. The IPv4 and IPv6 lookups each run a full lookup and keep only their own
 * family; TXT lookups always fail and nothing is cached.
 */
#include "p2p/resolver.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "p2p/socket_types.hpp"

namespace wendrel::p2p {
namespace {

// Bounds only how long the coroutine waits; the thread running getaddrinfo is not stopped when
// this passes.
constexpr auto kLookupLimit = std::chrono::seconds(5);

using Addresses = std::vector<asio::ip::address>;

// The operating system's lookup of `host`, blocking.
Result<Addresses> blocking_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
#if defined(EAI_SYSTEM)
    // EAI_SYSTEM means the reason for the failure is in errno, not in the return code.
    const std::string cause = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
#elif defined(_WIN32)
    const std::string cause = gai_strerrorA(rc);
#else
    const std::string cause = gai_strerror(rc);
#endif
    // Only a name with no addresses counts as NotFound; every other getaddrinfo failure is
    // reported as Other.
    const ErrorKind kind =
        (rc == EAI_NONAME || rc == EAI_NODATA) ? ErrorKind::NotFound : ErrorKind::Other;
    return fail(Error(cause, kind).context("failed to resolve " + host));
  }
  Addresses addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    std::optional<asio::ip::address> address;
    // The size checks keep each memcpy from reading past an address shorter than its family needs;
    // entries of any other family are skipped.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      // The scope id is kept so that a link-local IPv6 address stays usable.
      address = asio::ip::address_v6(bytes, in6.sin6_scope_id);
    }
    // Duplicates are dropped, and each address keeps the place it first had in the system's order;
    // an answer with no usable entries gives an empty list.
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  freeaddrinfo(list);
  return addresses;
}

// A lookup in flight, shared by the waiting coroutine and the thread that asks the system.
struct Lookup {
  std::mutex lock;
  std::optional<Result<Addresses>> result;
  // The coroutine clears this under the lock before the timer is destroyed, so the thread posts
  // only while the timer exists.
  asio::steady_timer* timer = nullptr;  // set while the coroutine waits
};

// Runs on a strand of its own, so the wake-up posted by the thread is ordered with the wait.
// (The result is wrapped in an optional, which co_spawn can default-construct; it always holds
// a value.)
asio::awaitable<std::optional<Result<Addresses>>> lookup_on_strand(std::string host) {
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  asio::steady_timer timer(executor);
  timer.expires_after(kLookupLimit);
  {
    std::lock_guard<std::mutex> hold(lookup->lock);
    lookup->timer = &timer;
  }
  // However the coroutine ends (its frame may also be destroyed with the runtime), the thread
  // no longer touches the timer after this.
  struct Detach {
    std::shared_ptr<Lookup> lookup;
    ~Detach() {
      std::lock_guard<std::mutex> hold(lookup->lock);
      lookup->timer = nullptr;
    }
  } detach{lookup};

  try {
    // The thread holds its own reference to the Lookup, so it can finish after the coroutine is
    // gone; it stores the answer even when nobody waits any more.
    std::thread([lookup, host] {
      auto result = blocking_lookup(host);
      std::lock_guard<std::mutex> hold(lookup->lock);
      lookup->result = std::move(result);
      if (lookup->timer == nullptr) return;
      // The wake-up runs on the coroutine's strand, so it cannot interleave with the coroutine.
      // Setting the expiry to the earliest time point cancels the pending wait, which then
      // completes at once.
      asio::post(lookup->timer->get_executor(), [lookup] {
        std::lock_guard<std::mutex> held(lookup->lock);
        if (lookup->timer) lookup->timer->expires_at(asio::steady_timer::time_point::min());
      });
    }).detach();
  } catch (const std::system_error& e) {
    // If the thread cannot be started, the lookup fails at once without waiting on the timer.
    co_return Result<Addresses>(fail(Error(e.what()).context("failed to resolve " + host)));
  }

  asio::error_code ignored;
  // The wait ends at the time limit or when the wake-up cancels it. The error code is not needed,
  // because whether a result was stored tells the two cases apart.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard<std::mutex> hold(lookup->lock);
  if (lookup->result) co_return std::move(lookup->result);
  co_return Result<Addresses>(fail(Error("lookup of " + host + " timed out", ErrorKind::TimedOut)));
}

asio::awaitable<Result<Addresses>> os_lookup(std::string host) {
  auto executor = co_await asio::this_coro::executor;
  // Each lookup gets a new strand, so its coroutine and the posted wake-up never run at the same
  // time, even on a multi-threaded runtime.
  auto result = co_await asio::co_spawn(asio::make_strand(executor),
                                        lookup_on_strand(std::move(host)), asio::use_awaitable);
  co_return std::move(*result);
}

class SystemResolver final : public Resolver {
 public:
  std::string describe() const override { return "SystemResolver"; }

  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) override {
    auto all = co_await os_lookup(std::move(host));
    // Errors pass through unchanged. A host that has only IPv6 addresses gives an empty list here,
    // not an error.
    if (!all) co_return std::move(all).failure();
    std::vector<asio::ip::address_v4> out;
    for (const auto& address : *all) {
      if (address.is_v4()) out.push_back(address.to_v4());
    }
    co_return out;
  }

  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) override {
    auto all = co_await os_lookup(std::move(host));
    if (!all) co_return std::move(all).failure();
    std::vector<asio::ip::address_v6> out;
    for (const auto& address : *all) {
      if (address.is_v6()) out.push_back(address.to_v6());
    }
    co_return out;
  }

  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string host) override {
    co_return fail(Error("no response").context("TXT lookup of " + host));
  }

  // Nothing is cached, so there is nothing to forget.
  void clear_cache() override {}

  std::shared_ptr<Resolver> reset() const override { return std::make_shared<SystemResolver>(); }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  return std::make_shared<SystemResolver>();
}

}  // namespace wendrel::p2p
