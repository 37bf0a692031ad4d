/*
 * Keeps the agent's record of its tunnels. register_tunnel files an open record and hands back a
 * TunnelGuard; the copy adds bytes to the guard's counters, and the guard's release or destruction
 * moves the record to a bounded list of ended ones. The registry and all its guards share one
 * state object behind one mutex, so a guard can still end its tunnel after the registry object is
 * gone. session_list renders the newest records as a size-capped JSON array and returns the keys
 * of the ended ones it holds. forget_reported drops those keys, while reject_reported counts a
 * refusal and drops records refused too often; open records are not touched by either.
 */
#include "core/tunnels.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace wendrel {

namespace detail {

// Keys come from next_key and only grow, so `open`, ordered by key, lists tunnels in registration
// order. A key names one record from registration until that record is dropped from `ended`.
struct TunnelRegistryState {
  explicit TunnelRegistryState(TunnelRegistry::Clock c) : clock(std::move(c)) {}

  TunnelRegistry::Clock clock;
  std::atomic<std::uint64_t> next_key{0};

  std::mutex lock;
  std::map<std::uint64_t, TunnelRecord> open;                // under `lock`
  std::deque<std::pair<std::uint64_t, TunnelRecord>> ended;  // under `lock`, oldest first
};

}  // namespace detail

