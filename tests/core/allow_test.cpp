/*
 * Tests the allow-list reader and the address checks built on it. Each entry has the form
 * network[/prefix]:port-or-range/protocol, and parse_allow_list returns either all entries or one
 * AllowListError. That error is Kind::Bad for text that does not read and Kind::Forbidden for a
 * network that is too wide or touches a blocked block. admits then matches a parsed entry against
 * a target. is_forbidden_address and IpNetwork::make are tested directly. The helpers parse_one
 * and refusal turn an unexpected outcome into a test failure but still return a value, so table
 * loops run to the end and report every bad row.
 */
#include "core/allow.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel {

// These PrintTo overloads live in namespace wendrel so gtest finds them by argument lookup. Failed
// EXPECT_EQs then show the network, port range and protocol instead of raw bytes.
void PrintTo(const AllowEntry& e, std::ostream* os) {
  *os << e.net.to_string() << " ports " << e.port_lo << "-" << e.port_hi << " proto \"" << e.proto
      << "\"";
}

void PrintTo(const AllowListError& e, std::ostream* os) {
  *os << e.display();
}

namespace {

using Kind = AllowListError::Kind;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// Takes the vector by value so callers can pass a brace list of literals straight in.
Result<std::vector<AllowEntry>, AllowListError> parse(std::vector<std::string> entries) {
  return parse_allow_list(entries);
}

// One entry read alone; the test fails when it is refused.
AllowEntry parse_one(const std::string& text) {
  auto r = parse({text});
  EXPECT_TRUE(r.ok()) << text << " -> " << r.error().display();
  // The test is already marked failed here. A known-good entry is returned only so the caller's
  // later comparisons can still run.
  if (!r.ok()) return *parse({"10.0.0.0/8:1/x"})->begin();
  EXPECT_EQ(r->size(), 1u);
  return r->front();
}

// The error of a list of one entry; the test fails when the entry is accepted.
AllowListError refusal(const std::string& text) {
  auto r = parse({text});
  EXPECT_FALSE(r.ok()) << "accepted: " << text;
  // The placeholder never equals a real expected error, so the caller's EXPECT_EQ fails as well
  // and names the accepted text.
  if (r.ok()) return {Kind::Bad, "<accepted>"};
  return r.error();
}

// One accepted row: the entry text, the network as IpNetwork::to_string prints it after host bits
// are cleared, and the inclusive port range.
struct Accepted {
  std::string text;
  std::string net;  // IpNetwork::to_string
  std::uint16_t lo;
  std::uint16_t hi;
  std::string proto;
};

TEST(ParseAllowList, ReadsEntries) {
  const Accepted cases[] = {
      {"10.0.0.0/8:22/tcp", "10.0.0.0/8", 22, 22, "tcp"},
      {"192.168.1.0/24:1-65535/*", "192.168.1.0/24", 1, 65535, "*"},
      // A bare address is a single-address network; an IPv6 address keeps its own colons.
      {"10.0.0.5:3389/tcp", "10.0.0.5/32", 3389, 3389, "tcp"},
      {"fd00::1:22/tcp", "fd00::1/128", 22, 22, "tcp"},
      {"fd00::/8:22/tcp", "fd00::/8", 22, 22, "tcp"},
      {"2001:DB8::/32:443/tcp", "2001:db8::/32", 443, 443, "tcp"},
      {"::ffff:10.1.0.0/112:80-81/udp", "::ffff:10.1.0.0/112", 80, 81, "udp"},
      // Host bits after the prefix are cleared.
      {"10.1.2.3/8:22/tcp", "10.0.0.0/8", 22, 22, "tcp"},
      {"fd12:3456::1/16:22/tcp", "fd12::/16", 22, 22, "tcp"},
      // Numbers: one "+" and leading zeros are allowed, in ports and prefix lengths alike.
      {"10.0.0.0/8:+22/tcp", "10.0.0.0/8", 22, 22, "tcp"},
      {"10.0.0.0/8:0022-+00080/tcp", "10.0.0.0/8", 22, 80, "tcp"},
      {"192.168.1.0/+24:80/tcp", "192.168.1.0/24", 80, 80, "tcp"},
      {"192.168.1.0/024:80/tcp", "192.168.1.0/24", 80, 80, "tcp"},
      {"fd00::/0008:22/tcp", "fd00::/8", 22, 22, "tcp"},
      {"10.0.0.0/8:1/tcp", "10.0.0.0/8", 1, 1, "tcp"},
      {"10.0.0.0/8:65535/tcp", "10.0.0.0/8", 65535, 65535, "tcp"},
      {"10.0.0.0/8:7-7/tcp", "10.0.0.0/8", 7, 7, "tcp"},
      // The protocol is everything after the last "/", unchanged.
      {"10.0.0.0/8:22/tcp ", "10.0.0.0/8", 22, 22, "tcp "},
      {"10.0.0.0/8:22/TCP", "10.0.0.0/8", 22, 22, "TCP"},
      {"10.0.0.0/8:22/t:c", "10.0.0.0/8", 22, 22, "t:c"},
      // Right next to the forbidden blocks, but outside them.
      {"0.0.0.1:80/tcp", "0.0.0.1/32", 80, 80, "tcp"},
      {"126.0.0.0/8:80/tcp", "126.0.0.0/8", 80, 80, "tcp"},
      {"128.0.0.0/8:80/tcp", "128.0.0.0/8", 80, 80, "tcp"},
      {"169.253.255.255:80/tcp", "169.253.255.255/32", 80, 80, "tcp"},
      {"169.255.0.0/16:80/tcp", "169.255.0.0/16", 80, 80, "tcp"},
      {"192.0.0.0/4:80/tcp", "192.0.0.0/4", 80, 80, "tcp"},
      {"240.0.0.0/5:80/tcp", "240.0.0.0/5", 80, 80, "tcp"},
      {"255.255.255.254:9/udp", "255.255.255.254/32", 9, 9, "udp"},
      {"::2:22/tcp", "::2/128", 22, 22, "tcp"},
      {"fe7f::/16:22/tcp", "fe7f::/16", 22, 22, "tcp"},
      {"fec0::/10:22/tcp", "fec0::/10", 22, 22, "tcp"},
      {"fe00::/9:22/tcp", "fe00::/9", 22, 22, "tcp"},
      {"::ffff:128.0.0.0/104:22/tcp", "::ffff:128.0.0.0/104", 22, 22, "tcp"},
      // The mapped form of the broadcast address is not among the blocks.
      {"::ffff:255.255.255.255:9/udp", "::ffff:255.255.255.255/128", 9, 9, "udp"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row is parsed as a list of its own, so one bad row cannot hide behind another.
    const AllowEntry e = parse_one(c.text);
    EXPECT_EQ(e.net.to_string(), c.net);
    EXPECT_EQ(e.port_lo, c.lo);
    EXPECT_EQ(e.port_hi, c.hi);
    EXPECT_EQ(e.proto, c.proto);
  }
}

// The family comes from how the address is written: a mapped "::ffff:" address stays IPv6 even
// though it carries an IPv4 value.
TEST(ParseAllowList, FamilyFollowsTheAddressText) {
  EXPECT_EQ(parse_one("10.0.0.0/8:22/tcp").net.family(), IpFamily::V4);
  EXPECT_EQ(parse_one("fd00::/8:22/tcp").net.family(), IpFamily::V6);
  EXPECT_EQ(parse_one("::ffff:10.1.0.0/112:80/tcp").net.family(), IpFamily::V6);
  // Host bits do not survive: the two spellings give equal records.
  EXPECT_EQ(parse_one("10.1.2.3/8:22/tcp"), parse_one("10.0.0.0/8:22/tcp"));
}

// Every row must give Kind::Bad carrying the whole entry text unchanged. That includes the empty
// string and texts that start with white space.
TEST(ParseAllowList, RefusesEntriesThatDoNotRead) {
  const std::string cases[] = {
      // Missing parts.
      "",
      "/",
      ":/",
      ":22/tcp",
      "10.0.0.0/8:22/",
      "10.0.0.0/8:22",
      "10.0.0.0:22",
      "10.0.0.0/8/tcp",
      // Ports.
      "10.0.0.0/8:0/tcp",
      "10.0.0.0/8:0-10/tcp",
      "10.0.0.0/8:30-20/tcp",
      "10.0.0.0/8:65536/tcp",
      "10.0.0.0/8:1-65536/tcp",
      "10.0.0.0/8:22-/tcp",
      "10.0.0.0/8:-22/tcp",
      "10.0.0.0/8:-/tcp",
      "10.0.0.0/8:/tcp",
      "10.0.0.0/8: 22/tcp",
      "10.0.0.0/8:22 /tcp",
      "10.0.0.0/8:2 2/tcp",
      "10.0.0.0/8:++22/tcp",
      "10.0.0.0/8:+/tcp",
      "10.0.0.0/8:1-2-3/tcp",
      "10.0.0.0/8:0x16/tcp",
      "10.0.0.0/8:22.0/tcp",
      "10.0.0.0/8:99999999999999999999/tcp",
      "10.0.0.0/8:1-99999999999999999999/tcp",
      "10.0.0.0/8:4294967318/tcp",
      // Prefix lengths.
      "10.0.0.0/33:22/tcp",
      "fd00::/129:22/tcp",
      "10.0.0.0/:22/tcp",
      "10.0.0.0/-8:22/tcp",
      "10.0.0.0/+:22/tcp",
      "10.0.0.0/++8:22/tcp",
      "10.0.0.0/ 8:22/tcp",
      "10.0.0.0/8 :22/tcp",
      "10.0.0.0/8/8:22/tcp",
      "10.0.0.0/99999999999999999999:22/tcp",
      "10.0.0.0/4294967304:22/tcp",
      // White space is never trimmed.
      " 10.0.0.0/8:22/tcp",
      "10.0.0.0 /8:22/tcp",
      "\t10.0.0.0/8:22/tcp",
      // IPv4 text: exactly four decimal octets, no leading zeros.
      "010.0.0.0/8:22/tcp",
      "10.0.0.01:22/tcp",
      "10.00.0.0/16:22/tcp",
      "10.1:22/tcp",
      "10.0.0:22/tcp",
      "10.0.0.0.0:22/tcp",
      "256.0.0.0/8:22/tcp",
      "10.0.0.0.:22/tcp",
      "1000.0.0.0/8:22/tcp",
      "0x0a.0.0.0/8:22/tcp",
      "167772160:22/tcp",
      "-10.0.0.0/8:22/tcp",
      "example.com:22/tcp",
      "localhost:22/tcp",
      // IPv6 text: no zone suffix, no brackets, valid groups.
      "fd00::1%eth0:22/tcp",
      "fd00::1%2:22/tcp",
      "fe80::1%eth0:22/tcp",
      "[fd00::1]:22/tcp",
      "fd00:::1:22/tcp",
      "fd00::g:22/tcp",
      "fd00::12345:22/tcp",
      "1:2:3:4:5:6:7:8:9:22/tcp",
      "::ffff:10.01.0.0:22/tcp",
      "::ffff:10.1.0:22/tcp",
      "::ffff:1.2.3.4.5:22/tcp",
      "::ffff:10.1.0.0/+:22/tcp",
      // Embedded NUL bytes are part of the text, not its end.
      std::string("10.0.0.1\0x:22/tcp", 17),
      std::string("fd00::1\0:22/tcp", 15),
      std::string("fd00::/8\0:22/tcp", 16),
      std::string("10.0.0.0/8:22\0/tcp", 18),
  };
  // PrintToString escapes the embedded NUL rows, so the trace shows which of them failed.
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(refusal(text), (AllowListError{Kind::Bad, text}));
  }
}

TEST(ParseAllowList, RefusesForbiddenNetworks) {
  const std::string whole = ": the whole address space";
  const std::string blocked = ": loopback, link-local, multicast or unspecified";
  const std::pair<std::string, std::string> cases[] = {
      // The prefix test comes before the block test.
      {"0.0.0.0/0:1-65535/*", whole},
      {"::/0:1-65535/*", whole},
      {"10.0.0.0/0:22/tcp", whole},
      {"fd00::/+000:22/tcp", whole},
      // Inside a block.
      {"127.0.0.1:22/tcp", blocked},
      {"127.200.0.0/16:22/tcp", blocked},
      {"169.254.1.0/24:80/tcp", blocked},
      {"224.0.0.1/32:5000/udp", blocked},
      {"239.255.255.250:1900/udp", blocked},
      {"255.255.255.255:9/udp", blocked},
      {"0.0.0.0:80/tcp", blocked},
      {"fe80::/64:22/tcp", blocked},
      {"febf:ffff::/32:22/tcp", blocked},
      {"::1:22/tcp", blocked},
      {"::/128:22/tcp", blocked},
      {"ff02::1:5000/udp", blocked},
      {"::ffff:127.0.0.1:22/tcp", blocked},
      {"::ffff:0.0.0.0:22/tcp", blocked},
      {"::ffff:169.254.3.0/120:22/tcp", blocked},
      {"::ffff:239.0.0.0/104:22/tcp", blocked},
      // Containing a block.
      {"0.0.0.0/1:80/tcp", blocked},
      {"128.0.0.0/1:80/tcp", blocked},
      {"160.0.0.0/3:80/tcp", blocked},
      {"224.0.0.0/3:80/tcp", blocked},
      {"127.0.0.0/7:80/tcp", blocked},
      {"::/96:22/tcp", blocked},
      {"::/127:22/tcp", blocked},
      {"8000::/1:22/tcp", blocked},
      {"fe00::/7:22/tcp", blocked},
      {"::ffff:0.0.0.0/96:22/tcp", blocked},
      {"::ffff:192.0.0.0/98:22/tcp", blocked},
      // Host bits set before clearing do not hide the network.
      {"127.255.255.255/1:80/tcp", blocked},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal(text), (AllowListError{Kind::Forbidden, text + reason}));
  }
}

