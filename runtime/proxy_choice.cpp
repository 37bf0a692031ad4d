#include "runtime/proxy_choice.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace wendrel {
namespace {

// Lets a unique_ptr release a libcurl URL handle with curl_url_cleanup, so every early return in
// `parse_proxy_url` frees it.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text handed out by curl_url_get must go back through curl_free rather than delete or free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The scheme at the start of `value` when it has the form "scheme://".
std::optional<std::string_view> leading_scheme(std::string_view value) {
  // Requiring end > 0 turns away "://host", which has no scheme text at all.
  const auto end = value.find("://");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view scheme = value.substr(0, end);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
  for (char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return scheme;
}

// Only space, tab, CR and LF count as blanks; any other character at either end is kept.
std::string trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

// Splits at every comma and drops entries that are blank after trimming: " a, ,b " gives {"a",
// "b"}, and "" or "," gives an empty list. On the last piece find returns npos, so substr takes
// the remainder and the loop ends.
std::vector<std::string> split_bypass(std::string_view list) {
  std::vector<std::string> entries;
  for (;;) {
    const auto comma = list.find(',');
    std::string entry = trim_blanks(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

std::optional<std::string> parse_proxy_url(std::string_view value) {
  std::string url(value);
  if (!leading_scheme(value)) url = "http://" + url;
  // libcurl's URL parser stops at a NUL byte; such a value is no URL.
  if (url.find('\0') != std::string::npos) return std::nullopt;

  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes this libcurl build may not handle, so
  // the list check below is what decides.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlTextDeleter> scheme(scheme_raw);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), std::string_view(scheme.get())) ==
      kSchemes.end()) {
    return std::nullopt;
  }
  char* host_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> host(host_raw);
  // A URL that parses but has an empty host is refused, just like a parse failure.
  if (std::string_view(host.get()).empty()) return std::nullopt;
  return url;
}

ProxyChoice choose_proxy(const EnvLookup& env) {
  ProxyChoice choice;
  // Uppercase is looked at first; once a spelling yields text, the other is not read, even if the
  // list splits into no entries.
  for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
    if (auto list = env_text(env, name)) {
      choice.bypass = split_bypass(*list);
      break;
    }
  }
  // ALL_PROXY wins over HTTPS_PROXY, which wins over HTTP_PROXY, and uppercase comes before
  // lowercase. A value that does not parse moves the search on to the next name; when none parses,
  // `proxy` stays empty and requests go direct.
  for (std::string_view name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env_text(env, name);
    if (!value) continue;
    if (auto proxy = parse_proxy_url(*value)) {
      choice.proxy = std::move(proxy);
      break;
    }
  }
  return choice;
}

}  // namespace wendrel
