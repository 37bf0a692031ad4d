/*
 * Turns a binding's signing key and endpoint configuration into an `AgentConfig`, then starts the
 * agent from it. `agent_config` decodes the portal keys, sets the gateway flag and parses the
 * allow-list. `start_binding_endpoint` hands back any of these errors unchanged or awaits the
 * started agent.
 */
#include "core/endpoint_start.hpp"

#include <utility>

#include "core/allow.hpp"
#include "support/hex.hpp"

namespace wendrel {

Result<AgentConfig> agent_config(const SigningKeyPair& key, const EndpointConfig& config,
                                 TunnelRegistry registry) {
  std::vector<PublicKey> portal_keys;
  for (const PortalSigningKey& signing_key : config.signing_keys) {
    // A key whose hexadecimal text does not decode is skipped without an error; only an empty
    // result fails below.
    if (auto decoded = decode_hex(signing_key.public_key_hex)) portal_keys.push_back(*decoded);
  }
  if (portal_keys.empty())
    return fail(Error("no usable portal signing key", ErrorKind::InvalidInput));

  const bool gateway = config.mode == "gateway";

  auto allow = parse_allow_list(config.allow);
  // The allow-list error is rewrapped as InvalidInput, keeping only its display text.
  if (!allow) return fail(Error(allow.error().display(), ErrorKind::InvalidInput));

  return AgentConfig{.secret_key = key,
                     .portal_keys = std::move(portal_keys),
                     .gateway = gateway,
                     .allow = std::move(*allow),
                     .relay_urls = config.relay_urls,
                     .registry = std::move(registry),
                     .lookup = getaddrinfo_lookup};
}

asio::awaitable<Result<std::unique_ptr<AgentHandle>>> start_binding_endpoint(
    const SigningKeyPair& key, const EndpointConfig& config, TunnelRegistry registry) {
  Result<AgentConfig> agent = agent_config(key, config, std::move(registry));
  if (!agent) co_return std::move(agent).failure();
  // The config is moved into `start_agent`, so nothing of it is used after this point.
  auto starting = start_agent(std::move(*agent));
  co_return co_await std::move(starting);
}

}  // namespace wendrel
