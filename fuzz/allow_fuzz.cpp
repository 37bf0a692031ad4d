// Allow-list parsing: one entry per input line. Accepted entries are checked against what
// parsing promises and asked to admit a few targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/allow.hpp"

namespace {

// Aborts instead of throwing or returning, so the fuzzer records any broken promise as a crash
// together with the input that caused it.
void check(bool condition) {
  if (!condition) std::abort();
}

// Built once on first use and reused for every input; it mixes private, loopback and broadcast
// IPv4, an IPv4-mapped IPv6 address and IPv6 loopback, unique-local and link-local addresses.
const std::vector<asio::ip::address>& fixed_targets() {
  static const std::vector<asio::ip::address> targets = {
      asio::ip::make_address("10.0.0.1"),        asio::ip::make_address("192.168.1.1"),
      asio::ip::make_address("127.0.0.1"),       asio::ip::make_address("255.255.255.255"),
      asio::ip::make_address("::ffff:10.0.0.1"), asio::ip::make_address("::1"),
      asio::ip::make_address("fd00::1"),         asio::ip::make_address("fe80::1"),
  };
  return targets;
}

void exercise(const wendrel::AllowEntry& entry) {
  using wendrel::admits;
  using wendrel::is_forbidden_address;
  const wendrel::IpNetwork& net = entry.net;
  // A zero prefix length would cover every address, so an accepted entry must have a nonzero one.
  check(net.prefix_length() != 0);
  check(entry.port_lo >= 1 && entry.port_lo <= entry.port_hi && !entry.proto.empty());

  // Both ends of the network are admitted, and neither is a forbidden address: an accepted
  // network overlaps no forbidden block.
  for (const asio::ip::address& end : {net.address(), net.last_address()}) {
    check(admits(entry, end, entry.port_lo, entry.proto));
    check(admits(entry, end, entry.port_hi, entry.proto));
    check(!is_forbidden_address(end));
  }
  // port_lo is at least 1, so port_lo - 1 never wraps; with port_lo 1 this asks whether port 0 is
  // admitted, which it must not be.
  check(!admits(entry, net.address(), static_cast<std::uint16_t>(entry.port_lo - 1), entry.proto));
  for (const asio::ip::address& target : fixed_targets()) {
    // Any fixed target an entry admits must not be forbidden; the wildcard call with port 0 only
    // exercises that path, and its answer is ignored.
    if (admits(entry, target, entry.port_lo, "tcp")) check(!is_forbidden_address(target));
    (void)admits(entry, target, 0, "*");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = input.find('\n', start);
    // On the last piece end is npos, so substr takes the rest; "a\n" gives "a" and "", and empty
    // input gives one empty entry.
    entries.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  const auto result = wendrel::parse_allow_list(entries);
  if (!result.ok()) {
    const std::string text = result.error().display();
    // A rejected list must still explain itself with nonempty text.
    check(!text.empty());
    return 0;
  }
  // Success means one entry for each input line, empty lines included.
  check(result->size() == entries.size());
  for (const wendrel::AllowEntry& entry : *result)
    exercise(entry);
  return 0;
}
