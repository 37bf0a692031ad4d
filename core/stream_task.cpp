// The stream task: one tunnel from its open frame to its end.
#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/agent.hpp"
#include "core/blocking_job.hpp"
#include "core/proto.hpp"
#include "core/tunnel_copy.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

// Four decimal numbers of at most three digits, each 0 to 255 without leading zeros, joined by
// dots: the only text an IPv4 literal may be.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.'), text.size());
    const std::string_view part = text.substr(0, end);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    text.remove_prefix(end + 1);
  }
}

const std::shared_ptr<spdlog::logger>& agent_logger() {
  static const std::shared_ptr<spdlog::logger> logger = log::logger(kAgentLogTarget);
  return logger;
}

// ---------------------------------------------------------------------------------------------
// The host lookup on the system lookup pool

using Addresses = std::vector<asio::ip::address>;

// A lookup running on the pool while its caller waits (no time limit of its own).
template <class CompletionToken>
auto async_system_lookup(asio::thread_pool& pool, SystemLookup lookup, std::string host,
                         CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result<Addresses>)>(
      [&pool](auto handler, SystemLookup job, std::string name) {
        using Core = blocking_job::Core<decltype(handler)>;
        auto executor = asio::get_associated_executor(handler);
        auto core = std::make_shared<Core>(std::move(handler));
        // Ends when the pool job cancels it, or is destroyed with the io_context.
        blocking_job::start_wait(core, executor, asio::steady_timer::time_point::max(),
                                 [](const std::shared_ptr<Core>&) {});
        asio::post(pool, [core, job = std::move(job), name = std::move(name)]() mutable {
          Result<Addresses> result = job(name);
          blocking_job::deliver(core, std::move(result));
        });
      },
      token, std::move(lookup), std::move(host));
}

// The addresses of the target's host, in the order the system gave them: an IP literal as it
// is, any other host through the system's lookup (no time limit of its own).
asio::awaitable<Result<Addresses>> resolve_host(const EndpointContext& context,
                                                const std::string& host) {
  if (auto literal = literal_address(host)) co_return Addresses{*literal};
  auto looking =
      async_system_lookup(system_lookup_pool(), context.lookup, host, asio::use_awaitable);
  Result<Addresses> found = co_await std::move(looking);
  co_return found;
}

bool is_self_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_admitted(const EndpointContext& context, const asio::ip::address& address,
                 std::uint16_t port, std::string_view proto) {
  if (is_forbidden_address(address)) return false;
  return std::any_of(context.allow.begin(), context.allow.end(),
                     [&](const AllowEntry& entry) { return admits(entry, address, port, proto); });
}

// Answers the client's open frame with a refusal. Whether the reply arrives is not looked at:
// the task ends with its own error either way, and releasing the stream ends it.
asio::awaitable<void> refuse(p2p::SendStream& send, std::string reason) {
  const OpenReply reply{false, std::move(reason)};
  auto writing = write_reply_frame(send, reply);
  Result<void> ignored = co_await std::move(writing);
  (void)ignored;
}

// The path of a connection, read through a copy of its handle.
class ConnectionPath final : public PathSource {
 public:
  explicit ConnectionPath(p2p::Connection connection) : connection_(std::move(connection)) {}

  std::optional<SelectedPath> selected_path() const override {
    std::optional<p2p::PathInfo> path = connection_.selected_path();
    if (!path) return std::nullopt;
    return to_selected_path(*path);
  }

 private:
  p2p::Connection connection_;
};

}  // namespace

std::optional<asio::ip::address> literal_address(std::string_view host) {
  // A zone ("fe80::1%eth0") is not the standard form; such a host goes to the lookup.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  // Only the dotted quad is an IPv4 literal, and brackets belong to URLs, whatever forms the
  // system's own parser takes besides ("1.2.3", "[::1]" on Windows).
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (host.find(':') == std::string_view::npos && !dotted_quad(host)) return std::nullopt;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port_text;
  return address.to_string() + ":" + port_text;
}

SelectedPath to_selected_path(const p2p::PathInfo& path) {
  SelectedPath out;
  out.rtt = path.rtt;
  switch (path.kind) {
    case p2p::PathInfo::Kind::Direct:
      out.kind = SelectedPath::Kind::Direct;
      out.address = path.remote.address();
      out.port = path.remote.port();
      break;
    case p2p::PathInfo::Kind::Relay:
      out.kind = SelectedPath::Kind::Relay;
      out.relay_url = path.relay_url;
      break;
    case p2p::PathInfo::Kind::Other:
      out.kind = SelectedPath::Kind::Other;
      break;
  }
  return out;
}

ConnectionHandle path_source(p2p::Connection connection) {
  return std::make_shared<const ConnectionPath>(std::move(connection));
}

