#include "tests/lab/nat_lab.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wendrel::lab {
namespace {

using namespace std::chrono_literals;
using wendrel::testing::ChildOptions;
using wendrel::testing::ChildProcess;
using wendrel::testing::Stream;

Result<std::string> run(std::vector<std::string> command) {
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

void must(std::vector<std::string> command) {
  auto done = run(std::move(command));
  if (!done) throw std::runtime_error(done.error().display());
}

}  // namespace

const char* name_of(Nat nat) {
  return nat == Nat::Symmetric ? "symmetric" : "endpoint-independent";
}

std::optional<std::string> Lab::unavailable() {
  if (::geteuid() != 0) return "the NAT lab needs root (network namespaces)";
  for (const char* tool : {"ip", "nft"}) {
    if (!wendrel::testing::find_program(tool)) return std::string("no ") + tool + " on PATH";
  }
  return std::nullopt;
}

Lab::Lab(Nat a, Nat b, ProblemHandler on_problem)
    : prefix_("wl" + std::to_string(::getpid()) + "-"), on_problem_(std::move(on_problem)) {
  try {
    build(a, b);
  } catch (...) {
    tear_down();
    throw;
  }
}

Lab::~Lab() {
  tear_down();
}

void Lab::build(Nat a, Nat b) {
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
    exec(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  router("ra", a);
  router("rb", b);
}

void Lab::tear_down() {
  // The programs first (their sockets live in the namespaces), then the namespaces.
  children_.clear();
  for (const std::string& ns : made_) {
    if (auto gone = run({"ip", "netns", "del", ns}); !gone) on_problem_(gone.error().display());
  }
  made_.clear();
}

ChildProcess& Lab::start(const std::string& ns, std::vector<std::string> args) {
  ChildOptions options;
  options.program = "ip";
  options.args = {"netns", "exec", ns_(ns)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = ChildProcess::start(std::move(options));
  if (!child) throw std::runtime_error(child.error().display());
  children_.push_back(std::move(*child));
  return *children_.back();
}

void Lab::exec(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> command = {"ip", "netns", "exec", ns_(ns)};
  command.insert(command.end(), args.begin(), args.end());
  must(std::move(command));
}

void Lab::cut_udp(const std::string& ns, bool cut) {
  if (cut) {
    nft_file(ns,
             "table ip cut {\n  chain passing { type filter hook forward priority -10 ;\n"
             "    meta l4proto udp drop ; }\n}\n");
  } else {
    exec(ns, {"nft", "delete", "table", "ip", "cut"});
  }
}

std::string Lab::start_relay_and_server(const std::string& relay_program,
                                        const std::string& peer_program) {
  ChildProcess& relay = start("pub", {relay_program, "--listen", "198.18.1.1:3340", "--stun",
                                      "198.18.1.1:3340", "--stun", kSecondStun});
  if (!relay.wait_for_output(Stream::Out, std::string("stun on ") + kSecondStun, 20s)) {
    throw std::runtime_error("relay did not start: " + relay.output(Stream::Err));
  }
  ChildProcess& server =
      start("a", {peer_program, "serve", "--relay", kRelayUrl, "--stun", kSecondStun});
  if (!server.wait_for_output(Stream::Out, "ready", 30s)) {
    throw std::runtime_error("server did not start: " + server.output(Stream::Err));
  }
  return server.lines(Stream::Out).front().substr(3);
}

void Lab::forward_tcp(const std::string& ns, const std::string& host, int port) {
  nft_file(ns,
           "table ip forward_in {\n"
           "  chain pre { type nat hook prerouting priority dstnat ;\n"
           "    iifname \"wan\" tcp dport " +
               std::to_string(port) + " dnat to " + host + " ; }\n}\n");
  // The router's firewall lets in what it forwards on purpose.
  exec(ns, {"nft", "insert", "rule", "ip", "lab", "passing", "ct", "status", "dnat", "accept"});
}

void Lab::link(const std::string& ns1, const std::string& if1, const std::string& ns2,
               const std::string& if2) {
  must({"ip", "-n", ns_(ns1), "link", "add", if1, "type", "veth", "peer", "name", if2, "netns",
        ns_(ns2)});
  must({"ip", "-n", ns_(ns1), "link", "set", if1, "up"});
  must({"ip", "-n", ns_(ns2), "link", "set", if2, "up"});
}

void Lab::address(const std::string& ns, const std::string& device, const std::string& cidr) {
  must({"ip", "-n", ns_(ns), "address", "add", cidr, "dev", device});
}

void Lab::route(const std::string& ns, const std::string& via) {
  must({"ip", "-n", ns_(ns), "route", "add", "default", "via", via});
}

// NAT from "lan" out of "wan"; nothing new comes in from "wan" (a home router's firewall, which
// also keeps unsolicited packets from leaving traces in the connection table).
void Lab::router(const std::string& ns, Nat nat) {
  nft_file(ns, std::string("table ip lab {\n") +
                   "  chain post { type nat hook postrouting priority srcnat ;\n"
                   "    oifname \"wan\" masquerade" +
                   (nat == Nat::Symmetric ? " fully-random" : "") +
                   " ; }\n"
                   "  chain in { type filter hook input priority filter ;\n"
                   "    iifname \"wan\" ct state new drop ; }\n"
                   "  chain passing { type filter hook forward priority filter ;\n"
                   "    iifname \"wan\" ct state new drop ; }\n"
                   "}\n");
}

void Lab::nft_file(const std::string& ns, const std::string& rules) {
  char path[] = "/tmp/wendrel-lab-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  { std::ofstream(path) << rules; }
  std::vector<std::string> command = {"ip", "netns", "exec", ns_(ns), "nft", "-f", path};
  auto done = run(std::move(command));
  std::filesystem::remove(path);
  if (!done) throw std::runtime_error(done.error().display());
}

}  // namespace wendrel::lab
