#include "tray/view_helpers.hpp"

#include <algorithm>
#include <bit>

#include "platform/path_text.hpp"
#include "runtime/binding_files.hpp"
#include "support/text.hpp"
#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

// The decimal number of `text`, which must be all digits.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; the day may run
// past the month's end.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t length = 0;
    if (!decode_utf8(text, i, c, length)) {
      c = 0xFFFD;
      length = 1;
    }
    if (!visit(c, i, length)) return;
    i += length;
  }
}

std::string text_of(int language, std::string_view key) {
  return std::string(page::page_text(language, key));
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  const auto hour = digits(text.substr(11, 2));
  const auto minute = digits(text.substr(14, 2));
  const auto second = digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
      ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto hh = digits(rest.substr(1, 2));
    const auto mm = digits(rest.substr(4, 2));
    if (!hh || !mm) return std::nullopt;
    offset = (*hh * 3600 + *mm * 60) * (rest[0] == '+' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second + offset;
  if (seconds < 0) return std::nullopt;
  return seconds;
}

std::string ago_text(int language, std::optional<std::int64_t> time, std::int64_t now) {
  if (!time) return text_of(language, "time.never");
  const std::int64_t elapsed = *time > now ? 0 : now - *time;
  if (elapsed < 60) return text_of(language, "time.now");
  if (elapsed < 3600) {
    return fill_args(text_of(language, "time.min"), std::to_string(elapsed / 60));
  }
  if (elapsed < 86400) {
    return fill_args(text_of(language, "time.hour"), std::to_string(elapsed / 3600));
  }
  return fill_args(text_of(language, "time.day"), std::to_string(elapsed / 86400));
}

std::string short_time(std::string_view text) {
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::string(text);
  const std::string_view rest = text.substr(t + 1);
  if (rest.size() > 4 && rest[2] == ':' && is_utf8(rest.substr(0, 5)) &&
      (rest.size() == 5 || (static_cast<unsigned char>(rest[5]) & 0xC0) != 0x80)) {
    return std::string(rest.substr(0, 5));
  }
  return std::string(text);
}

std::string short_agent_id(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  std::size_t count = 0;
  std::size_t cut = text.size();
  for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t) {
    if (count == 12) cut = at;
    ++count;
    return true;
  });
  if (count <= 14) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string checked_portal_url(std::string_view text) {
  bool ok = text.starts_with("https://");
  if (ok) {
    for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
      if (is_white_space(c)) ok = false;
      return ok;
    });
  }
  return ok ? std::string(text) : std::string(default_portal_url());
}

std::string relay_host(std::string_view text) {
  const std::size_t scheme = text.find("://");
  std::string_view rest = scheme == std::string_view::npos ? text : text.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string mode_label(int language, std::string_view mode) {
  if (mode == "self") return text_of(language, "mode.self");
  if (mode == "gateway") return text_of(language, "mode.gateway");
  if (mode.empty()) return "\u2014";
  return std::string(mode);
}

std::vector<NetworkChoice> network_choices(
    const std::vector<platform::Ipv4InterfaceAddress>& addresses) {
  std::vector<NetworkChoice> choices;
  for (const auto& item : addresses) {
    const std::uint32_t a = item.address;
    const std::uint32_t first = a >> 24;
    const std::uint32_t second = (a >> 16) & 0xFF;
    if (first == 127 || (first == 169 && second == 254) || (first >= 224 && first <= 239) ||
        a == 0 || a == 0xFFFFFFFFu) {
      continue;
    }
    const std::uint32_t mask = item.netmask;
    const int prefix = std::countl_one(mask);
    if (prefix == 0 || prefix >= 32 || std::countr_zero(mask) != 32 - prefix) continue;
    const std::uint32_t network = a & mask;
    const std::string cidr = std::to_string(network >> 24) + "." +
                             std::to_string((network >> 16) & 0xFF) + "." +
                             std::to_string((network >> 8) & 0xFF) + "." +
                             std::to_string(network & 0xFF) + "/" + std::to_string(prefix);
    if (std::any_of(choices.begin(), choices.end(),
                    [&](const NetworkChoice& c) { return c.cidr == cidr; })) {
      continue;
    }
    const std::uint32_t n1 = network >> 24;
    const std::uint32_t n2 = (network >> 16) & 0xFF;
    const bool preselected =
        n1 == 10 || (n1 == 172 && n2 >= 16 && n2 <= 31) || (n1 == 192 && n2 == 168);
    choices.push_back(
        {cidr, cidr + " \u00B7 " + platform::path_text(item.interface_name), preselected});
  }
  std::stable_sort(choices.begin(), choices.end(), [](const auto& x, const auto& y) {
    if (x.preselected != y.preselected) return x.preselected;
    return x.cidr < y.cidr;
  });
  return choices;
}

std::vector<NetworkChoice> network_choices() {
  auto addresses = platform::ipv4_interface_addresses();
  if (!addresses) return {};
  return network_choices(*addresses);
}

}  // namespace wendrel::tray
