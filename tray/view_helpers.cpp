// Stand-in until the view helpers land: just enough for the view to read.
#include "tray/view_helpers.hpp"

#include "support/text.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::tray {
namespace {

// Only the first "{0}" is replaced.
std::string fill(std::string_view text, std::int64_t n) {
  std::string out(text);
  if (auto at = out.find("{0}"); at != std::string::npos) out.replace(at, 3, std::to_string(n));
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  if (text == "1970-01-01T00:00:00Z") return 0;
  return std::nullopt;
}

std::string ago_text(int language, std::optional<std::int64_t> time, std::int64_t now) {
  if (!time) return std::string(page::page_text(language, "time.never"));
  // A time in the future counts as zero elapsed.
  const std::int64_t elapsed = now > *time ? now - *time : 0;
  if (elapsed < 60) return std::string(page::page_text(language, "time.now"));
  // For example, 7300 seconds is not under 3600 but is under 86400, so the hour text gets 7300 /
  // 3600 = 2.
  if (elapsed < 3600) return fill(page::page_text(language, "time.min"), elapsed / 60);
  if (elapsed < 86400) return fill(page::page_text(language, "time.hour"), elapsed / 3600);
  return fill(page::page_text(language, "time.day"), elapsed / 86400);
}

std::string short_time(std::string_view text) {
  const auto t = text.find('T');
  // Needs at least five characters after the T and a colon three places after it; otherwise the
  // whole text comes back.
  if (t == std::string_view::npos || text.size() - t - 1 <= 4 || text[t + 3] != ':') {
    return std::string(text);
  }
  // "T09:30:15" gives "09:30".
  return std::string(text.substr(t + 1, 5));
}

std::string short_agent_id(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Ids of up to 14 characters are kept whole; a 20-character id keeps its first 12 plus a fixed
  // suffix.
  if (trimmed.size() <= 14) return std::string(trimmed);
  return std::string(trimmed.substr(0, 12)) + "\xe2\x80\xa6";
}

std::string checked_portal_url(std::string_view text) {
  if (text.starts_with("https://") && text.find_first_of(" \t\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  return "https://kavro.example";
}

std::string relay_host(std::string_view text) {
  if (auto at = text.find("://"); at != std::string_view::npos) text.remove_prefix(at + 3);
  return std::string(text.substr(0, text.find('/')));
}

std::string mode_label(int language, std::string_view mode) {
  if (mode == "self") return std::string(page::page_text(language, "mode.self"));
  if (mode == "gateway") return std::string(page::page_text(language, "mode.gateway"));
  // An empty mode shows a fixed mark; unknown modes are shown as given.
  if (mode.empty()) return "\xe2\x80\x94";
  return std::string(mode);
}

std::vector<NetworkChoice> network_choices() {
  return {};
}

}  // namespace wendrel::tray
