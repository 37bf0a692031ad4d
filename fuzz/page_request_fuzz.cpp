// Answers arbitrary request targets with the page responder: every target gets one of the four
// answers, always with its four headers, and the path it was routed by holds no query or
// fragment and is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tray/page/responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const wendrel::page::PageResponder responder(
      std::make_shared<const std::string>("<!doctype html>"));
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const std::string_view path = wendrel::page::request_path(target);
  if (path.empty() || path.find_first_of("?#") != std::string_view::npos) std::abort();

  const wendrel::page::PageResponse response = responder.respond(target);
  const bool known =
      path == "/" || path == "/index.html" || path == "/app.css" || path == "/app.js";
  if (response.status != (known ? 200 : 404)) std::abort();
  if (!known && response.body != wendrel::page::kNotFoundBody) std::abort();
  if (response.headers[1].value != wendrel::page::kContentSecurityPolicy) std::abort();
  return 0;
}
