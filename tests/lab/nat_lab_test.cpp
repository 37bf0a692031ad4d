// The NAT lab: a small internet of network namespaces. A public network holds the relay (with
// its STUN service); behind it two routers, each doing NAT for a private network with one peer.
// The peer behind router A serves, the one behind router B dials it through the relay and
// sends 64 MiB; the tests check the path the transport took and that every byte arrived.
//
// Runs as root only (it makes namespaces); skipped otherwise. Everything lives in namespaces
// named after this process, removed again when the lab goes away, also when a test fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/child_process.hpp"

namespace wendrel::lab {
namespace {

using namespace std::chrono_literals;
using wendrel::testing::ChildOptions;
using wendrel::testing::ChildProcess;
using wendrel::testing::Stream;

constexpr const char* kRelayUrl = "http://198.18.1.1:3340/";
constexpr const char* kSecondStun = "198.18.1.1:3478";
constexpr std::size_t kTransfer = 64u << 20;

enum class Nat {
  // One public port for the private socket whatever the destination (Linux keeps the source
  // port), replies only from where packets went: the usual home router.
  EndpointIndependent,
  // A new random public port for every destination.
  Symmetric,
};

const char* name_of(Nat nat) {
  return nat == Nat::Symmetric ? "symmetric" : "endpoint-independent";
}

class Lab {
 public:
  // Why the lab cannot run here, or nothing.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "the NAT lab needs root (network namespaces)";
    for (const char* tool : {"ip", "nft"}) {
      if (!wendrel::testing::find_program(tool)) return std::string("no ") + tool + " on PATH";
    }
    return std::nullopt;
  }

  Lab(Nat a, Nat b) : prefix_("wl" + std::to_string(::getpid()) + "-") {
    try {
      build(a, b);
    } catch (...) {
      tear_down();
      throw;
    }
  }

  ~Lab() { tear_down(); }

  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

