// The responder of the page's custom protocol: the boot-filled page, its stylesheet and its
// script from memory, every answer with headers that keep the page off the network, away from
// inline script, frames and plug-ins, and out of any cache.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace wendrel::page {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; font-src 'none'; media-src 'none'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

inline constexpr std::string_view kNotFoundBody = "not found";

struct Header {
  std::string_view name;
  std::string_view value;
};

struct PageResponse {
  int status = 200;
  std::string_view reason;  // "OK" or "Not Found"
  // Content-Type, Content-Security-Policy, X-Content-Type-Options, Cache-Control: sent in this
  // order.
  std::array<Header, 4> headers;
  std::string body;
};

// The path of a request: from a whole URL ("wendrel://localhost/app.js?v=1") the part after
// the authority, from a path the path itself; without query or fragment; "/" when empty.
std::string_view request_path(std::string_view target);

class PageResponder {
 public:
  // `page` is the boot-filled `index.html` of the window; the responder shares it, read-only,
  // for as long as it lives.
  explicit PageResponder(std::shared_ptr<const std::string> page);

  // The answer for a request (a URL or a path, see `request_path`). The method, headers and
  // body of the request do not matter. Cannot fail: every path gets an answer.
  PageResponse respond(std::string_view target) const;

 private:
  std::shared_ptr<const std::string> page_;
};

}  // namespace wendrel::page
