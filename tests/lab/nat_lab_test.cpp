// The NAT lab: a small internet of network namespaces. A public network holds the relay (with
// its STUN service); behind it two routers, each doing NAT for a private network with one peer.
// The peer behind router A serves, the one behind router B dials it through the relay and
// sends 64 MiB; the tests check the path the transport took and that every byte arrived.
//
// Runs as root only (it makes namespaces); skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/lab/nat_lab.hpp"
#include "tests/testing/child_process.hpp"

namespace wendrel::lab {

// Names the parameter in the test's listing (found by argument lookup in this namespace).
void PrintTo(MappingService service, std::ostream* out);
void PrintTo(MappingService service, std::ostream* out) {
  *out << (service == MappingService::UpnpIgd ? "UPnP IGD" : "NAT-PMP");
}

namespace {

using namespace std::chrono_literals;
using wendrel::testing::ChildProcess;
using wendrel::testing::Stream;

constexpr std::size_t kTransfer = 64u << 20;

// The path lines in a dialing peer's output ("path relay ..." / "path direct ...").
std::vector<std::string> paths_in(std::string_view output) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) break;  // an incomplete line
    std::string_view line = output.substr(at, end - at);
    if (line.rfind("path ", 0) == 0) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

std::vector<std::string> paths_of(const ChildProcess& peer) {
  return paths_in(peer.output(Stream::Out));
}

void report_problem(const std::string& what) {
  ADD_FAILURE() << what;
}

bool is_direct(const std::string& path_line) {
  return path_line.rfind("path direct", 0) == 0;
}

// Waits for the dialer to be on a direct path, cuts UDP through router "ra" and waits for the
// relay, lets it through again and waits for a direct path.
void cut_and_restore(Lab& lab, ChildProcess& dialer) {
  auto path_after = [&](std::size_t after, bool direct) {
    return dialer.wait_for_output(
        Stream::Out,
        [&](std::string_view output) {
          const auto paths = paths_in(output);
          for (std::size_t i = after; i < paths.size(); ++i)
            if (is_direct(paths[i]) == direct) return true;
          return false;
        },
        60s);
  };
  ASSERT_TRUE(path_after(0, true)) << dialer.output(Stream::Out);
  lab.cut_udp("ra", true);
  ASSERT_TRUE(path_after(paths_of(dialer).size(), false)) << dialer.output(Stream::Out);
  lab.cut_udp("ra", false);
  ASSERT_TRUE(path_after(paths_of(dialer).size(), true)) << dialer.output(Stream::Out);
}

class NatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Lab::unavailable()) GTEST_SKIP() << *why;
  }

  static std::string start_relay_and_server(Lab& lab) {
    return lab.start_relay_and_server(WENDREL_RELAY_PROGRAM, WENDREL_LAB_PEER_PROGRAM);
  }

  ChildProcess& start_dialer(Lab& lab, const std::string& id, int pause_ms) {
    return lab.start(
        "b", {WENDREL_LAB_PEER_PROGRAM, "dial", id, "--relay", kRelayUrl, "--stun", kSecondStun,
              "--bytes", std::to_string(kTransfer), "--chunk-pause-ms", std::to_string(pause_ms)});
  }

  static void expect_transfer_ok(ChildProcess& dialer) {
    auto status = dialer.wait_exit(300s);
    ASSERT_TRUE(status) << "the transfer did not end";
    EXPECT_TRUE(status->exited_with(0)) << *status << "\n"
                                        << dialer.output(Stream::Out) << dialer.output(Stream::Err);
    EXPECT_NE(dialer.output(Stream::Out).find("transfer ok"), std::string::npos)
        << dialer.output(Stream::Out);
  }
};

struct NatPair {
  Nat a;  // the server's router
  Nat b;  // the dialer's router
  bool direct;
};

void PrintTo(const NatPair& pair, std::ostream* out) {
  *out << name_of(pair.a) << " / " << name_of(pair.b);
}

// Each pair is a test of its own: a lab run takes a while on a loaded machine.
class NatPairs : public NatLab, public ::testing::WithParamInterface<NatPair> {};

TEST_P(NatPairs, PathFollowsWhatTheNatsAllowAndEveryByteArrives) {
  const NatPair& c = GetParam();
  SCOPED_TRACE(std::string("server behind ") + name_of(c.a) + ", dialer behind " + name_of(c.b));
  Lab lab(c.a, c.b, report_problem);
  const std::string id = start_relay_and_server(lab);
  // Paced so that the search has time to finish while the transfer runs.
  ChildProcess& dialer = start_dialer(lab, id, 40);
  expect_transfer_ok(dialer);
  const auto paths = paths_of(dialer);
  ASSERT_FALSE(paths.empty());
  // Every connection starts on the relay; the transfer ends on the path the NATs allow.
  EXPECT_FALSE(is_direct(paths.front())) << paths.front();
  EXPECT_EQ(is_direct(paths.back()), c.direct) << dialer.output(Stream::Out);
  // The dialer's network report names its mapping.
  const std::string mapping = c.b == Nat::Symmetric ? "a new public port for each destination"
                                                    : "one public port for every destination";
  EXPECT_NE(dialer.output(Stream::Out).find(mapping), std::string::npos)
      << dialer.output(Stream::Out);
}

