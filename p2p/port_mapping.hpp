// Port mapping: asks the router in front of the endpoint to forward a public UDP port to the
// endpoint's socket, with UPnP IGD first and NAT-PMP second; renews the mapping before its lease
// runs out and removes it when stopped. The libraries block (discovery waits for answers), so
// all of it runs on a thread of its own; each change is posted to the strand given.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "p2p/signal.hpp"

namespace wendrel::p2p::detail {

// Whether endpoints ask a router when their options do not say (the build's setting).
bool port_mapping_by_default();

struct PortMapping {
  enum class Method { UpnpIgd, NatPmp };
  Method method;
  asio::ip::udp::endpoint external;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

class PortMapper {
 public:
  // `on_change` runs on `strand` after the mapping was made, changed or lost.
  PortMapper(const Strand& strand, std::uint16_t port, std::chrono::seconds lease,
             std::function<void()> on_change);
  // Stops as stop() does, and waits for the thread.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void start();
  // Has the thread remove the mapping and end; returns at once.
  void stop();
  // True once the thread ended (the mapping, if any, is removed).
  bool stopped() const;

  // --- any thread ---
  std::optional<PortMapping> mapping() const;
  // "UPnP IGD 203.0.113.5:4100", "none found", "searching"...
  std::string report_text() const;

 private:
  struct Shared;
  void run();
  // One try of each method; the mapping and its lease when one answered.
  std::optional<std::pair<PortMapping, std::chrono::seconds>> map_upnp(bool renew);
  std::optional<std::pair<PortMapping, std::chrono::seconds>> map_natpmp(bool renew);
  void unmap();
  // Waits until `until` or stop(); false when stopped.
  bool wait_until(std::chrono::steady_clock::time_point until);
  void publish(std::optional<PortMapping> mapping, std::string state);

  Strand strand_;
  std::uint16_t port_;
  std::chrono::seconds lease_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  // The thread's own: what it mapped and where (UPnP's control URL and service).
  std::optional<PortMapping> held_;
  std::string upnp_control_;
  std::string upnp_service_;
  std::string upnp_lan_address_;
  std::uint32_t natpmp_gateway_ = 0;
};

}  // namespace wendrel::p2p::detail
