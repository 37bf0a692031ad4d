/*
 * Tests the browser sign-in flow of oauth_sign_in and its helpers over a real loopback listener.
 * The SignIn fixture's open_browser hook records the start URL and runs a scripted "browser" on
 * its own thread, which reads the callback port and state from that URL and sends raw HTTP through
 * browse. The code exchange is a lambda that captures the code and the PKCE verifier. The fake
 * service manager reports that the service does not exist, so every run that gets a code ends
 * after the linking step. Pages are recorded by RecordingEvents and compared as JSON.
 */
#include "tray/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/tray/worker_fakes.hpp"

namespace wendrel::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeServiceManager;
using testing::RecordingEvents;
using testing::ScriptedService;

// Reply to an accepted callback: a 303 to /done with an empty body, after which the listener
// closes the connection.
const std::string kRedirect =
    "HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kRefusalBody =
    "<!doctype html><meta charset=\"utf-8\"><p>Invalid sign-in request.</p>";
// Every refused request must get exactly these bytes; Content-Length is computed from the body so
// that header and body cannot disagree.
const std::string kRefusal =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
    std::to_string(kRefusalBody.size()) + "\r\nConnection: close\r\n\r\n" + kRefusalBody;

// Sends `request` to the listener as a browser would and reads the whole reply.
std::string browse(std::uint16_t port, const std::string& request) {
  // Each call opens a fresh IPv4 loopback connection; if the connect fails, it returns a marker
  // string, so the comparison with the expected reply fails visibly instead of the script
  // stopping.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string_view rest = request;
  // send may take only part of the data, so the loop drops what was sent and retries; a failed
  // send stops sending but still reads whatever the listener answers.
  while (!rest.empty()) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string reply;
  char chunk[4096];
  ssize_t got = 0;
  // Reads until the listener closes the connection (read returns 0) or an error occurs; each
  // expected reply carries Connection: close.
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    reply.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return reply;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// The value of `name` in the start URL's query (percent-decoded).
std::string start_param(const std::string& url, const std::string& name) {
  // Takes everything after the first '?'; without a '?', find returns npos, npos + 1 wraps to 0,
  // and the whole URL is treated as the query.
  const auto query = url.substr(url.find('?') + 1);
  return query_param(query, name).value_or("");
}

class SignIn : public ::testing::Test {
 protected:
  // Joins the browser thread if an assertion left sign_in before its own join, because destroying
  // a joinable std::thread calls std::terminate.
  ~SignIn() override {
    if (browser_.joinable()) browser_.join();
  }

  // Runs a sign-in whose browser, once opened, runs `play` with the start URL on a thread of its
  // own. The service is not installed, so the conversation after a code ends at once.
  std::vector<Json> sign_in(std::function<void(const std::string& url)> play,
                            std::string provider = "github") {
    // The sender half is kept in sender_ so that a script can answer the waiting page, for example
    // with a cancel; the receiver half goes into the job.
    auto [sender, receiver] = make_answer_channel();
    sender_.emplace(std::move(sender));
    // The portal base has doubled trailing slashes; the expected start URLs show that they are
    // reduced to one. The exchange lambda records the code and the verifier and returns a fixed
    // JSON secret.
    SignInJob job{events_,
                  std::move(receiver),
                  "https://portal.example//",
                  std::move(provider),
                  [this](const SecretString& code, const SecretString& verifier) {
                    code_ = std::string(code.expose());
                    verifier_ = std::string(verifier.expose());
                    return SecretString(std::string("{\"v\":1}\n"));
                  },
                  0};
    // The URL is recorded even when opening fails; with browser_error_ set, the hook fails before
    // starting a thread, so `play` never runs.
    settings_.open_browser = [this, play](const std::string& url) -> Result<void> {
      url_ = url;
      if (browser_error_) return fail(Error(*browser_error_));
      browser_ = std::thread(play, url);
      return {};
    };
    // An open_error of kErrorServiceDoesNotExist makes the linking step end with the "not
    // installed" page.
    ScriptedService missing;
    missing.open_error = platform::kErrorServiceDoesNotExist;
    WorkerSystem system;
    system.services = std::make_shared<FakeServiceManager>(missing);
    system.clock = std::make_shared<testing::FakeClock>();
    // Once this returns, the browser thread is joined and the last recorded event must be "ended",
    // so each sign-in in these tests is checked for a proper end.
    oauth_sign_in(std::move(job), system, settings_);
    if (browser_.joinable()) browser_.join();
    EXPECT_EQ(events_->kinds().back(), "ended");
    return events_->pages();
  }

  static std::uint16_t port_of(const std::string& url) {
    const std::string callback = start_param(url, "callback");
    return static_cast<std::uint16_t>(std::stoi(callback.substr(callback.rfind(':') + 1)));
  }

  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::optional<AnswerSender> sender_;
  SignInSettings settings_;
  std::optional<std::string> browser_error_;
  std::thread browser_;
  std::string url_;
  std::optional<std::string> code_;
  std::string verifier_;
};

// First page of every run that reaches the browser; it can be cancelled while the flow waits.
const Json kWaiting{{"type", "enrol"},
                    {"phase", "busy"},
                    {"message", "Continue in your browser…"},
                    {"cancellable", true}};

Json failed(std::string message) {
  return Json{{"type", "enrol"}, {"phase", "done"}, {"ok", false}, {"message", message}};
}

TEST_F(SignIn, RefusesForeignRequestsThenTakesTheCallback) {
  // Every request here is whole, and the follow-up comes: no limit may run out, however slow the
  // machine.
  settings_.request_wait = 60s;
  // request_wait bounds the time a single connection may take to send its head, and follow_up_wait
  // bounds the wait for the request to /done after the code.
  settings_.follow_up_wait = 60s;
  std::vector<std::string> replies;
  const auto pages = sign_in([&](const std::string& url) {
    const auto port = port_of(url);
    const std::string state = start_param(url, "state");
    // With every character written as %xx in lowercase hex, for example '3' as "%33", the state
    // matches only if the listener percent-decodes it before comparing.
    std::string encoded_state;  // every character percent-encoded
    for (const char c : state) {
      static constexpr char kHex[] = "0123456789abcdef";
      encoded_state += '%';
      encoded_state += kHex[static_cast<unsigned char>(c) >> 4];
      encoded_state += kHex[c & 0xF];
    }
    // All ten are refused: an unknown path, a wrong 64-character state, no state, an empty code,
    // no code, a trailing slash, a capital W, a POST, no request line, and a head that is too
    // long. The listener keeps serving after each refusal.
    for (const std::string& request :
         {get("/favicon.ico"), get("/wendrel?code=abc&state=" + std::string(64, '0')),
          get("/wendrel?code=abc"), get("/wendrel?code=&state=" + state),
          get("/wendrel?state=" + state), get("/wendrel/?code=abc&state=" + state),
          get("/Wendrel?code=abc&state=" + state),
          "POST /wendrel?code=abc&state=" + state + " HTTP/1.1\r\n\r\n", std::string("\r\n\r\n"),
          // 8193 bytes without an empty line: all of it is read, then refused.
          std::string(8193, 'x')}) {
      replies.push_back(browse(port, request));
    }
    // The parameters come in reverse order; the code "4%2F0A+b%zz" decodes to "4/0A b%zz", because
    // %2F becomes '/', '+' becomes a space and the invalid escape %zz is kept as it stands.
    replies.push_back(browse(port, get("/wendrel?state=" + encoded_state + "&code=4%2F0A+b%zz")));
    replies.push_back(browse(port, get("/done")));
  });
  // Ten refusals, then the redirect for the callback, then the success page for /done.
  ASSERT_EQ(replies.size(), 12u);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(replies[i], kRefusal) << i;
  EXPECT_EQ(replies[10], kRedirect);
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Wendrel</title><style>body{font:"
      "15px \"Segoe UI\",system-ui,sans-serif;background:#f5f7fb;color:#172033;display:flex;"
      "align-items:center;justify-content:center;height:100vh;margin:0}p{background:#fff;border:"
      "1px solid #d8e0ec;padding:28px 32px;max-width:360px}</style></head><body><p>Signed in. You "
      "can close this tab and return to Wendrel.</p></body></html>";
  EXPECT_EQ(replies[11],
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
            "no-store\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  // The code went to the request with the verifier whose challenge the start page got.
  ASSERT_TRUE(code_);
  EXPECT_EQ(*code_, "4/0A b%zz");
  EXPECT_EQ(verifier_.size(), 43u);
  EXPECT_EQ(verifier_.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Ties the challenge in the start URL to the verifier that reached the exchange.
  EXPECT_EQ(start_param(url_, "challenge"), pkce_challenge(verifier_));
  EXPECT_EQ(start_param(url_, "state").size(), 64u);
  const std::string callback = "http://127.0.0.1:" + std::to_string(port_of(url_)) + "/wendrel";
  EXPECT_EQ(url_, "https://portal.example/desktop/github/start?callback=" +
                      percent_encode(callback) + "&state=" + start_param(url_, "state") +
                      "&challenge=" + start_param(url_, "challenge"));
  // Then the conversation ran (and found no service).
  EXPECT_EQ(pages,
            (std::vector<Json>{kWaiting,
                               {{"type", "enrol"}, {"phase", "busy"}, {"message", "Linking…"}},
                               failed("The Wendrel service is not installed.")}));
}

TEST_F(SignIn, GoesOnWithoutTheFollowUpRequest) {
  settings_.request_wait = 60s;
  // The script never requests /done, so the flow must go on with the code it has once these 200 ms
  // pass.
  settings_.follow_up_wait = 200ms;
  std::string reply;
  sign_in([&](const std::string& url) {
    reply = browse(port_of(url), get("/wendrel?code=xyz&state=" + start_param(url, "state")));
  });
  EXPECT_EQ(reply, kRedirect);
  EXPECT_EQ(code_, "xyz");
}

TEST_F(SignIn, SilentOrEndlessRequestsAreRefused) {
  settings_.request_wait = 300ms;
  settings_.follow_up_wait = 200ms;
  std::vector<std::string> replies;
  sign_in([&](const std::string& url) {
    const auto port = port_of(url);
    replies.push_back(browse(port, ""));  // closes at once: no request line
    // A request that never ends its head: the reply comes once the wait is over.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Twelve bytes with no line end leave the head unfinished, so the listener answers only after
    // request_wait runs out.
    ASSERT_EQ(::send(fd, "GET /wendrel", 12, MSG_NOSIGNAL), 12);
    std::string reply;
    char chunk[1024];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
      reply.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    replies.push_back(reply);
    // No callback will come, so the script cancels from the page, and the last page reports the
    // cancellation.
    sender_->send(page::cancel_answer());
  });
  EXPECT_EQ(replies, (std::vector<std::string>{kRefusal, kRefusal}));
  EXPECT_EQ(events_->pages().back(), failed("Linking was cancelled."));
}

TEST_F(SignIn, EndsWithoutACode) {
  struct Case {
    std::string name;
    std::string provider;
    std::optional<std::string> browser_error;
    bool cancel;
    std::vector<Json> pages;
  };
  const Case cases[] = {
      {"timeout",
       "google",
       std::nullopt,
       false,
       {kWaiting, failed("The sign-in in the browser did not finish in time.")}},
      {"cancelled by the page",
       "apple",
       std::nullopt,
       true,
       {kWaiting, failed("Linking was cancelled.")}},
      {"no browser",
       "microsoft",
       "no handler for https",
       false,
       {kWaiting, failed("The browser could not be opened: no handler for https")}},
      {"unknown provider",
       "gitlab",
       std::nullopt,
       false,
       {failed("It did not work: unknown provider")}},
  };
  for (const auto& c : cases) {
    events_ = std::make_shared<RecordingEvents>();
    // The cancel case gets 60 s, so only the page's cancel can end it; the other cases end when
    // 300 ms pass without a callback. The 60 s is converted to milliseconds so that both arms of
    // the conditional have the same type.
    settings_.callback_wait = c.cancel ? std::chrono::milliseconds(60s) : 300ms;
    browser_error_ = c.browser_error;
    code_.reset();
    url_.clear();
    EXPECT_EQ(sign_in(
                  [&](const std::string&) {
                    if (c.cancel) sender_->send(page::cancel_answer());
                  },
                  c.provider),
              c.pages)
        << c.name;
    EXPECT_FALSE(code_) << c.name;
    // An unknown provider fails before any URL is opened, which is also why its pages lack the
    // waiting page.
    if (c.provider == "gitlab") {
      EXPECT_EQ(url_, "") << c.name;
    }
  }
}

TEST(SignInHelpers, QueryParameters) {
  struct Case {
    std::string query, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"%61=x", "a", "x"},
      {"a=x+y%20z", "a", "x y z"},
      {"a=%zz%4", "a", "%zz%4"},
      {"a=%ff&a=ok", "a", "ok"},  // the first value that decodes to UTF-8 wins
      {"a=%ff", "a", std::nullopt},
      {"b=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"A=1", "a", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(SignInHelpers, EncodingAndPkce) {
  // Letters, digits and -._~ are kept; every other byte becomes an uppercase %XX, with the UTF-8
  // bytes of é encoded one at a time as %C3%A9.
  EXPECT_EQ(percent_encode("http://127.0.0.1:8/wendrel"), "http%3A%2F%2F127.0.0.1%3A8%2Fwendrel");
  EXPECT_EQ(percent_encode("aZ09-._~ é"), "aZ09-._~%20%C3%A9");
  // The expected text escapes <, > and &, and leaves quotes unescaped.
  EXPECT_EQ(escape_html("<a href=\"x\">&amp;</a>"), "&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(start_url("https://p.example//", "github", "cb", "st", "ch"),
            "https://p.example/desktop/github/start?callback=cb&state=st&challenge=ch");
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two calls must give different verifiers and states; each state is 64 lowercase hex characters.
  const Pkce one = make_pkce();
  const Pkce two = make_pkce();
  EXPECT_EQ(one.verifier.size(), 43u);
  EXPECT_EQ(one.challenge, pkce_challenge(one.verifier.expose()));
  EXPECT_EQ(one.state.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(one.state.size(), 64u);
  EXPECT_NE(one.verifier, two.verifier);
  EXPECT_NE(one.state, two.state);
}

}  // namespace
}  // namespace wendrel::tray
