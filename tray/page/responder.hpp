// Stand-in until the page responder lands: the page, its stylesheet and its script from memory.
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

struct Header {
  std::string_view name;
  std::string_view value;
};

struct PageResponse {
  int status = 200;
  std::string_view reason;
  std::array<Header, 4> headers;
  std::string body;
};

class PageResponder {
 public:
  explicit PageResponder(std::shared_ptr<const std::string> page);
  PageResponse respond(std::string_view target) const;

 private:
  std::shared_ptr<const std::string> page_;
};

}  // namespace wendrel::page
