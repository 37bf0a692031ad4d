/*
 * Assembles the settings a binding's supervisor runs from. The portal URL comes from the folder's
 * saved state when it reads, else the built-in default. The settings then get a portal client for
 * that URL, the starter that wraps start_binding_endpoint and a new tunnel registry, and keep the
 * default timings and clocks.
 */
#include "runtime/supervisor_settings.hpp"

#include <string>

#include "runtime/binding_files.hpp"

namespace wendrel {

std::shared_ptr<const EndpointStarter> binding_starter() {
  return std::make_shared<const EndpointStarter>(
      [](const SigningKeyPair& key, const EndpointConfig& config, TunnelRegistry registry) {
        return start_binding_endpoint(key, config, std::move(registry));
      });
}

SupervisorSettings supervisor_settings_with_portal(const StateDir& dir,
                                                   std::string_view portal_url) {
  SupervisorSettings settings;
  settings.dir = dir;
  settings.portal = std::make_shared<const PortalClient>(portal_client(portal_url));
  settings.starter = binding_starter();
  settings.tunnels = TunnelRegistry();
  return settings;
}

SupervisorSettings supervisor_settings(const StateDir& dir) {
  std::string url(default_portal_url());
  auto state = read_state(dir.path);
  // When reading fails or finds no stored state, the default URL stays.
  if (state && state->has_value()) url = (*state)->portal_url;
  return supervisor_settings_with_portal(dir, url);
}

}  // namespace wendrel