// display() puts "forbidden allow-list entry: " or "bad allow-list entry: " before the stored
// text. The empty entry therefore ends with the separator and nothing after it.
TEST(ParseAllowList, ErrorTexts) {
  EXPECT_EQ(refusal("0.0.0.0/0:1-65535/*").display(),
            "forbidden allow-list entry: 0.0.0.0/0:1-65535/*: the whole address space");
  EXPECT_EQ(refusal("::1:22/tcp").display(),
            "forbidden allow-list entry: ::1:22/tcp: loopback, link-local, multicast or "
            "unspecified");
  EXPECT_EQ(refusal("10.0.0.0/8:0/tcp").display(), "bad allow-list entry: 10.0.0.0/8:0/tcp");
  EXPECT_EQ(refusal("").display(), "bad allow-list entry: ");
}

TEST(ParseAllowList, WholeList) {
  // An empty list reads as an empty result, not as an error.
  EXPECT_TRUE(parse({})->empty());

  // The first failing entry decides, whatever follows it.
  EXPECT_EQ(parse({"10.0.0.0/8:22/tcp", "10.0.0.0/8:0/tcp", "127.0.0.1:22/tcp"}).error(),
            (AllowListError{Kind::Bad, "10.0.0.0/8:0/tcp"}));
  // A forbidden first entry wins over a bad second one, so entries are judged in order and reading
  // stops at the first error.
  EXPECT_EQ(parse({"127.0.0.1:22/tcp", "10.0.0.0/8:0/tcp"}).error().kind, Kind::Forbidden);

  // Order and duplicates are kept.
  const auto r = parse({"fd00::/8:22/tcp", "10.0.0.0/8:22/tcp", "10.0.0.0/8:22/tcp"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].net.to_string(), "fd00::/8");
  EXPECT_EQ((*r)[1], (*r)[2]);
}

