// The proxy that a portal client goes through, chosen from the environment when the client is
// built.
//
// Bypass list: the first of NO_PROXY and no_proxy that is set (as text) is split at ",". Proxy:
// the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is
// set and holds a proxy URL; a value that is not one is passed over. The same proxy serves every
// request of the client, whatever the scheme of the portal's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/environment.hpp"

namespace wendrel {

struct ProxyChoice {
  // The proxy URL with its scheme ("http://proxy.lan:3128"); none: requests go direct.
  std::optional<std::string> proxy;
  // Hosts reached without the proxy: the entries of the bypass list, blanks around them cut,
  // empty entries left out. "*" stands for every host; the HTTP library matches the others as
  // host names, domain suffixes or address blocks.
  std::vector<std::string> bypass;

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// A proxy URL read from a variable's value: a value without a scheme is taken as "http://" and
// the value; the scheme must be http, https, socks4, socks4a, socks5 or socks5h (either case),
// and the rest must parse as a URL with a host (and a port of at most 65535). None otherwise.
std::optional<std::string> parse_proxy_url(std::string_view value);

// Chooses from `env` by the rules above.
ProxyChoice choose_proxy(const EnvLookup& env);

}  // namespace wendrel
