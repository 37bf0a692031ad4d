/*
 * Builds a small NAT lab out of Linux network namespaces by running ip and nft as child processes:
 * a public namespace joined by veth pairs to two router namespaces, each in front of one host
 * namespace. The constructor creates namespaces, links, addresses, default routes, forwarding and
 * the routers' nftables NAT in that order, and any throw during it undoes what was already made.
 * Programs started inside namespaces are kept in children_, created namespaces in made_ and
 * temporary files in files_; tear_down empties them in that order. The other Lab methods add a
 * relay and serving peer, UDP cuts, TCP forwards or a miniupnpd router on top of the built
 * network.
 */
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

// Waits up to 30s for the command to exit and returns its stdout; a start failure, a failed wait
// or a nonzero exit all become an error holding the command line followed by its stderr.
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

// Throws instead of returning the error, so a failed setup step aborts build and the constructor's
// catch runs tear_down.
void must(std::vector<std::string> command) {
  auto done = run(std::move(command));
  if (!done) throw std::runtime_error(done.error().display());
}

// miniupnpd is a system program: /usr/sbin may be missing from PATH.
std::optional<std::filesystem::path> miniupnpd_program() {
  // PATH is searched first; the fixed location counts only if it is executable by this process.
  if (auto found = wendrel::testing::find_program("miniupnpd")) return found;
  const std::filesystem::path usual = "/usr/sbin/miniupnpd";
  if (::access(usual.c_str(), X_OK) == 0) return usual;
  return std::nullopt;
}

}  // namespace

// Every value other than Symmetric is named endpoint-independent.
const char* name_of(Nat nat) {
  return nat == Nat::Symmetric ? "symmetric" : "endpoint-independent";
}

// A reason to skip mapping tests, or nullopt when miniupnpd can be found.
std::optional<std::string> Lab::mapping_router_unavailable() {
  if (!miniupnpd_program()) return "no miniupnpd (Debian package miniupnpd)";
  return std::nullopt;
}

// Root is checked before the tools, and the first missing requirement is the reason returned.
std::optional<std::string> Lab::unavailable() {
  if (::geteuid() != 0) return "the NAT lab needs root (network namespaces)";
  for (const char* tool : {"ip", "nft"}) {
    if (!wendrel::testing::find_program(tool)) return std::string("no ") + tool + " on PATH";
  }
  return std::nullopt;
}

// prefix_ is "wl", the process id and a dash, for example "wl4242-".
Lab::Lab(Nat a, Nat b, ProblemHandler on_problem, LabOptions options)
    : prefix_("wl" + std::to_string(::getpid()) + "-"), on_problem_(std::move(on_problem)) {
  // build may stop partway; tear_down removes only what made_ and files_ recorded so far, then the
  // exception goes on to the caller.
  try {
    build(a, b, options);
  } catch (...) {
    tear_down();
    throw;
  }
}

Lab::~Lab() {
  tear_down();
}