namespace {

// Whole milliseconds, rounded down; a negative estimate counts as 0.
std::uint64_t whole_millis(std::chrono::nanoseconds rtt) {
  // duration_cast truncates toward zero, which for a non-negative value is rounding down:
  // 1,999,999 ns gives 1 ms.
  if (rtt.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
}

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port_text;
  return address.to_string() + ":" + port_text;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_relay_url(std::string_view a, std::string_view b) {
  a = without_trailing_slashes(a);
  b = without_trailing_slashes(b);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Returns the configured entry's own spelling, not the path's. A relay outside the list gives
// nothing and is reported as null.
std::optional<std::string> configured_relay(std::string_view url,
                                            std::span<const std::string> relay_urls) {
  for (const std::string& entry : relay_urls) {
    if (same_relay_url(entry, url)) return entry;
  }
  return std::nullopt;
}

bool contains(std::span<const std::uint64_t> keys, std::uint64_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Ends the tunnel under `key`, if it is still open.
void end_tunnel(detail::TunnelRegistryState& state, std::uint64_t key) {
  ConnectionHandle connection;  // let go after the lock, should it be the last copy
  std::lock_guard<std::mutex> hold(state.lock);
  const auto it = state.open.find(key);
  // A key that has already ended, or was never registered, changes nothing, so ending a tunnel a
  // second time does nothing.
  if (it == state.open.end()) return;
  TunnelRecord record = std::move(it->second);
  state.open.erase(it);

  // The path is read before the handle is dropped, so the ended record keeps the path it ended on;
  // tunnel_session shows that path once `ended` is set.
  if (record.connection) record.path = record.connection->selected_path();
  connection = std::move(record.connection);
  record.ended = state.clock();

  state.ended.emplace_back(key, std::move(record));
  // The oldest records are dropped beyond kMaxEndedTunnels, whether or not they were ever
  // reported.
  while (state.ended.size() > kMaxEndedTunnels)
    state.ended.pop_front();
}

}  // namespace

TunnelSession tunnel_session(const TunnelRecord& record, std::span<const std::string> relay_urls) {
  TunnelSession session;
  session.id = record.id;
  session.node = record.node;
  session.sub = record.sub;
  // The target and proto are joined: "db:5432" and "tcp" give "db:5432/tcp".
  session.tgt = record.target + "/" + record.proto;
  session.since = record.since;
  session.ended = record.ended;

  // An open tunnel shows the connection's current path, an ended one the path it ended on.
  const std::optional<SelectedPath> selected =
      !record.ended && record.connection ? record.connection->selected_path() : record.path;
  // A missing path and the Other kind both show as "unknown". rtt_ms, remote and relay stay empty
  // when their piece is missing.
  session.path = "unknown";
  if (selected) {
    if (selected->rtt) session.rtt_ms = whole_millis(*selected->rtt);
    switch (selected->kind) {
      case SelectedPath::Kind::Direct:
        session.path = "direct";
        session.remote = socket_address_text(selected->address, selected->port);
        break;
      case SelectedPath::Kind::Relay:
        session.path = "relay";
        session.relay = configured_relay(selected->relay_url, relay_urls);
        break;
      case SelectedPath::Kind::Other:
        break;
    }
  }
  // A record without counters reports 0.
  session.tx = record.tx ? record.tx->load(std::memory_order_relaxed) : 0;
  session.rx = record.rx ? record.rx->load(std::memory_order_relaxed) : 0;
  return session;
}

OrderedJson session_to_json(const TunnelSession& session) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
  };
  const auto number_or_null = [](const std::optional<std::uint64_t>& number) {
    return number ? OrderedJson(*number) : OrderedJson(nullptr);
  };
  // Every key is written and absent optionals become null, so each object has the same twelve
  // fields.
  OrderedJson out = OrderedJson::object();
  out["id"] = session.id;
  out["node"] = session.node;
  out["sub"] = session.sub;
  out["tgt"] = session.tgt;
  out["since"] = session.since;
  out["ended"] = number_or_null(session.ended);
  out["path"] = session.path;
  out["relay"] = text_or_null(session.relay);
  out["remote"] = text_or_null(session.remote);
  out["rtt_ms"] = number_or_null(session.rtt_ms);
  out["tx"] = session.tx;
  out["rx"] = session.rx;
  return out;
}

// ---- TunnelGuard ----

TunnelGuard::TunnelGuard(std::shared_ptr<detail::TunnelRegistryState> registry, std::uint64_t key,
                         TunnelCounter tx, TunnelCounter rx)
    : registry_(std::move(registry)), key_(key), tx_(std::move(tx)), rx_(std::move(rx)) {}

// Moving the shared_ptr empties other.registry_, so the moved-from guard's release and destructor
// end nothing.
TunnelGuard::TunnelGuard(TunnelGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      key_(other.key_),
      tx_(std::move(other.tx_)),
      rx_(std::move(other.rx_)) {}

TunnelGuard& TunnelGuard::operator=(TunnelGuard&& other) noexcept {
  if (this != &other) {
    // The tunnel this guard held ends before the guard takes over other's.
    release();
    registry_ = std::move(other.registry_);
    key_ = other.key_;
    tx_ = std::move(other.tx_);
    rx_ = std::move(other.rx_);
  }
  return *this;
}

TunnelGuard::~TunnelGuard() {
  release();
}

void TunnelGuard::add_tx(std::uint64_t bytes) const {
  // After release tx_ is reset, so later adds are dropped.
  if (tx_) tx_->fetch_add(bytes, std::memory_order_relaxed);
}

void TunnelGuard::add_rx(std::uint64_t bytes) const {
  if (rx_) rx_->fetch_add(bytes, std::memory_order_relaxed);
}

void TunnelGuard::release() {
  // Resetting registry_ afterwards makes any later release, including the destructor's, do
  // nothing.
  if (registry_) end_tunnel(*registry_, key_);
  registry_.reset();
  tx_.reset();
  rx_.reset();
}

// ---- TunnelRegistry ----

TunnelRegistry::TunnelRegistry() : TunnelRegistry(Clock(&unix_now)) {}

TunnelRegistry::TunnelRegistry(Clock clock)
    : state_(std::make_shared<detail::TunnelRegistryState>(std::move(clock))) {}

TunnelGuard TunnelRegistry::register_tunnel(std::string node, std::string sub,
                                            std::optional<std::string> who, std::string_view host,
                                            std::uint16_t port, std::string proto,
                                            ConnectionHandle connection) const {
  // The key is the registry's internal handle; `id` is a separate random hex text used in reports.
  const std::uint64_t key = state_->next_key.fetch_add(1, std::memory_order_relaxed);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::array<std::uint8_t, 8> id_bytes{};
  random_bytes(id_bytes);

  TunnelRecord record;
  record.id = to_hex(id_bytes);
  record.since = state_->clock();
  record.node = std::move(node);
  record.sub = std::move(sub);
  record.who = std::move(who);
  record.target = std::string(host) + ":" + std::to_string(port);
  record.proto = std::move(proto);
  record.connection = std::move(connection);
  record.tx = tx;
  record.rx = rx;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    // The record is built outside the lock, and only the insert holds it.
    state_->open.emplace(key, std::move(record));
  }
  // The guard and the record share the same counters, so bytes added through the guard also show
  // on the ended record.
  return TunnelGuard(state_, key, std::move(tx), std::move(rx));
}

SessionList TunnelRegistry::session_list(std::span<const std::string> relay_urls) const {
  // Under the lock: the session records of the last 64 entries, ended (oldest end first) before
  // open (in registration order), each with its key when it is an ended one.
  struct Entry {
    TunnelSession session;
    std::optional<std::uint64_t> ended_key;
  };
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    const std::size_t n = state_->ended.size() + state_->open.size();
    // With 70 ended, 10 open and a cap of 64, skip is 16: the 16 oldest ended records are passed
    // over, leaving 54 ended and 10 open.
    std::size_t skip = n >= kMaxSessionEntries ? n - kMaxSessionEntries : 0;
    entries.reserve(n - skip);
    for (const auto& [key, record] : state_->ended) {
      if (skip > 0) {
        --skip;
        continue;
      }
      entries.push_back({tunnel_session(record, relay_urls), key});
    }
    for (const auto& [key, record] : state_->open) {
      if (skip > 0) {
        --skip;
        continue;
      }
      entries.push_back({tunnel_session(record, relay_urls), std::nullopt});
    }
  }

