// Stand-in until the page responder lands.
#include "tray/page/responder.hpp"

#include "tray/page/assets.hpp"

namespace wendrel::page {

PageResponder::PageResponder(std::shared_ptr<const std::string> page) : page_(std::move(page)) {}

PageResponse PageResponder::respond(std::string_view target) const {
  if (auto at = target.find("://"); at != std::string_view::npos) {
    target.remove_prefix(at + 3);
    const auto slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty()) target = "/";
  PageResponse response;
  std::string_view type = "text/plain; charset=utf-8";
  if (target == "/" || target == "/index.html") {
    type = "text/html; charset=utf-8";
    response.body = *page_;
  } else if (target == "/app.css") {
    type = "text/css; charset=utf-8";
    response.body = std::string(app_css());
  } else if (target == "/app.js") {
    type = "text/javascript; charset=utf-8";
    response.body = std::string(app_js());
  } else {
    response.status = 404;
    response.body = "not found";
  }
  response.reason = response.status == 200 ? "OK" : "Not Found";
  response.headers = {
      Header{"Content-Type", type}, Header{"Content-Security-Policy", kContentSecurityPolicy},
      Header{"X-Content-Type-Options", "nosniff"}, Header{"Cache-Control", "no-store"}};
  return response;
}

}  // namespace wendrel::page
