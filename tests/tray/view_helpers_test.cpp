/*
 * Table tests for the formatting helpers behind the tray views. They cover timestamp parsing,
 * relative ages, shortened times and ids, portal URL checking, relay host extraction, mode labels
 * and the choice of local IPv4 networks. Each helper takes plain values, so the cases pin down
 * exact boundaries and fallbacks.
 */
#include "tray/view_helpers.hpp"

#include <gtest/gtest.h>

#include "runtime/binding_files.hpp"
#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

// The day is not checked against the month's length: day 31 of the second month counts 31 + 30 =
// 61 days from zero. A second of 60 is accepted, but month 13, day 0, hour 24, minute 60, an empty
// fraction and an offset without a colon are refused.
TEST(ParseRfc3339, Table) {
  // Z or z, a T, t or space separator, surrounding white space and a dropped fraction are all
  // accepted. A "-01:00" offset moves 01:00 to 02:00, giving 7200. The "+01:00" case would land an
  // hour before zero and yields nullopt.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"  1970-01-01T00:00:00Z \n", 0},
      {"1970-01-01T00:00:00+01:00", std::nullopt},
      {"1970-01-02 00:00:00.5z", 86400},
      {"1970-01-02t00:00:00.123456Z", 86400},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T01:00:00-01:00", 7200},
      {"1970-02-31T00:00:00Z", 61 * 86400},
      {"2025-03-01T09:41:07Z", 1740822067},
      {"1970-01-01T00:00:60Z", 60},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-13-01T00:00:00Z", std::nullopt},
      {"1970-01-00T00:00:00Z", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"1970-01-01T00:60:00Z", std::nullopt},
      {"1970-01-01X00:00:00Z", std::nullopt},
      {"19a0-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00+0100", std::nullopt},
      {"1970-01-01T00:00:00ZZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

// Under 60 seconds reads "now" and minutes round down, so 3599 s gives 59. 3600 s is one hour,
// 86399 s is 23 hours and 86400 s is one day. A future time also reads "now", and a missing one
// reads "never".
TEST(AgoText, Boundaries) {
  auto key = [](std::string_view k, std::string_view n = {}) {
    return fill_args(std::string(page::page_text(0, k)), n);
  };
  const std::int64_t now = 1'000'000;
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, key("time.never")},   {now - 59, key("time.now")},
      {now - 60, key("time.min", "1")},    {now - 3599, key("time.min", "59")},
      {now - 3600, key("time.hour", "1")}, {now - 86399, key("time.hour", "23")},
      {now - 86400, key("time.day", "1")}, {now + 10, key("time.now")},
  };
  for (const auto& [time, expected] : cases) {
    EXPECT_EQ(ago_text(0, time, now), expected) << (time ? *time : -1);
  }
}

TEST(ShortTexts, Table) {
  // Takes the five bytes after a 'T' only when the third is ':' and they end on a whole character.
  // Otherwise the input comes back unchanged.
  EXPECT_EQ(short_time("2025-03-01T21:05:09Z"), "21:05");
  EXPECT_EQ(short_time("yesterday"), "yesterday");
  EXPECT_EQ(short_time("xT1234"), "xT1234");
  EXPECT_EQ(short_time("xT12:34"), "12:34");
  EXPECT_EQ(short_time("xT12345"), "xT12345") << "no ':' third";
  EXPECT_EQ(short_time("T12:3\xC3\xA9"), "T12:3\xC3\xA9") << "five bytes that cut a character";

  // Up to 14 characters are kept after trimming. Fifteen become the first 12 plus an ellipsis,
  // counted in characters, not bytes.
  EXPECT_EQ(short_agent_id("abcdefghijklmn"), "abcdefghijklmn");
  EXPECT_EQ(short_agent_id("abcdefghijklmno"), "abcdefghijkl\u2026");
  EXPECT_EQ(short_agent_id("  abc  "), "abc");
  EXPECT_EQ(short_agent_id(std::string(64, 'f')), std::string(12, 'f') + "\u2026");
  EXPECT_EQ(short_agent_id("ääääääääääääää"), "ääääääääääääää") << "counts characters";

  const std::string fallback(default_portal_url());
  // Only an https URL with no spaces, control characters, non-breaking spaces or leading blank
  // passes. Anything else gives the default portal.
  EXPECT_EQ(checked_portal_url("https://portal.example/x"), "https://portal.example/x");
  EXPECT_EQ(checked_portal_url("https://portal example"), fallback);
  EXPECT_EQ(checked_portal_url("http://portal.example"), fallback);
  EXPECT_EQ(checked_portal_url("https://portal.example\n"), fallback);
  EXPECT_EQ(checked_portal_url("https://portal\u00A0example"), fallback);
  EXPECT_EQ(checked_portal_url(" https://portal.example"), fallback);

  // Drops the scheme and the path but keeps the port.
  EXPECT_EQ(relay_host("https://relay.example:8443/path/x"), "relay.example:8443");
  EXPECT_EQ(relay_host("relay.example"), "relay.example");
  EXPECT_EQ(relay_host("relay.example/x"), "relay.example");

  // Only the exact lowercase mode names are translated. Empty gives a dash, and other text is
  // shown as it is.
  EXPECT_EQ(mode_label(0, "self"), page::page_text(0, "mode.self"));
  EXPECT_EQ(mode_label(0, "gateway"), page::page_text(0, "mode.gateway"));
  EXPECT_EQ(mode_label(0, ""), "\u2014");
  EXPECT_EQ(mode_label(0, "Self"), "Self");
}

platform::Ipv4InterfaceAddress v4(const char* name, std::uint32_t a, std::uint32_t b,
                                  std::uint32_t c, std::uint32_t d, int prefix) {
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. For example,
  // prefix 24 gives ~0 << 8 = 0xFFFFFF00.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return {name, (a << 24) | (b << 16) | (c << 8) | d, mask};
}

TEST(NetworkChoices, FiltersDeduplicatesAndSorts) {
  std::vector<platform::Ipv4InterfaceAddress> addresses = {
      v4("wan", 172, 32, 1, 1, 16),                                   // public: not preselected
      v4("lo", 127, 0, 0, 1, 8),                                      // loopback
      v4("eth0", 192, 168, 2, 5, 24),  v4("ll", 169, 254, 3, 4, 16),  // link-local
      v4("eth1", 192, 168, 10, 7, 24), v4("host", 10, 1, 2, 3, 32),   // host prefix
      v4("zero", 10, 9, 9, 9, 0),                                     // no mask
      v4("vpn", 10, 2, 3, 4, 8),       v4("vpn2", 10, 200, 0, 1, 8),  // same network, later adapter
      v4("mc", 224, 0, 0, 1, 4),       v4("odd", 192, 168, 50, 1, 24),
  };
  // The mask is replaced after construction so that its bits have a gap no prefix length can give.
  addresses.back().netmask = 0xFFFF00FFu;  // not contiguous
  const auto choices = network_choices(addresses);
  const std::vector<NetworkChoice> expected = {
      {"10.0.0.0/8", "10.0.0.0/8 \u00B7 vpn", true},
      {"192.168.10.0/24", "192.168.10.0/24 \u00B7 eth1", true},
      {"192.168.2.0/24", "192.168.2.0/24 \u00B7 eth0", true},
      {"172.32.0.0/16", "172.32.0.0/16 \u00B7 wan", false},
  };
  EXPECT_EQ(choices, expected);
}

}  // namespace
}  // namespace wendrel::tray
