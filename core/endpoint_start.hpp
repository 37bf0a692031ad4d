// The binding's starter: turns a binding's key and saved configuration into a running tunnel
// endpoint. The binding's supervisor calls it at every start and restart of the endpoint.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/agent.hpp"
#include "core/tunnels.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// One portal signing key as a binding's state keeps it.
struct PortalSigningKey {
  std::string kid;
  std::string public_key_hex;

  friend bool operator==(const PortalSigningKey&, const PortalSigningKey&) = default;
};

// What the supervisor takes from the binding's state for each start, field for field.
struct EndpointConfig {
  std::string mode;
  std::vector<std::string> allow;
  std::vector<PortalSigningKey> signing_keys;
  std::vector<std::string> relay_urls;
};

// Starts the binding's endpoint: keeps the signing keys whose hexadecimal text gives 32 bytes
// (in order; "no usable portal signing key" when none does), takes mode "gateway" (exactly that
// text) as the gateway policy and anything else as "self", reads the allow-list whatever the
// mode (its error's text alone, no cause), and waits for `start_agent` with the binding's
// registry. `key` and `config` are lent until the start has ended; nothing of them is kept but
// copies.
asio::awaitable<Result<std::unique_ptr<AgentHandle>>> start_binding_endpoint(
    const SigningKeyPair& key, const EndpointConfig& config, TunnelRegistry registry);

// The `AgentConfig` the starter hands to `start_agent`, or the starter's error.
Result<AgentConfig> agent_config(const SigningKeyPair& key, const EndpointConfig& config,
                                 TunnelRegistry registry);

}  // namespace wendrel