// Both routers filter what comes in by where their packets went (as Linux does). A symmetric
// router gives the probes towards the peer a port nobody announced, which the other router then
// refuses: only two endpoint-independent routers let a direct path open.
INSTANTIATE_TEST_SUITE_P(
    Routers, NatPairs,
    ::testing::Values(NatPair{Nat::EndpointIndependent, Nat::EndpointIndependent, true},
                      NatPair{Nat::Symmetric, Nat::EndpointIndependent, false},
                      NatPair{Nat::EndpointIndependent, Nat::Symmetric, false},
                      NatPair{Nat::Symmetric, Nat::Symmetric, false}),
    [](const auto& pair_info) {
      auto short_name = [](Nat nat) {
        return nat == Nat::Symmetric ? std::string("Symmetric") : std::string("Independent");
      };
      return "Server" + short_name(pair_info.param.a) + "Dialer" + short_name(pair_info.param.b);
    });

TEST_F(NatLab, ACutDirectPathFallsBackToTheRelayAndComesBack) {
  Lab lab(Nat::EndpointIndependent, Nat::EndpointIndependent, report_problem);
  const std::string id = start_relay_and_server(lab);
  ChildProcess& dialer = start_dialer(lab, id, 250);
  ASSERT_NO_FATAL_FAILURE(cut_and_restore(lab, dialer));
  expect_transfer_ok(dialer);
}

// The text after `prefix` up to the end of its line, in the first line that has it.
std::string after(std::string_view output, std::string_view prefix) {
  const std::size_t at = output.find(prefix);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + prefix.size();
  return std::string(output.substr(from, output.find('\n', from) - from));
}

// The server's router runs miniupnpd; the dialer's gives each destination a new port. Without
// the mapping the peers stay on the relay (the symmetric dialer's probes come from ports the
// server's router never saw: see Routers above); the mapping lets them in.
class PortMappingRouter : public NatLab, public ::testing::WithParamInterface<MappingService> {};

TEST_P(PortMappingRouter, TheMappingIsMadeUsedForTheDirectPathAndRemovedAtClose) {
  if (auto why = Lab::mapping_router_unavailable()) GTEST_SKIP() << *why;
  const std::string method = GetParam() == MappingService::UpnpIgd ? "UPnP IGD" : "NAT-PMP";
  Lab lab(Nat::EndpointIndependent, Nat::Symmetric, report_problem, {.mapping_router_a = true});
  lab.start_port_mapping_router(GetParam());
  const std::string id = lab.start_relay_and_server(WENDREL_RELAY_PROGRAM, WENDREL_LAB_PEER_PROGRAM,
                                                    {"--port-mapping", "--once"});
  ChildProcess& server = lab.server();
  const std::string found = "port mapping: " + method + " " + kMappingWan + ":";
  ASSERT_TRUE(server.wait_for_output(Stream::Out, found, 60s)) << server.output(Stream::Out);
  const std::string port = after(server.output(Stream::Out), found);
  ASSERT_FALSE(port.empty());
  // The router forwards the port to the server.
  EXPECT_NE(lab.port_mapping_rules().find("dport " + port), std::string::npos)
      << lab.port_mapping_rules();

  ChildProcess& dialer = start_dialer(lab, id, 40);
  expect_transfer_ok(dialer);
  const auto paths = paths_of(dialer);
  ASSERT_FALSE(paths.empty());
  EXPECT_FALSE(is_direct(paths.front())) << paths.front();
  // The transfer ends on the mapped address.
  EXPECT_TRUE(is_direct(paths.back())) << dialer.output(Stream::Out);
  EXPECT_NE(paths.back().find(std::string(kMappingWan) + ":" + port + " "), std::string::npos)
      << paths.back();

  // The server closes once the dialer is gone, and takes its mapping away.
  ASSERT_TRUE(server.wait_for_output(Stream::Out, "closed", 60s)) << server.output(Stream::Out);
  EXPECT_EQ(lab.port_mapping_rules().find("dport " + port), std::string::npos)
      << lab.port_mapping_rules();
}

// A connection dialed straight to the peer's mapped address keeps the relay to fall back to.
TEST_F(NatLab, ADirectlyDialedConnectionFallsBackToTheRelayAndComesBack) {
  if (auto why = Lab::mapping_router_unavailable()) GTEST_SKIP() << *why;
  Lab lab(Nat::EndpointIndependent, Nat::EndpointIndependent, report_problem,
          {.mapping_router_a = true});
  lab.start_port_mapping_router(MappingService::UpnpIgd);
  const std::string id = lab.start_relay_and_server(WENDREL_RELAY_PROGRAM, WENDREL_LAB_PEER_PROGRAM,
                                                    {"--port-mapping"});
  ChildProcess& server = lab.server();
  const std::string found = std::string("port mapping: UPnP IGD ") + kMappingWan + ":";
  ASSERT_TRUE(server.wait_for_output(Stream::Out, found, 60s)) << server.output(Stream::Out);
  const std::string mapped =
      std::string(kMappingWan) + ":" + after(server.output(Stream::Out), found);

  ChildProcess& dialer = lab.start(
      "b", {WENDREL_LAB_PEER_PROGRAM, "dial", id, "--relay", kRelayUrl, "--stun", kSecondStun,
            "--direct", mapped, "--bytes", std::to_string(kTransfer), "--chunk-pause-ms", "250"});
  EXPECT_TRUE(dialer.wait_for_output(Stream::Out, "path ", 60s)) << dialer.output(Stream::Out);
  EXPECT_TRUE(is_direct(paths_of(dialer).front())) << dialer.output(Stream::Out);
  ASSERT_NO_FATAL_FAILURE(cut_and_restore(lab, dialer));
  expect_transfer_ok(dialer);
}

INSTANTIATE_TEST_SUITE_P(Services, PortMappingRouter,
                         ::testing::Values(MappingService::UpnpIgd, MappingService::NatPmp),
                         [](const auto& service_info) {
                           return service_info.param == MappingService::UpnpIgd ? "UpnpIgd"
                                                                                : "NatPmp";
                         });

}  // namespace
}  // namespace wendrel::lab