TEST(Admits, AddressPortAndProtocol) {
  struct Case {
    std::string entry;
    const char* address;
    std::uint16_t port;
    std::string proto;
    bool admitted;
  };
  const Case cases[] = {
      {"10.0.0.0/8:22/tcp", "10.0.0.1", 22, "tcp", true},
      {"10.0.0.0/8:22/tcp", "10.0.0.0", 22, "tcp", true},
      {"10.0.0.0/8:22/tcp", "10.255.255.255", 22, "tcp", true},
      {"10.0.0.0/8:22/tcp", "11.0.0.0", 22, "tcp", false},
      {"10.0.0.0/8:22/tcp", "9.255.255.255", 22, "tcp", false},
      {"10.1.2.3/8:22/tcp", "10.200.0.1", 22, "tcp", true},
      {"10.0.0.5:3389/tcp", "10.0.0.5", 3389, "tcp", true},
      {"10.0.0.5:3389/tcp", "10.0.0.6", 3389, "tcp", false},
      {"192.168.1.0/25:80/tcp", "192.168.1.127", 80, "tcp", true},
      {"192.168.1.0/25:80/tcp", "192.168.1.128", 80, "tcp", false},
      // Ports: the range is inclusive at both ends.
      {"10.0.0.0/8:80-81/tcp", "10.0.0.1", 79, "tcp", false},
      {"10.0.0.0/8:80-81/tcp", "10.0.0.1", 80, "tcp", true},
      {"10.0.0.0/8:80-81/tcp", "10.0.0.1", 81, "tcp", true},
      {"10.0.0.0/8:80-81/tcp", "10.0.0.1", 82, "tcp", false},
      {"10.0.0.0/8:1-65535/tcp", "10.0.0.1", 65535, "tcp", true},
      {"10.0.0.0/8:1-65535/tcp", "10.0.0.1", 0, "tcp", false},
      // Protocol: "*" admits any; otherwise byte for byte.
      {"10.0.0.0/8:22/*", "10.0.0.1", 22, "udp", true},
      {"10.0.0.0/8:22/*", "10.0.0.1", 22, "", true},
      {"10.0.0.0/8:22/tcp", "10.0.0.1", 22, "udp", false},
      {"10.0.0.0/8:22/tcp", "10.0.0.1", 22, "TCP", false},
      {"10.0.0.0/8:22/tcp", "10.0.0.1", 22, "*", false},
      {"10.0.0.0/8:22/tcp", "10.0.0.1", 22, std::string("tcp\0", 4), false},
      {"10.0.0.0/8:22/tcp ", "10.0.0.1", 22, "tcp", false},
      {"10.0.0.0/8:22/tcp ", "10.0.0.1", 22, "tcp ", true},
      // Families never mix; a mapped address is IPv6.
      {"10.0.0.0/8:22/tcp", "::ffff:10.0.0.1", 22, "tcp", false},
      {"::ffff:10.0.0.0/104:22/tcp", "10.0.0.1", 22, "tcp", false},
      {"::ffff:10.0.0.0/104:22/tcp", "::ffff:10.0.0.1", 22, "tcp", true},
      {"fd00::/8:22/tcp", "fd12::1", 22, "tcp", true},
      {"fd00::/8:22/tcp", "fe00::", 22, "tcp", false},
      {"fd00::/8:22/tcp", "fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 22, "tcp", false},
      {"fd00::1:22/tcp", "fd00::1", 22, "tcp", true},
      {"fd00::1:22/tcp", "fd00::2", 22, "tcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " / " + c.address + " " + std::to_string(c.port) + " " + c.proto);
    EXPECT_EQ(admits(parse_one(c.entry), ip(c.address), c.port, c.proto), c.admitted);
  }
}

// A scope id on the target does not stop the match: fd00::1%3 is still inside fd00::/8.
TEST(Admits, IgnoresTheScopeOfATarget) {
  auto target = ip("fd00::1").to_v6();
  target.scope_id(3);
  EXPECT_TRUE(admits(parse_one("fd00::/8:22/tcp"), asio::ip::address(target), 22, "tcp"));
}

TEST(IsForbiddenAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.5.5.5", true},
      {"127.0.0.1", true},
      {"169.254.0.1", true},
      {"239.255.255.250", true},
      {"224.0.0.0", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::1", true},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"255.255.255.254", false},
      {"0.0.0.1", false},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"223.255.255.255", false},
      {"240.0.0.0", false},
      {"::2", false},
      {"fc00::1", false},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"feff::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:224.0.0.1", false},
  };
  for (const auto& [text, forbidden] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_forbidden_address(ip(text)), forbidden);
  }
}

TEST(IpNetwork, MakeClearsHostBitsAndBoundsThePrefix) {
  const auto net = IpNetwork::make(ip("192.168.77.200"), 20);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->address(), ip("192.168.64.0"));
  EXPECT_EQ(net->last_address(), ip("192.168.79.255"));

  const auto v6 = IpNetwork::make(ip("fd12:3456:789a::1"), 36);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->to_string(), "fd12:3456:7000::/36");
  EXPECT_EQ(v6->last_address(), ip("fd12:3456:7fff:ffff:ffff:ffff:ffff:ffff"));

  // A prefix longer than the family's bit count (33 for IPv4, 129 for IPv6) gives no network.
  EXPECT_TRUE(IpNetwork::make(ip("10.0.0.0"), 32).has_value());
  EXPECT_FALSE(IpNetwork::make(ip("10.0.0.0"), 33).has_value());
  EXPECT_TRUE(IpNetwork::make(ip("fd00::"), 128).has_value());
  EXPECT_FALSE(IpNetwork::make(ip("fd00::"), 129).has_value());
}

}  // namespace
}  // namespace wendrel