 private:
  void build(Nat a, Nat b) {
    for (const char* ns : {"pub", "ra", "rb", "a", "b"}) {
      must({"ip", "netns", "add", ns_(ns)});
      made_.push_back(ns_(ns));
      must({"ip", "-n", ns_(ns), "link", "set", "lo", "up"});
    }
    link("pub", "wan-a", "ra", "wan");
    link("pub", "wan-b", "rb", "wan");
    link("ra", "lan", "a", "eth0");
    link("rb", "lan", "b", "eth0");
    address("pub", "wan-a", "198.18.1.1/24");
    address("pub", "wan-b", "198.18.2.1/24");
    address("ra", "wan", "198.18.1.2/24");
    address("ra", "lan", "10.0.1.1/24");
    address("rb", "wan", "198.18.2.2/24");
    address("rb", "lan", "10.0.2.1/24");
    address("a", "eth0", "10.0.1.2/24");
    address("b", "eth0", "10.0.2.2/24");
    route("ra", "198.18.1.1");
    route("rb", "198.18.2.1");
    route("a", "10.0.1.1");
    route("b", "10.0.2.1");
    for (const char* ns : {"pub", "ra", "rb"})
      must({"ip", "netns", "exec", ns_(ns), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    router("ra", a);
    router("rb", b);
  }

  void tear_down() {
    // The programs first (their sockets live in the namespaces), then the namespaces.
    children_.clear();
    for (const std::string& ns : made_) {
      if (auto gone = run({"ip", "netns", "del", ns}); !gone) {
        ADD_FAILURE() << gone.error().display();
      }
    }
    made_.clear();
  }

 public:
  // Starts `args` inside namespace `ns`; the lab stops it when it goes away.
  ChildProcess& start(const std::string& ns, std::vector<std::string> args) {
    ChildOptions options;
    options.program = "ip";
    options.args = {"netns", "exec", ns_(ns)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto child = ChildProcess::start(std::move(options));
    if (!child) throw std::runtime_error(child.error().display());
    children_.push_back(std::move(*child));
    return *children_.back();
  }

  // Drops every UDP packet router `ns` would forward, or lets them through again.
  void cut_udp(const std::string& ns, bool cut) {
    if (cut) {
      must({"ip", "netns", "exec", ns_(ns), "nft", "add", "table", "ip", "cut"});
      must({"ip", "netns", "exec", ns_(ns), "nft", "add", "chain", "ip", "cut", "passing",
            "{ type filter hook forward priority -10 ; }"});
      must({"ip", "netns", "exec", ns_(ns), "nft", "add", "rule", "ip", "cut", "passing", "meta",
            "l4proto", "udp", "drop"});
    } else {
      must({"ip", "netns", "exec", ns_(ns), "nft", "delete", "table", "ip", "cut"});
    }
  }

 private:
  std::string ns_(const std::string& name) const { return prefix_ + name; }

  static Result<std::string> run(std::vector<std::string> command) {
    ChildOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    auto child = ChildProcess::start(std::move(options));
    if (!child) return std::move(child).failure();
    auto status = (*child)->wait_exit(30s);
    if (!status || !status->exited_with(0)) {
      std::string text;
      for (const auto& part : command)
        text += part + " ";
      return fail(Error(text + "failed: " + (*child)->output(Stream::Err)));
    }
    return (*child)->output(Stream::Out);
  }

  static void must(std::vector<std::string> command) {
    auto done = run(std::move(command));
    if (!done) throw std::runtime_error(done.error().display());
  }

  void link(const std::string& ns1, const std::string& if1, const std::string& ns2,
            const std::string& if2) {
    must({"ip", "-n", ns_(ns1), "link", "add", if1, "type", "veth", "peer", "name", if2, "netns",
          ns_(ns2)});
    must({"ip", "-n", ns_(ns1), "link", "set", if1, "up"});
    must({"ip", "-n", ns_(ns2), "link", "set", if2, "up"});
  }

  void address(const std::string& ns, const std::string& device, const std::string& cidr) {
    must({"ip", "-n", ns_(ns), "address", "add", cidr, "dev", device});
  }

  void route(const std::string& ns, const std::string& via) {
    must({"ip", "-n", ns_(ns), "route", "add", "default", "via", via});
  }

  // NAT from "lan" out of "wan"; nothing new comes in from "wan" (a home router's firewall, which
  // also keeps unsolicited packets from leaving traces in the connection table).
  void router(const std::string& ns, Nat nat) {
    const std::string rules = std::string("table ip lab {\n") +
                              "  chain post { type nat hook postrouting priority srcnat ;\n"
                              "    oifname \"wan\" masquerade" +
                              (nat == Nat::Symmetric ? " fully-random" : "") +
                              " ; }\n"
                              "  chain in { type filter hook input priority filter ;\n"
                              "    iifname \"wan\" ct state new drop ; }\n"
                              "  chain passing { type filter hook forward priority filter ;\n"
                              "    iifname \"wan\" ct state new drop ; }\n"
                              "}\n";
    char path[] = "/tmp/wendrel-lab-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    { std::ofstream(path) << rules; }
    auto done = run({"ip", "netns", "exec", ns_(ns), "nft", "-f", path});
    std::filesystem::remove(path);
    if (!done) throw std::runtime_error(done.error().display());
  }

  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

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

bool is_direct(const std::string& path_line) {
  return path_line.rfind("path direct", 0) == 0;
}

class NatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Lab::unavailable()) GTEST_SKIP() << *why;
  }

  // The relay in the public network and the serving peer behind router A; gives its id.
  std::string start_relay_and_server(Lab& lab) {
    ChildProcess& relay = lab.start("pub", {WENDREL_RELAY_PROGRAM, "--listen", "198.18.1.1:3340",
                                            "--stun", "198.18.1.1:3340", "--stun", kSecondStun});
    if (!relay.wait_for_output(Stream::Out, std::string("stun on ") + kSecondStun, 20s)) {
      throw std::runtime_error("relay did not start: " + relay.output(Stream::Err));
    }
    ChildProcess& server = lab.start(
        "a", {WENDREL_LAB_PEER_PROGRAM, "serve", "--relay", kRelayUrl, "--stun", kSecondStun});
    if (!server.wait_for_output(Stream::Out, "ready", 30s)) {
      throw std::runtime_error("server did not start: " + server.output(Stream::Err));
    }
    const std::string first = server.lines(Stream::Out).front();
    return first.substr(3);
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

TEST_F(NatLab, PathFollowsWhatTheNatsAllowAndEveryByteArrives) {
  struct Case {
    Nat a;
    Nat b;
    bool direct;
  };
  // Both routers filter what comes in by where their packets went (as Linux does). A symmetric
  // router gives the probes towards the peer a port nobody announced, which the other router
  // then refuses: only two endpoint-independent routers let a direct path open.
  const Case cases[] = {
      {Nat::EndpointIndependent, Nat::EndpointIndependent, true},
      {Nat::Symmetric, Nat::EndpointIndependent, false},
      {Nat::EndpointIndependent, Nat::Symmetric, false},
      {Nat::Symmetric, Nat::Symmetric, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("server behind ") + name_of(c.a) + ", dialer behind " + name_of(c.b));
    Lab lab(c.a, c.b);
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
}

TEST_F(NatLab, ACutDirectPathFallsBackToTheRelayAndComesBack) {
  Lab lab(Nat::EndpointIndependent, Nat::EndpointIndependent);
  const std::string id = start_relay_and_server(lab);
  ChildProcess& dialer = start_dialer(lab, id, 250);
  auto path_count_where = [&](std::size_t after, bool direct) {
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
  ASSERT_TRUE(path_count_where(0, true)) << dialer.output(Stream::Out);
  lab.cut_udp("ra", true);
  const std::size_t seen = paths_of(dialer).size();
  ASSERT_TRUE(path_count_where(seen, false)) << dialer.output(Stream::Out);
  lab.cut_udp("ra", false);
  const std::size_t back = paths_of(dialer).size();
  ASSERT_TRUE(path_count_where(back, true)) << dialer.output(Stream::Out);
  expect_transfer_ok(dialer);
}

}  // namespace
}  // namespace wendrel::lab
