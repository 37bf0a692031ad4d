/*
 * Tests PageResponder, which maps a request target to the page it was given, the built-in app.css
 * or app.js, or a 404. Every answer carries the same four headers, and the content type always
 * comes first. The page body is the shared string handed to the constructor, so later changes to
 * the caller's pointer or the template do not reach it.
 */
#include "tray/page/responder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tray/page/assets.hpp"

namespace wendrel::page {
namespace {

// A fixed text unlike index_template, so body comparisons show the responder serves what it was
// handed.
constexpr std::string_view kPage = "<!doctype html><p>boot of the moment</p>";

PageResponder make_responder() {
  return PageResponder(std::make_shared<const std::string>(kPage));
}

TEST(PageResponder, RoutesEachRequestToItsAnswer) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view content_type;
    std::string_view body;
  };
  const std::string_view html = "text/html; charset=utf-8";
  const std::string_view plain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"/", 200, html, kPage},
      {"", 200, html, kPage},
      {"/index.html", 200, html, kPage},
      {"/index.html?lang=de&x=1", 200, html, kPage},
      {"/?", 200, html, kPage},
      {"wendrel://localhost/", 200, html, kPage},
      {"wendrel://localhost", 200, html, kPage},
      {"http://wendrel.localhost/index.html?x", 200, html, kPage},
      {"/app.css", 200, "text/css; charset=utf-8", app_css()},
      {"/app.js", 200, "text/javascript; charset=utf-8", app_js()},
      {"wendrel://localhost/app.js#top", 200, "text/javascript; charset=utf-8", app_js()},
      {"/INDEX.HTML", 404, plain, "not found"},
      {"/App.js", 404, plain, "not found"},
      {"/app.css/", 404, plain, "not found"},
      {"/favicon.ico", 404, plain, "not found"},
      {"//index.html", 404, plain, "not found"},
      {"/index.htm", 404, plain, "not found"},
      {"/./app.js", 404, plain, "not found"},
      {"index.html", 404, plain, "not found"},
  };
  const PageResponder responder = make_responder();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const PageResponse response = responder.respond(c.target);
    EXPECT_EQ(response.status, c.status);
    // Only two reason phrases appear, chosen by status: 200 gives "OK" and 404 gives "Not Found".
    EXPECT_EQ(response.reason, c.status == 200 ? "OK" : "Not Found");
    EXPECT_EQ(response.headers[0].value, c.content_type);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(PageResponder, EveryAnswerCarriesTheFourHeadersInOrder) {
  const PageResponder responder = make_responder();
  // "/favicon.ico" is included so the 404 answer is checked for the same headers too.
  for (std::string_view target : {"/", "/app.css", "/app.js", "/favicon.ico"}) {
    SCOPED_TRACE(std::string(target));
    const PageResponse response = responder.respond(target);
    ASSERT_EQ(response.headers.size(), 4U);
    EXPECT_EQ(response.headers[0].name, "Content-Type");
    EXPECT_EQ(response.headers[1].name, "Content-Security-Policy");
    // The policy loads scripts, styles and images only from the page's own origin, plus data:
    // images, and turns off every other source, form target and base URI.
    EXPECT_EQ(response.headers[1].value,
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'none'; font-src 'none'; media-src 'none'; object-src 'none'; "
              "frame-src 'none'; base-uri 'none'; form-action 'none'");
    // The length check makes any added or dropped character in the policy fail, even one that a
    // value check on a near copy might miss.
    EXPECT_EQ(response.headers[1].value.size(), 206U);
    EXPECT_EQ(response.headers[2].name, "X-Content-Type-Options");
    EXPECT_EQ(response.headers[2].value, "nosniff");
    EXPECT_EQ(response.headers[3].name, "Cache-Control");
    EXPECT_EQ(response.headers[3].value, "no-store");
  }
}

TEST(PageResponder, ServesThePageItWasGivenAndNeverTheTemplate) {
  auto page = std::make_shared<const std::string>("filled page");
  const PageResponder responder(page);
  // The first body is read while the caller still holds the page. The reads after the reset show
  // that the responder holds its own reference.
  const std::string first = responder.respond("/").body;
  page.reset();  // the responder keeps its own share
  EXPECT_EQ(first, "filled page");
  EXPECT_EQ(responder.respond("/index.html").body, "filled page");
  EXPECT_NE(responder.respond("/").body, index_template());
}

TEST(PageAssets, AreBuiltInWithTheBootCommentInTheTemplate) {
  // The built-in template must keep the "<!--boot-->" comment and reference both app.js and
  // app.css, and neither asset may be empty.
  EXPECT_NE(index_template().find("<!--boot-->"), std::string_view::npos);
  EXPECT_NE(index_template().find("app.js"), std::string_view::npos);
  EXPECT_NE(index_template().find("app.css"), std::string_view::npos);
  EXPECT_FALSE(app_js().empty());
  EXPECT_FALSE(app_css().empty());
}

}  // namespace
}  // namespace wendrel::page
