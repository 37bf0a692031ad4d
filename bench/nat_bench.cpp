// The transport between two peers behind NAT routers, in the NAT lab's network namespaces
// (needs root; says so and ends otherwise): time from the first relayed packet to the direct
// path, and the throughput of one 64 MiB stream on the direct path found by traversal, through
// the relay alone, and plain TCP between the same namespaces (iperf3 through a port forward on
// the server's router; left out without iperf3). The three alternate in each round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/lab/nat_lab.hpp"
#include "tests/testing/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using wendrel::lab::Lab;
using wendrel::lab::Nat;
using wendrel::testing::ChildProcess;
using wendrel::testing::Stream;

// Each round runs one traversal dial, one relay-only dial and one iperf3 run in that order, so the
// three figures alternate instead of being taken in blocks.
constexpr int kRounds = 3;
// 64 << 20 is 67,108,864 bytes; the peer gets it as --bytes, and the same count turns in_ms into
// MB/s.
constexpr std::size_t kBytes = 64u << 20;

// The number after `key` on the line of `text` that starts with `line_start`.
std::optional<double> number_after(const std::string& text, const std::string& line_start,
                                   const std::string& key) {
  // The match can be anywhere in the text, not only at a line's start, and only the first match is
  // used.
  std::size_t at = text.find(line_start);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = text.find('\n', at);
  // When no newline follows, end is npos and substr takes the rest of the text.
  const std::string line = text.substr(at, end - at);
  std::size_t k = line.find(key);
  if (k == std::string::npos) return std::nullopt;
  // For "path relay at_ms 812.5" and key "at_ms " this gives 812.5; if no number follows the key,
  // stod throws, and main's catch ends the run with 1.
  return std::stod(line.substr(k + key.size()));
}

// One dial: its output once it ended.
std::string dial(Lab& lab, const std::string& id, const std::string& mode) {
  std::vector<std::string> args = {WENDREL_LAB_PEER_PROGRAM,
                                   "dial",
                                   id,
                                   "--relay",
                                   wendrel::lab::kRelayUrl,
                                   "--stun",
                                   wendrel::lab::kSecondStun,
                                   "--bytes",
                                   std::to_string(kBytes)};
  // With an empty mode the peer gets no extra argument.
  if (!mode.empty()) args.push_back(mode);
  ChildProcess& dialer = lab.start("b", args);
  auto status = dialer.wait_exit(120s);
  // A timeout (no status) or a nonzero exit throws with both outputs, which stops every later
  // round.
  if (!status || !status->exited_with(0)) {
    throw std::runtime_error("dial failed: " + dialer.output(Stream::Out) +
                             dialer.output(Stream::Err));
  }
  return dialer.output(Stream::Out);
}

std::optional<double> tcp_mb_per_s(Lab& lab) {
  if (!wendrel::testing::find_program("iperf3")) return std::nullopt;
  // With -1 the server ends after one client, so each round starts a server of its own.
  ChildProcess& server = lab.start("a", {"iperf3", "-s", "-1", "-p", "5201", "--forceflush"});
  if (!server.wait_for_output(Stream::Out, "listening", 10s)) return std::nullopt;
  ChildProcess& client =
      lab.start("b", {"iperf3", "-c", "198.18.1.2", "-p", "5201", "-n", "64M", "-f", "m"});
  auto status = client.wait_exit(60s);
  if (!status || !status->exited_with(0)) return std::nullopt;
  // "... 64.0 MBytes  12345 Mbits/sec ... receiver"
  const std::string out = client.output(Stream::Out);
  // The last "receiver" summary is used; the number is the text between the double space before it
  // and "Mbits/sec". For example, "  12345 Mbits/sec" gives 12345 / 8 = 1543.1 MB/s.
  std::size_t at = out.rfind("receiver");
  if (at == std::string::npos) return std::nullopt;
  std::size_t mbits = out.rfind("Mbits/sec", at);
  std::size_t start = out.rfind("  ", mbits - 2);
  return std::stod(out.substr(start, mbits - start)) / 8.0;
}

// values is taken by copy, so sorting leaves the caller's order alone.
void print(const char* what, std::vector<double> values, const char* unit) {
  if (values.empty()) {
    std::printf("%-44s   (not measured)\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  // For three rounds the median is the middle value; for an even count it is the upper of the two
  // middle values.
  std::printf("%-44s min %9.1f  median %9.1f  max %9.1f %s\n", what, values.front(),
              values[values.size() / 2], values.back(), unit);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // An empty list gives 0.
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main() {
  // A lab that cannot run exits with 0, so a skipped bench is not counted as a failure.
  if (auto why = Lab::unavailable()) {
    std::cout << "nat_bench: skipped: " << *why << "\n";
    return 0;
  }
  try {
    Lab lab(Nat::EndpointIndependent, Nat::EndpointIndependent,
            [](const std::string& what) { std::cerr << "nat_bench: " << what << "\n"; });
    const std::string id =
        lab.start_relay_and_server(WENDREL_RELAY_PROGRAM, WENDREL_LAB_PEER_PROGRAM);
    lab.forward_tcp("ra", "10.0.1.2", 5201);
    std::vector<double> to_direct, direct, relay, tcp;
    for (int round = 0; round < kRounds; ++round) {
      const std::string on_direct = dial(lab, id, "--wait-direct");
      // Both times come from the same dial's output, so their difference needs no shared clock;
      // relay at 40 and direct at 355 give 315 ms.
      const auto connected_at = number_after(on_direct, "path relay", "at_ms ");
      const auto direct_at = number_after(on_direct, "path direct", "at_ms ");
      if (connected_at && direct_at) to_direct.push_back(*direct_at - *connected_at);
      if (auto ms = number_after(on_direct, "transfer ok", "in_ms ")) {
        // Bytes per millisecond divided by 1e3 is MB/s; 67,108,864 bytes in 500 ms give 134.2
        // MB/s.
        direct.push_back(static_cast<double>(kBytes) / 1e3 / *ms);
      }
      const std::string relayed = dial(lab, id, "--relay-only");
      if (auto ms = number_after(relayed, "transfer ok", "in_ms ")) {
        relay.push_back(static_cast<double>(kBytes) / 1e3 / *ms);
      }
      // A failed or missing iperf3 only leaves that round's TCP figure out.
      if (auto mbs = tcp_mb_per_s(lab)) tcp.push_back(*mbs);
    }
    std::printf("two peers behind endpoint-independent NATs, %d rounds, 64 MiB each\n", kRounds);
    print("first relayed packet to direct path", to_direct, "ms");
    print("one stream, direct after traversal", direct, "MB/s");
    print("one stream, relay only", relay, "MB/s");
    print("plain TCP through a port forward", tcp, "MB/s");
    std::printf("ratio direct_over_relay %.3f\n", median(direct) / median(relay));
    if (!tcp.empty()) std::printf("ratio direct_over_tcp %.3f\n", median(direct) / median(tcp));
  } catch (const std::exception& e) {
    std::cerr << "nat_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
