// Parses arbitrary text as a relay URL; a URL that parses must serialize to a text that parses
// to itself, and its parts must be consistent with the serialization.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = wendrel::p2p::RelayUrl::parse(text);
  if (!url) {
    if (url.error().kind() != wendrel::ErrorKind::InvalidInput) std::abort();
    return 0;
  }
  auto again = wendrel::p2p::RelayUrl::parse(url->text());
  if (!again || again->text() != url->text()) std::abort();
  if (again->scheme() != url->scheme() || again->host() != url->host() ||
      again->port() != url->port() || again->path() != url->path() ||
      again->query() != url->query() || again->fragment() != url->fragment()) {
    std::abort();
  }
  if (url->text().rfind(url->scheme() + ":", 0) != 0) std::abort();
  // What a relay connection reads of it.
  (void)url->host_address();
  (void)url->host_header();
  (void)url->request_target();
  return 0;
}
