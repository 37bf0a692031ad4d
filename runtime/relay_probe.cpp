/*
 * Checks whether a relay URL can be reached from this machine. `probe_address` cuts a host and
 * port out of the URL text. `probe_target` resolves the host and tries one TCP connection on its
 * own io_context within a fixed limit. `probe_relay` runs that blocking work on the blocking pool
 * from a coroutine and logs the result. Every outcome, failures included, ends up as one line of
 * text rather than an error.
 */
#include "runtime/relay_probe.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace wendrel {
namespace {

// Bounds the TCP connect only; name resolution before it runs without this limit.
constexpr auto kConnectLimit = std::chrono::seconds(5);

// from_chars does not accept a leading "+", so it is cut here and "+443" reads as 443. "", "-1",
// "443x" and "70000" are all refused, either through the error code or because ptr stops short of
// end.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return port;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

ProbeAddress probe_address(std::string_view url) {
  std::optional<std::string_view> scheme;
  std::string_view rest = url;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    scheme = url.substr(0, at);
    rest = url.substr(at + 3);
  }
  const std::uint16_t default_port = (scheme && equal_ignoring_ascii_case(*scheme, "http"))
                                         ? std::uint16_t{80}
                                         : std::uint16_t{443};
  // Without a "/", find returns npos and substr keeps the whole rest.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = authority.substr(0, colon);
    // A host part with another ":" (for example "[::1]" from "[::1]:8443") is never split, so the
    // whole authority becomes the host with the default port. A non-numeric tail such as "r:abc"
    // also falls through to the default port.
    if (host.find(':') == std::string_view::npos) {
      if (auto port = read_port(authority.substr(colon + 1))) {
        return ProbeAddress{std::string(host), *port};
      }
    }
  }
  return ProbeAddress{std::string(authority), default_port};
}

std::string probe_target(std::string_view url) {
  const ProbeAddress target = probe_address(url);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  // Resolution blocks this thread; a failure is reported as text together with the resolver's
  // message.
  auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
  if (ec) {
    return fmt::format("{}:{} does not resolve here ({})", target.host, target.port, ec.message());
  }
  std::vector<asio::ip::tcp::endpoint> addresses;
  for (const auto& entry : results)
    addresses.push_back(entry.endpoint());
  if (addresses.empty()) return fmt::format("{}:{} resolves to nothing", target.host, target.port);

  // Every resolved address is listed in the text, even though only the first is tried.
  std::string joined;
  for (const auto& address : addresses) {
    if (!joined.empty()) joined += ", ";
    joined += endpoint_text(address);
  }

  asio::ip::tcp::socket socket(io);
  std::optional<asio::error_code> outcome;
  // The handler only records the outcome; run_for drives the io_context for at most kConnectLimit.
  socket.async_connect(addresses.front(), [&](const asio::error_code& e) { outcome = e; });
  io.run_for(kConnectLimit);
  // No outcome means the connect is still pending at the limit. Closing the socket cancels it, and
  // restart plus run lets the aborted handler finish before returning, since it writes `outcome`
  // by reference. Its operation_aborted is then overwritten with timed_out.
  if (!outcome) {
    asio::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    outcome = asio::error::timed_out;
  }
  const auto ms = elapsed_ms();
  // An empty error code means the connect succeeded.
  if (!*outcome) {
    asio::error_code ignored;
    socket.close(ignored);
    return fmt::format("{}:{} -> {}; TCP connected in {} ms", target.host, target.port, joined, ms);
  }
  return fmt::format("{}:{} -> {}; TCP to {} failed after {} ms ({})", target.host, target.port,
                     joined, endpoint_text(addresses.front()), ms, outcome->message());
}

asio::awaitable<void> probe_relay(std::string url, std::string binding) {
  static const auto lg = log::logger("wendrel_agent::supervisor");
  std::string text;
  try {
    // Runs on the blocking pool because resolution and connect block the thread. An exception from
    // the pool or from `probe_target` becomes "check failed: …" instead of escaping the coroutine.
    auto probing = run_blocking([url] { return probe_target(url); });
    text = co_await std::move(probing);
  } catch (const std::exception& e) {
    text = fmt::format("check failed: {}", e.what());
  }
  // The message is formatted only when info logging is enabled for this target.
  if (lg->should_log(spdlog::level::info)) {
    log::info(lg, fmt::format("relay reachability from this machine: {}", text),
              {{"binding", binding}});
  }
}

}  // namespace wendrel