// Each namespace is recorded in made_ only after its add succeeded, so tear_down never tries to
// delete a name it did not create.
void Lab::build(Nat a, Nat b, LabOptions options) {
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
  if (options.mapping_router_a) {
    address("ra", "wan", std::string(kMappingWan) + "/24");
    address("pub", "wan-a", "192.0.3.1/24");
  } else {
    address("ra", "wan", "198.18.1.2/24");
  }
  address("ra", "lan", "10.0.1.1/24");
  address("rb", "wan", "198.18.2.2/24");
  address("rb", "lan", "10.0.2.1/24");
  address("a", "eth0", "10.0.1.2/24");
  address("b", "eth0", "10.0.2.2/24");
  route("ra", options.mapping_router_a ? "192.0.3.1" : "198.18.1.1");
  route("rb", "198.18.2.1");
  route("a", "10.0.1.1");
  route("b", "10.0.2.1");
  // Forwarding is turned on only in pub and the two routers; a and b are the hosts at the ends.
  for (const char* ns : {"pub", "ra", "rb"})
    exec(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  router("ra", a);
  router("rb", b);
}

void Lab::tear_down() {
  // The programs first (their sockets live in the namespaces), then the namespaces.
  children_.clear();
  for (const std::string& ns : made_) {
    // Failures go to on_problem_ instead of throwing, since the destructor calls this, and the
    // remaining namespaces are still tried; file removal errors are ignored.
    if (auto gone = run({"ip", "netns", "del", ns}); !gone) on_problem_(gone.error().display());
  }
  made_.clear();
  for (const std::string& file : files_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  files_.clear();
}

// children_ holds pointers, so the returned reference stays valid when later starts grow the
// vector, until tear_down clears it.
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

std::string Lab::exec(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> command = {"ip", "netns", "exec", ns_(ns)};
  command.insert(command.end(), args.begin(), args.end());
  auto done = run(std::move(command));
  if (!done) throw std::runtime_error(done.error().display());
  return *done;
}

// The table hooks forward at priority -10, ahead of the lab's filter-priority chains, and drops
// all routed UDP; uncutting without a cut in place makes nft fail and exec throw.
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
                                        const std::string& peer_program,
                                        std::vector<std::string> server_args) {
  ChildProcess& relay = start("pub", {relay_program, "--listen", "198.18.1.1:3340", "--stun",
                                      "198.18.1.1:3340", "--stun", kSecondStun});
  if (!relay.wait_for_output(Stream::Out, std::string("stun on ") + kSecondStun, 20s)) {
    throw std::runtime_error("relay did not start: " + relay.output(Stream::Err));
  }
  std::vector<std::string> args = {peer_program, "serve",  "--relay",
                                   kRelayUrl,    "--stun", kSecondStun};
  args.insert(args.end(), server_args.begin(), server_args.end());
  ChildProcess& server = start("a", std::move(args));
  server_ = &server;
  if (!server.wait_for_output(Stream::Out, "ready", 30s)) {
    throw std::runtime_error("server did not start: " + server.output(Stream::Err));
  }
  // The serving peer's first stdout line is "id HEX", so dropping three characters leaves the hex
  // id.
  return server.lines(Stream::Out).front().substr(3);
}

// New TCP arriving on wan at the port is rewritten to host; the rule needs the lab table made by
// router in this namespace.
void Lab::forward_tcp(const std::string& ns, const std::string& host, int port) {
  nft_file(ns,
           "table ip forward_in {\n"
           "  chain pre { type nat hook prerouting priority dstnat ;\n"
           "    iifname \"wan\" tcp dport " +
               std::to_string(port) + " dnat to " + host + " ; }\n}\n");
  // The router's firewall lets in what it forwards on purpose.
  exec(ns, {"nft", "insert", "rule", "ip", "lab", "passing", "ct", "status", "dnat", "accept"});
}

// The miniupnpd chains sit one priority step ahead of the lab's filter and NAT chains, so its
// mappings act first; the inserted accept lets DNATed traffic past the lab's drop of new wan
// connections.
void Lab::start_port_mapping_router(MappingService service) {
  // The chains miniupnpd fills, in a table of its own; the router's firewall lets in what they
  // forward.
  nft_file("ra",
           "table inet upnp {\n"
           "  chain forward { type filter hook forward priority filter - 1 ; policy accept ;\n"
           "    jump forwardUPnP ; }\n"
           "  chain forwardUPnP { }\n"
           "  chain prerouting { type nat hook prerouting priority dstnat - 1 ; policy accept ;\n"
           "    jump UPnP ; }\n"
           "  chain postrouting { type nat hook postrouting priority srcnat - 1 ;\n"
           "    policy accept ; jump UPnP-Postrouting ; }\n"
           "  chain UPnP { }\n"
           "  chain UPnP-Postrouting { }\n"
           "}\n");
  exec("ra", {"nft", "insert", "rule", "ip", "lab", "passing", "ct", "status", "dnat", "accept"});
  const bool upnp = service == MappingService::UpnpIgd;
  const std::string config =
      temp_file(std::string("ext_ifname=wan\n"
                            "listening_ip=lan\n"
                            "http_port=0\n"
                            "ipv6_disable=yes\n"
                            "secure_mode=yes\n"
                            "system_uptime=yes\n"
                            "uuid=3c8f4a2e-5b1d-4e7a-9f60-1d2c3b4a5e6f\n"
                            "upnp_table_name=upnp\n"
                            "upnp_nat_table_name=upnp\n"
                            "upnp_forward_chain=forwardUPnP\n"
                            "upnp_nat_chain=UPnP\n"
                            "upnp_nat_postrouting_chain=UPnP-Postrouting\n") +
                "enable_upnp=" + (upnp ? "yes" : "no") + "\n" +
                "enable_natpmp=" + (upnp ? "no" : "yes") + "\n" +
                "allow 1024-65535 10.0.1.0/24 1024-65535\n"
                "deny 0-65535 0.0.0.0/0 0-65535\n");
  // An empty file for the daemon's pid, removed with the other files in tear_down.
  const std::string pid_file = temp_file("");
  const auto program = miniupnpd_program();
  if (!program) throw std::runtime_error("no miniupnpd");
  ChildProcess& daemon = start("ra", {program->string(), "-d", "-f", config, "-P", pid_file});
  // The readiness line, which the daemon writes to stderr, differs with the protocol enabled.
  const std::string ready = upnp ? "HTTP listening on port" : "Listening for NAT-PMP";
  if (!daemon.wait_for_output(Stream::Err, ready, 20s)) {
    throw std::runtime_error("miniupnpd did not start: " + daemon.output(Stream::Err));
  }
}

// Both NAT chains miniupnpd fills, listed one after the other, so a test can see which mappings
// exist.
std::string Lab::port_mapping_rules() {
  return exec("ra", {"nft", "list", "chain", "inet", "upnp", "UPnP"}) +
         exec("ra", {"nft", "list", "chain", "inet", "upnp", "UPnP-Postrouting"});
}

// The path is recorded in files_ right after mkstemp creates it, before the text is written
// through a fresh ofstream.
std::string Lab::temp_file(const std::string& text) {
  char path[] = "/tmp/wendrel-lab-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  files_.emplace_back(path);
  { std::ofstream(path) << text; }
  return path;
}

// The veth pair is made in ns1 with its peer end moved into ns2; both ends must be set up
// separately.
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
  // fully-random makes masquerade pick source ports at random instead of keeping them; both input
  // and forward drop new connections from wan, while replies to outgoing traffic still pass.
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

// Unlike temp_file, the rules file is removed right after nft runs, whether or not it succeeded,
// before any throw.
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