Result<void> check_target_policy(const EndpointContext& context,
                                 std::span<const asio::ip::address> addresses, std::uint16_t port,
                                 std::string_view proto) {
  for (const asio::ip::address& address : addresses) {
    if (!context.gateway) {
      if (!is_self_address(address)) {
        return fail(Error("this agent reaches only its own machine", ErrorKind::PermissionDenied));
      }
    } else if (!is_admitted(context, address, port, proto)) {
      return fail(Error("target is not on the allow-list", ErrorKind::PermissionDenied));
    }
  }
  return Result<void>();
}

asio::awaitable<Result<void>> serve_stream(std::string peer_id, p2p::SendStream send,
                                           p2p::RecvStream recv, p2p::Connection connection,
                                           std::shared_ptr<PassVerifier> verifier,
                                           std::shared_ptr<const EndpointContext> context) {
  // 1. The open frame; nothing is answered when it does not read.
  auto reading = read_frame(recv);
  Result<Open> open = co_await std::move(reading);
  if (!open) co_return fail(std::move(open).error().context("read open frame"));

  // 2. The pass, spent here whatever the later steps decide.
  Result<PassClaims, PassError> claims = verify_pass(*verifier, open->pass, peer_id, unix_now());
  if (!claims) {
    const std::string reason(pass_error_text(claims.error()));
    auto refusing = refuse(send, reason);
    co_await std::move(refusing);
    co_return fail(Error(reason, ErrorKind::PermissionDenied).context("pass refused"));
  }
  const Target& target = claims->tgt;
  // A peer with a valid pass may look for a direct path with us; a stranger who only knows our
  // id stays on the path it came by, and nothing it says makes us send anywhere.
  connection.accept_paths();

  // 3. The target's addresses.
  auto resolving = resolve_host(*context, target.host);
  Result<Addresses> addresses = co_await std::move(resolving);
  if (!addresses) {
    auto refusing = refuse(send, "resolve target");
    co_await std::move(refusing);
    co_return fail(std::move(addresses).error().context("resolve target"));
  }
  if (addresses->empty()) {
    auto refusing = refuse(send, "target does not resolve");
    co_await std::move(refusing);
    co_return fail(Error("target does not resolve", ErrorKind::NotFound));
  }

  // 4. The policy judges every address; the first one is used.
  Result<void> allowed = check_target_policy(*context, *addresses, target.port, target.proto);
  if (!allowed) {
    auto refusing = refuse(send, allowed.error().message());
    co_await std::move(refusing);
    co_return allowed;
  }
  const asio::ip::tcp::endpoint chosen(addresses->front(), target.port);

  // 5. TCP, whatever `proto` says; the system's connect time-out applies.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code connect_error;
  auto connecting =
      socket.async_connect(chosen, asio::redirect_error(asio::use_awaitable, connect_error));
  co_await std::move(connecting);
  if (connect_error) {
    Error error = Error::from_code(connect_error);
    auto refusing = refuse(send, "target unreachable: " + error.message());
    co_await std::move(refusing);
    co_return fail(std::move(error));
  }

  // What the client sends goes out at once: a tunnel carries whatever the client's own
  // connection did, small writes included, without adding the delay of Nagle's algorithm.
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  // 6. The accepting reply.
  const OpenReply accepted{true, std::nullopt};
  auto answering = write_reply_frame(send, accepted);
  Result<void> answered = co_await std::move(answering);
  if (!answered) co_return answered;

  // 7.
  log::info(agent_logger(), "tunnel opened",
            {{"sub", claims->sub},
             {"target", socket_address_text(chosen.address(), chosen.port())},
             {"jti", claims->jti}});

  // 8. The record, under the pass's host as written.
  TunnelGuard guard;
  if (context->registry) {
    guard = context->registry->register_tunnel(peer_id, claims->sub, claims->who, target.host,
                                               target.port, target.proto, path_source(connection));
  }

  // 9. The copy; how it ended is nobody's concern.
  auto copying = copy_tunnel(recv, send, socket, guard.active() ? &guard : nullptr);
  Result<void> copied = co_await std::move(copying);
  (void)copied;

  // 10. The record closes first; the stream halves and the socket go with this frame.
  guard.release();
  co_return Result<void>();
}

asio::awaitable<void> run_stream_task(std::string peer_id, p2p::SendStream send,
                                      p2p::RecvStream recv, p2p::Connection connection,
                                      std::shared_ptr<PassVerifier> verifier,
                                      std::shared_ptr<const EndpointContext> context) {
  auto serving = serve_stream(std::move(peer_id), std::move(send), std::move(recv),
                              std::move(connection), std::move(verifier), std::move(context));
  Result<void> served = co_await std::move(serving);
  if (!served) {
    const std::string text = "tunnel ended: " + served.error().display();
    log::debug(agent_logger(), text);
  }
}

}  // namespace wendrel
