/*
 * Serves the window's page over its custom protocol from memory. respond reduces the request
 * target to a path with request_path and picks the shared boot-filled page, the stylesheet or the
 * script. Every answer, the 404 included, is built through make_response, so all four fixed
 * headers are present on each one.
 */
#include "tray/page/responder.hpp"

#include <utility>

#include "tray/page/assets.hpp"

namespace wendrel::page {
namespace {

// Header values are string_views; every caller here passes literals or constants, so they stay
// valid after return, while the body is copied into the response.
PageResponse make_response(int status, std::string_view reason, std::string_view content_type,
                           std::string_view body) {
  PageResponse response;
  response.status = status;
  response.reason = reason;
  response.headers = {{{"Content-Type", content_type},
                       {"Content-Security-Policy", kContentSecurityPolicy},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-store"}}};
  response.body.assign(body);
  return response;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    // The authority ends at the first "/", "?" or "#".
    const auto end = target.find_first_of("/?#");
    target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  }
  target = target.substr(0, target.find_first_of("?#"));
  return target.empty() ? std::string_view("/") : target;
}

PageResponder::PageResponder(std::shared_ptr<const std::string> page) : page_(std::move(page)) {}

PageResponse PageResponder::respond(std::string_view target) const {
  const std::string_view path = request_path(target);
  if (path == "/" || path == "/index.html") {
    // A null page gives an empty body with status 200, not an error.
    return make_response(200, "OK", "text/html; charset=utf-8",
                         page_ ? std::string_view(*page_) : std::string_view());
  }
  if (path == "/app.css") return make_response(200, "OK", "text/css; charset=utf-8", app_css());
  if (path == "/app.js") {
    return make_response(200, "OK", "text/javascript; charset=utf-8", app_js());
  }
  return make_response(404, "Not Found", "text/plain; charset=utf-8", kNotFoundBody);
}

}  // namespace wendrel::page
