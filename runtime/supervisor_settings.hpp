// The settings one binding's supervisor runs from: its folder, the timings of its loop, its
// portal client, the operation that starts its tunnel endpoint and its tunnel registry.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/portal_client.hpp"
#include "runtime/state_dir.hpp"
#include "core/agent.hpp"
#include "core/endpoint_start.hpp"
#include "core/tunnels.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// Starts a binding's endpoint from its key and configuration, recording tunnels in the registry.
// The key and configuration are lent until the returned task has ended.
using EndpointStarter = std::function<asio::awaitable<Result<std::unique_ptr<AgentHandle>>>(
    const SigningKeyPair& key, const EndpointConfig& config, TunnelRegistry registry)>;

// The clocks the supervisor reads: monotonic for its timers, the system clock for heartbeat
// times and the jitter. Tests put their own here.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct SupervisorSettings {
  StateDir dir;
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds watch_period{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_recheck{std::chrono::seconds(5)};
  std::chrono::milliseconds heartbeat_retry_min{std::chrono::seconds(30)};
  std::chrono::milliseconds heartbeat_retry_max{std::chrono::seconds(300)};
  std::chrono::milliseconds relay_recheck_after{std::chrono::seconds(30)};
  std::chrono::milliseconds relay_restart_after{std::chrono::seconds(60)};
  std::chrono::milliseconds relay_restart_backoff_min{std::chrono::seconds(120)};
  std::chrono::milliseconds relay_restart_backoff_max{std::chrono::seconds(600)};
  bool heartbeat_jitter = true;
  std::shared_ptr<const PortalClient> portal;
  std::shared_ptr<const EndpointStarter> starter;
  TunnelRegistry tunnels;
  // How long heartbeats leave out the relay or the sessions after the portal refused them.
  std::chrono::milliseconds refusal_fallback{std::chrono::seconds(600)};
  MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
  WallClock wall = [] { return std::chrono::system_clock::now(); };
};

// Builds a supervisor's settings for one binding folder.
using SettingsBuilder = std::function<SupervisorSettings(const StateDir&)>;

// The starter of a real binding: `start_binding_endpoint`.
std::shared_ptr<const EndpointStarter> binding_starter();

// The service's settings for `dir`: the portal is the `portal_url` of the folder's `state.json`
// when it reads, else the built-in default; a new registry; the standard timings. Never fails.
SupervisorSettings supervisor_settings(const StateDir& dir);

// As `supervisor_settings`, with the portal URL given (the `run` command's override).
SupervisorSettings supervisor_settings_with_portal(const StateDir& dir,
                                                   std::string_view portal_url);

}  // namespace wendrel
