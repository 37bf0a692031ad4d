// A small internet of network namespaces for NAT tests and benchmarks: a public network
// ("pub", 198.18.1.1 and 198.18.2.1) and two routers ("ra", "rb") doing NAT for one private
// network each ("a" behind ra at 10.0.1.2, "b" behind rb at 10.0.2.2). Namespaces are named
// after the process (wl<pid>-...) and removed when the lab goes away, also when building it
// fails; the programs started in it are stopped first. Needs root.
//
// A lab may give router "ra" a UPnP IGD and NAT-PMP service (miniupnpd). miniupnpd maps nothing
// on an outside address from a reserved range (198.18/15 among them), so that router's outside
// address is then 192.0.3.2 (in place of 198.18.1.2), with "pub" at 192.0.3.1 beside its
// 198.18.1.1. No namespace of the lab has a link to any other network: none of these addresses
// is ever reached outside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/child_process.hpp"

namespace wendrel::lab {

enum class Nat {
  // One public port for the private socket whatever the destination (Linux keeps the source
  // port), replies only from where packets went: the usual home router.
  EndpointIndependent,
  // A new random public port for every destination.
  Symmetric,
};

const char* name_of(Nat nat);

// The relay in the public network, and its second STUN port (the first is the relay's own).
inline constexpr const char* kRelayUrl = "http://198.18.1.1:3340/";
inline constexpr const char* kSecondStun = "198.18.1.1:3478";
// Router "ra"'s outside address in a lab with a port-mapping router.
inline constexpr const char* kMappingWan = "192.0.3.2";

struct LabOptions {
  // Router "ra" gets the outside address kMappingWan, for start_port_mapping_router().
  bool mapping_router_a = false;
};

// What the port-mapping router serves.
enum class MappingService { UpnpIgd, NatPmp };

class Lab {
 public:
  // What goes wrong while the lab is taken down (it cannot throw then).
  using ProblemHandler = std::function<void(const std::string&)>;

  // Why the lab cannot run here, or nothing.
  static std::optional<std::string> unavailable();
  // Why the lab cannot run a port-mapping router here, or nothing.
  static std::optional<std::string> mapping_router_unavailable();

  // Builds the lab; throws std::runtime_error saying which step failed.
  Lab(Nat a, Nat b, ProblemHandler on_problem, LabOptions options = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Starts `args` inside namespace `ns`; the lab stops it when it goes away.
  wendrel::testing::ChildProcess& start(const std::string& ns, std::vector<std::string> args);
  // Runs `args` inside namespace `ns` to its end and gives what it printed; throws when it
  // fails.
  std::string exec(const std::string& ns, std::vector<std::string> args);
  // Drops every UDP packet router `ns` would forward, or lets them through again.
  void cut_udp(const std::string& ns, bool cut);
  // Starts `relay_program` (wendrel-relay, with STUN on two ports) in "pub" and a serving
  // `peer_program` (the lab peer) in "a"; gives the server's endpoint id once it is ready.
  // `server_args` go to the server after its own.
  std::string start_relay_and_server(const std::string& relay_program,
                                     const std::string& peer_program,
                                     std::vector<std::string> server_args = {});
  // The server start_relay_and_server() started.
  wendrel::testing::ChildProcess& server() const { return *server_; }
  // Runs miniupnpd in router "ra" (a lab made with mapping_router_a), serving the private
  // network "a" with `service` only, with its forwarding rules in the nftables table "upnp" of
  // that router alone; returns once it listens.
  void start_port_mapping_router(MappingService service);
  // The forwarding rules miniupnpd keeps in router "ra" now (nft's listing of its chain).
  std::string port_mapping_rules();
  // Forwards TCP `port` of router `ns`'s public address to the same port of its private host.
  void forward_tcp(const std::string& ns, const std::string& host, int port);

 private:
  void build(Nat a, Nat b, LabOptions options);
  void tear_down();
  std::string ns_(const std::string& name) const { return prefix_ + name; }
  void link(const std::string& ns1, const std::string& if1, const std::string& ns2,
            const std::string& if2);
  void address(const std::string& ns, const std::string& device, const std::string& cidr);
  void route(const std::string& ns, const std::string& via);
  void router(const std::string& ns, Nat nat);
  void nft_file(const std::string& ns, const std::string& rules);
  // A file under /tmp holding `text`, removed when the lab goes away.
  std::string temp_file(const std::string& text);

  std::string prefix_;
  ProblemHandler on_problem_;
  std::vector<std::string> made_;
  std::vector<std::string> files_;
  wendrel::testing::ChildProcess* server_ = nullptr;
  std::vector<std::unique_ptr<wendrel::testing::ChildProcess>> children_;
};

}  // namespace wendrel::lab