  // A compact array is "[", the compact entries joined by ",", and "]", so each entry is
  // rendered once and the size of any tail of the list follows from the entry sizes.
  std::vector<std::string> rendered;
  rendered.reserve(entries.size());
  for (const Entry& entry : entries) {
    Result<std::string> text = write_json(session_to_json(entry.session));
    // Nothing is reported when the text cannot be made, so no ended tunnel is dropped unseen.
    if (!text) return {"[]", {}};
    rendered.push_back(std::move(*text));
  }
  // Gives the array's size from entry `first` on: two brackets, the entries, and one comma between
  // each pair. Entries of 10, 20 and 30 characters give 2 + 60 + 2 = 64.
  const auto text_size = [&](std::size_t first) {
    std::size_t size = 2;
    for (std::size_t i = first; i < rendered.size(); ++i)
      size += rendered[i].size();
    if (rendered.size() - first > 1) size += rendered.size() - first - 1;
    return size;
  };
  std::size_t first = 0;
  // The oldest entries are dropped first until the text fits. If even the last entry alone is too
  // big, first reaches the end and the text is "[]".
  while (first < rendered.size() && text_size(first) > kMaxSessionTextBytes)
    ++first;

  SessionList list;
  list.text.reserve(text_size(first));
  list.text += '[';
  for (std::size_t i = first; i < rendered.size(); ++i) {
    if (i > first) list.text += ',';
    list.text += rendered[i];
    // Only ended entries that are actually in the text are reported. Open entries, and ended ones
    // cut for size, keep their records for a later list.
    if (entries[i].ended_key) list.reported_keys.push_back(*entries[i].ended_key);
  }
  list.text += ']';
  return list;
}

// Erases the ended records whose keys are listed; a key that is still open or already dropped
// changes nothing.
void TunnelRegistry::forget_reported(std::span<const std::uint64_t> keys) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  std::erase_if(state_->ended, [&](const auto& entry) { return contains(keys, entry.first); });
}

// Rejection counts persist across calls. A record is dropped once its count reaches
// kMaxSessionRejections, and the number of records dropped is returned.
std::size_t TunnelRegistry::reject_reported(std::span<const std::uint64_t> keys) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  for (auto& [key, record] : state_->ended) {
    if (contains(keys, key)) ++record.rejections;
  }
  return std::erase_if(state_->ended, [](const auto& entry) {
    return entry.second.rejections >= kMaxSessionRejections;
  });
}

// A snapshot in registration order, without counters or paths.
std::vector<OpenTunnel> TunnelRegistry::open_tunnels() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  std::vector<OpenTunnel> tunnels;
  tunnels.reserve(state_->open.size());
  for (const auto& [key, record] : state_->open) {
    tunnels.push_back({record.sub, record.who, record.target, record.since});
  }
  return tunnels;
}

}  // namespace wendrel
