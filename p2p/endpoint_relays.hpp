// The relay clients of one endpoint: one for each configured relay, started with the endpoint,
// and one for each other relay that connect() named, started on first use. They all run on the
// endpoint's strand with the endpoint's key.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/relay_paths.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/resolver.hpp"
#include "p2p/signal.hpp"
#include "support/crypto.hpp"

namespace wendrel::p2p::detail {

using SteadyClock = std::chrono::steady_clock;

// Waits on `signal` until `ready()` holds or `deadline` passes, and gives ready(). `owner`
// keeps the signal alive for the deadline's timer. Runs on `strand`, where the signal lives.
template <class Ready>
asio::awaitable<bool> wait_until(const Strand& strand, Signal& signal,
                                 SteadyClock::time_point deadline, Ready ready,
                                 std::shared_ptr<void> owner) {
  asio::steady_timer timer(strand, deadline);
  timer.async_wait([&signal, owner](std::error_code ec) {
    if (!ec) signal.notify();
  });
  for (;;) {
    if (ready()) co_return true;
    if (SteadyClock::now() >= deadline) co_return false;
    bool woke = co_await signal.wait();
    if (!woke) co_return ready();
  }
}

class EndpointRelays {
 public:
  // A datagram `src` sent us through the relay at `relay`. Called on the strand; the bytes are
  // valid during the call only.
  using DatagramHandler = std::function<void(const RelayUrl& relay, const EndpointId& src,
                                             std::span<const std::uint8_t> datagram)>;
  // Some client's state changed. Called on the strand.
  using ChangeHandler = std::function<void()>;

  // `on_batch_end` runs after each batch of datagrams a client delivered together.
  EndpointRelays(const Strand& strand, SigningKeyPair key, std::shared_ptr<Resolver> resolver,
                 RelayClientOptions options, DatagramHandler on_datagram, ChangeHandler on_change,
                 std::function<void()> on_batch_end = {});
  ~EndpointRelays();
  EndpointRelays(const EndpointRelays&) = delete;
  EndpointRelays& operator=(const EndpointRelays&) = delete;

  // Starts a client for each distinct URL, in order. Called once, before the endpoint is handed
  // out.
  void start_configured(const std::vector<RelayUrl>& urls);

  // --- any thread ---
  std::vector<RelayConnectionStatus> status() const;
  // The first configured relay that is connected; none once closed.
  std::optional<RelayUrl> home() const;
  // The network report: each configured relay's state and how long its connection took.
  std::string report() const;

  // --- the strand ---
  // The client for `url`: the configured one, or one started now. None once closed.
  std::shared_ptr<RelayClient> client_for(const RelayUrl& url);
  // Hands a packet of a relay path to its relay's client; false when it was dropped.
  bool send(const RelayPath& path, std::span<const std::uint8_t> datagram);
  // Notified on every change of a client's state and when the relays close.
  Signal& changed() { return *changed_; }
  const std::shared_ptr<Signal>& changed_owner() const { return changed_; }
  bool closed() const { return closed_; }
  // Has every client check its connection, or try again at once.
  void reconnect_all();
  // Closes every client, waiting for them until `deadline` at most.
  asio::awaitable<void> close(SteadyClock::time_point deadline);
  // Closes every client without waiting.
  void shutdown();

 private:
  std::shared_ptr<RelayClient> start_client(const RelayUrl& url);

  Strand strand_;
  SigningKeyPair key_;
  std::shared_ptr<Resolver> resolver_;
  RelayClientOptions options_;
  DatagramHandler on_datagram_;
  ChangeHandler on_change_;
  std::function<void()> on_batch_end_;
  std::shared_ptr<Signal> changed_;

  // The clients start (and may call back on the strand) while the configured ones are being
  // set up, so the tables have a lock, never held while a client is called.
  mutable std::mutex lock_;
  std::vector<std::pair<RelayUrl, std::shared_ptr<RelayClient>>> configured_;
  // Every client by its URL's text, the configured ones included.
  std::map<std::string, std::shared_ptr<RelayClient>, std::less<>> by_url_;
  std::atomic<bool> closed_{false};  // set on the strand

  std::shared_ptr<RelayClient> find(std::string_view text) const;
  std::vector<std::shared_ptr<RelayClient>> all() const;
};

}  // namespace wendrel::p2p::detail
