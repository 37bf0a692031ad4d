/*
 * Keeps the endpoint's relay clients, one per relay URL, and passes their datagrams, batch ends
 * and state changes to the handlers given at construction. start_configured and client_for both
 * create clients through start_client, which records each in the by-URL table; configured ones
 * also go into an ordered list that status, home and report read. The tables sit under one mutex
 * so lookups work from any thread, while the clients themselves run on the shared strand. close
 * and shutdown each set the closed flag once, wake waiters on the change signal and close every
 * client, but only close waits for them.
 */
#include "p2p/endpoint_relays.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>

#include "p2p/log.hpp"

namespace wendrel::p2p::detail {
namespace {

// What close() waits on: the clients that have not ended yet.
struct CloseWait {
  // remaining counts the clients whose close has not finished; close() sets it before spawning and
  // each completion handler lowers it on the strand.
  explicit CloseWait(const Strand& strand) : ended(strand) {}
  Signal ended;
  std::size_t remaining = 0;
};

// Gives the per-relay text in report(); duration_cast truncates, so a latency of 12.7 ms reads
// "connected in 12 ms".
std::string state_text(const RelayState& state) {
  switch (state.kind) {
    case RelayState::Kind::Connected:
      return "connected in " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(state.latency).count()) +
             " ms";
    case RelayState::Kind::Connecting:
      return state.last_error ? "connecting (last error: " + *state.last_error + ")" : "connecting";
    case RelayState::Kind::Disconnected:
      return state.last_error ? "unreachable (" + *state.last_error + ")" : "disconnected";
  }
  return "unknown";
}

}  // namespace

// A null resolver is replaced by system_resolver(); changed_ is shared so each client's state
// handler holds its own reference to it.
EndpointRelays::EndpointRelays(const Strand& strand, SigningKeyPair key,
                               std::shared_ptr<Resolver> resolver, RelayClientOptions options,
                               DatagramHandler on_datagram, ChangeHandler on_change,
                               std::function<void()> on_batch_end)
    : strand_(strand),
      key_(std::move(key)),
      resolver_(resolver ? std::move(resolver) : system_resolver()),
      options_(std::move(options)),
      on_datagram_(std::move(on_datagram)),
      on_change_(std::move(on_change)),
      on_batch_end_(std::move(on_batch_end)),
      changed_(std::make_shared<Signal>(strand_)) {}

EndpointRelays::~EndpointRelays() = default;

void EndpointRelays::start_configured(const std::vector<RelayUrl>& urls) {
  for (const RelayUrl& url : urls) {
    // Duplicate URLs start one client; a URL already started through client_for is skipped here
    // and so never enters configured_.
    if (find(url.text())) continue;
    auto client = start_client(url);
    // start_client takes the lock itself, so it is taken again only after that call returns.
    std::lock_guard<std::mutex> hold(lock_);
    configured_.emplace_back(url, std::move(client));
  }
}

std::shared_ptr<RelayClient> EndpointRelays::find(std::string_view text) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = by_url_.find(text);
  return it == by_url_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RelayClient>> EndpointRelays::all() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<RelayClient>> out;
  out.reserve(by_url_.size());
  for (const auto& [text, client] : by_url_)
    out.push_back(client);
  return out;
}

std::shared_ptr<RelayClient> EndpointRelays::start_client(const RelayUrl& url) {
  RelayClient::Handlers handlers;
  // The URL is captured by value, so every datagram arrives tagged with the relay that carried it.
  handlers.on_datagram = [on = on_datagram_, url](const EndpointId& src,
                                                  std::span<const std::uint8_t> datagram) {
    on(url, src, datagram);
  };
  handlers.on_batch_end = on_batch_end_;
  // The new state is ignored; readers ask the client for it afterwards.
  handlers.on_state = [changed = changed_, on = on_change_](const RelayState&) {
    changed->notify();
    on();
  };
  auto client = RelayClient::start(strand_, url, key_, resolver_, std::move(handlers), options_);
  std::lock_guard<std::mutex> hold(lock_);
  by_url_.emplace(url.text(), client);
  return client;
}

std::vector<RelayConnectionStatus> EndpointRelays::status() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<RelayConnectionStatus> out;
  out.reserve(configured_.size());
  for (const auto& [url, client] : configured_)
    out.push_back(RelayConnectionStatus{url, client->state()});
  return out;
}

std::optional<RelayUrl> EndpointRelays::home() const {
  if (closed_) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [url, client] : configured_) {
    // The home relay is the first configured relay that is connected right now.
    if (client->state().kind == RelayState::Kind::Connected) return url;
  }
  return std::nullopt;
}

std::string EndpointRelays::report() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::optional<RelayUrl> chosen;
  std::string each;
  for (const auto& [url, client] : configured_) {
    RelayState state = client->state();
    // Picks the same relay home() would, so report and home agree.
    if (!chosen && state.kind == RelayState::Kind::Connected) chosen = url;
    each += "; " + url.text() + " " + state_text(state);
  }
  return "home relay " + (chosen ? chosen->text() : std::string("none")) + each;
}

std::shared_ptr<RelayClient> EndpointRelays::client_for(const RelayUrl& url) {
  // After close or shutdown no client is started and callers get nullptr.
  if (closed_) return nullptr;
  if (auto client = find(url.text())) return client;
  logger()->debug("starting a relay client for {}", url.text());
  return start_client(url);
}

bool EndpointRelays::send(const RelayPath& path, std::span<const std::uint8_t> datagram) {
  auto client = find(path.relay_url);
  return client && client->send(path.peer, datagram);
}

void EndpointRelays::reconnect_all() {
  if (closed_) return;
  for (auto& client : all())
    client->reconnect_now();
}

asio::awaitable<void> EndpointRelays::close(SteadyClock::time_point deadline) {
  if (closed_) co_return;
  closed_ = true;
  changed_->notify();
  std::vector<std::shared_ptr<RelayClient>> clients = all();
  if (clients.empty()) co_return;
  auto wait = std::make_shared<CloseWait>(strand_);
  wait->remaining = clients.size();
  for (auto& client : clients) {
    asio::co_spawn(
        strand_, [client = client]() -> asio::awaitable<void> { co_await client->close(); },
        asio::bind_executor(strand_, [wait](std::exception_ptr) {
          --wait->remaining;
          wait->ended.notify();
        }));
  }
  auto waiting = wait_until(
      strand_, wait->ended, deadline, [wait] { return wait->remaining == 0; }, wait);
  // False when the deadline passed with clients still closing; they keep running.
  bool all = co_await std::move(waiting);
  if (!all) logger()->debug("relay clients still closing at the close deadline");
}

// Like close() but detached: nothing waits for the clients to end.
void EndpointRelays::shutdown() {
  if (closed_) return;
  closed_ = true;
  changed_->notify();
  for (auto& client : all()) {
    asio::co_spawn(
        strand_, [client = client]() -> asio::awaitable<void> { co_await client->close(); },
        asio::detached);
  }
}

}  // namespace wendrel::p2p::detail
