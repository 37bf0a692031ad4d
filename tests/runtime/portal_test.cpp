#include "runtime/portal_client.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>  // getpid

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/computer_name.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "tests/p2p/test_certificates.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tools/dev_portal_service.hpp"
#include "tools/tls_front.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using wendrel::testing::ScopedEnv;

// A client that ignores the proxy variables of whoever runs the tests.
PortalClientOptions direct(PortalClientOptions options = {}) {
  options.proxy = ProxyChoice{};
  return options;
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A port on which nothing listens.
int closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(PortalClient, JoinsTheBaseUrlAndThePathUnchanged) {
  TestServer server;
  server.post(".*",
              [](const httplib::Request&, httplib::Response& res) { answer_json(res, 200, "{}"); });
  server.start();
  struct Case {
    std::string base_suffix;
    std::string base;
    std::string path;
  };
  const Case cases[] = {
      {"", "", "/api/link/heartbeat"},
      {"/", "", "/api/link/heartbeat"},
      {"///", "", "/api/link/heartbeat"},
      {"/portal", "/portal", "/portal/api/link/heartbeat"},
      {"/portal//", "/portal", "/portal/api/link/heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_suffix);
    const PortalClient client = portal_client(server.url() + c.base_suffix, direct());
    EXPECT_EQ(client.base(), server.url() + c.base);
    auto answer = portal_post(client, "/api/link/heartbeat", Json::object());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(server.seen().back().path, c.path);
  }
}

TEST(PortalClient, SendsTheExactBodyAndHeaders) {
  TestServer server;
  server.post("/api/x", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"({"fine":true})");
  });
  server.start();
  // Members in byte order of their names at every level, two spaces a level; UTF-8 as it is.
  Json body = Json::object();
  body["\xc3\xa9t\xc3\xa9"] = "caf\xc3\xa9";
  body["b"] = Json::array({1, Json{{"z", true}, {"a", nullptr}}});
  body["Z"] = Json::object();
  body["a"] = Json::array();
  body["pad"] = std::string(1100000, 'x');  // over 1 MiB: libcurl would ask to continue
  const std::string expected =
      "{\n  \"Z\": {},\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n"
      "      \"a\": null,\n      \"z\": true\n    }\n  ],\n  \"pad\": \"" +
      std::string(1100000, 'x') + "\",\n  \"\xc3\xa9t\xc3\xa9\": \"caf\xc3\xa9\"\n}";
  EXPECT_EQ(*portal_body_text(body), expected);

  auto answer = portal_post(portal_client(server.url(), direct()), "/api/x", body);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->body, Json({{"fine", true}}));
  const auto seen = server.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, expected);
  EXPECT_EQ(seen.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.header("User-Agent"), "wendrel-agent/0.1.21");
  EXPECT_EQ(seen.header("User-Agent"), "wendrel-agent/" + std::string(kAgentVersion));
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_FALSE(seen.has_header("Authorization"));
}

TEST(PortalClient, BodyThatIsNotUtf8IsRefusedBeforeSending) {
  Json body = Json::object();
  body["bad"] = std::string("\xff");
  auto answer = portal_post(portal_client("http://127.0.0.1:1", direct()), "/x", body);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidInput);
}

TEST(PortalClient, EveryStatusIsAnAnswerAndRefusalsRead) {
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
    bool null_body;
    std::optional<std::string> code;
    std::string text;
    bool unreadable = false;  // text that does not read as JSON
  };
  const Case cases[] = {
      {"/sig", 401, "application/json", R"({"error":"invalid_signature","message":"bad sig"})",
       false, "invalid_signature", "bad sig (invalid_signature)"},
      {"/html", 500, "text/html", "<html><body>oops</body></html>", true, std::nullopt, "HTTP 500",
       true},
      {"/empty", 200, "application/json", "", true, std::nullopt, "HTTP 200"},
      {"/code", 400, "application/json", R"({"error":"invalid_request"})", false, "invalid_request",
       "invalid_request"},
      {"/message", 403, "application/json", R"({"message":"go away"})", false, std::nullopt,
       "go away"},
      {"/both-empty", 409, "application/json", R"({"error":"","message":""})", false, "",
       "HTTP 409"},
      {"/number", 400, "application/json", R"({"error":5,"message":"five"})", false, std::nullopt,
       "five"},
      {"/array", 502, "application/json", R"(["error","message"])", false, std::nullopt,
       "HTTP 502"},
      // A body that is not one JSON value, or repeats a member, reads as null.
      {"/two", 200, "application/json", "{} {}", true, std::nullopt, "HTTP 200", true},
      {"/repeated", 400, "application/json", R"({"error":"a","error":"b"})", true, std::nullopt,
       "HTTP 400", true},
      {"/cut", 200, "application/json", R"({"ok": true, "mode": "se)", true, std::nullopt,
       "HTTP 200", true},
      {"/blank", 200, "application/json", " \r\n\t", true, std::nullopt, "HTTP 200"},
      {"/spaces", 200, "application/json", " \n {\"ok\": true} \n", false, std::nullopt,
       "HTTP 200"},
  };
  TestServer server;
  for (const auto& c : cases) {
    server.post(c.path, [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type.c_str());
    });
  }
  server.start();
  const PortalClient client = portal_client(server.url(), direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = portal_post(client, c.path, Json::object());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.is_null(), c.null_body);
    EXPECT_EQ(portal_error_code(*answer), c.code);
    EXPECT_EQ(portal_error_code(answer->body), c.code);
    EXPECT_EQ(portal_error_text(*answer), c.text);
    // What was wrong with the text is kept for the callers that expect a record.
    EXPECT_EQ(answer->body_error.has_value(), c.unreadable);
    auto body = answer_json(*answer);
    EXPECT_EQ(!body, c.unreadable);
    if (c.unreadable) {
      EXPECT_EQ(body.error().display().rfind("the answer is not JSON: ", 0), 0u);
      EXPECT_EQ(body.error().kind(), ErrorKind::InvalidData);
    }
  }
  auto cut = portal_post(client, "/cut", Json::object());
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut->body_error,
            "[json.exception.parse_error.101] parse error at line 1, column 25: syntax error while "
            "parsing value - invalid string: missing closing quote; last read: '\"se'");
}

TEST(PortalClient, AnAnswerThatIsNotUtf8IsAnError) {
  TestServer server;
  server.post("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("caf\xe9", "text/html");
  });
  server.start();
  auto answer = portal_post(portal_client(server.url(), direct()), "/latin1", Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "the answer body is not UTF-8");
}

TEST(PortalClient, AnswerBodiesAreBounded) {
  TestServer server;
  server.post("/sized", [](const httplib::Request& req, httplib::Response& res) {
    const auto size = std::stoul(req.get_param_value("n"));
    res.set_content("\"" + std::string(size - 2, 'x') + "\"", "application/json");
  });
  server.post("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 4096) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string piece(512, ' ');
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  server.start();

  PortalClientOptions small = direct();
  small.max_body = 1024;
  const PortalClient bounded = portal_client(server.url(), small);
  auto at_limit = portal_post(bounded, "/sized?n=1024", Json::object());
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->body, Json(std::string(1022, 'x')));
  auto over = portal_post(bounded, "/sized?n=1025", Json::object());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "the answer body is longer than 1024 bytes");
  auto chunked = portal_post(bounded, "/chunked", Json::object());
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().display(), "the answer body is longer than 1024 bytes");

  // The default bound is 10 MiB.
  const PortalClient standard = portal_client(server.url(), direct());
  auto ten = portal_post(standard, "/sized?n=" + std::to_string(kPortalMaxBody), Json::object());
  ASSERT_TRUE(ten) << ten.error().display();
  EXPECT_TRUE(ten->body.is_string());
  auto more =
      portal_post(standard, "/sized?n=" + std::to_string(kPortalMaxBody + 1), Json::object());
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().display(), "the answer body is longer than 10485760 bytes");
}

TEST(PortalClient, TheTimeLimitCoversTheWholeAnswer) {
  TestServer server;
  server.post("/silent", [&server](const httplib::Request&, httplib::Response& res) {
    server.gate.wait(30s);
    answer_json(res, 200, "{}");
  });
  server.post("/stalled-body", [&server](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/json",
                                     [&server](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                         const std::string head = "{\"ok\":";
                                         return sink.write(head.data(), head.size());
                                       }
                                       server.gate.wait(30s);
                                       sink.done();
                                       return true;
                                     });
  });
  server.start();
  PortalClientOptions quick = direct();
  quick.timeout = 300ms;
  const PortalClient client = portal_client(server.url(), quick);
  auto silent = portal_post(client, "/silent", Json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), ErrorKind::TimedOut);
  // The status arrived, the body did not finish in time: still an error.
  auto stalled = portal_post(client, "/stalled-body", Json::object());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(kPortalTimeout, 20s);
}

TEST(PortalClient, TransportFailuresAreErrors) {
  auto refused =
      portal_post(portal_client("http://127.0.0.1:" + std::to_string(closed_port()), direct()),
                  "/x", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().display().empty());
  auto malformed = portal_post(portal_client("not a url at all", direct()), "/x", Json::object());
  ASSERT_FALSE(malformed);
  auto scheme = portal_post(portal_client("ftp://127.0.0.1", direct()), "/x", Json::object());
  ASSERT_FALSE(scheme);
  // A NUL would cut the URL short in the HTTP library.
  auto cut = portal_post(portal_client(std::string("http://127.0.0.1:1\0.evil", 24), direct()),
                         "/x", Json::object());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "the URL holds a NUL character");
}

TEST(PortalClient, GetAndBearerRequests) {
  TestServer server;
  server.get("/api/databases/7/agents", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"([{"id":"a"}])");
  });
  server.post("/api/logout",
              [](const httplib::Request&, httplib::Response& res) { answer_json(res, 200, "{}"); });
  server.start();
  const PortalClient client = portal_client(server.url(), direct());
  const SecretString token("t0ken.value");

  auto listed = portal_get(client, "/api/databases/7/agents", token);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->body, Json::parse(R"([{"id":"a"}])"));
  auto anonymous = portal_get(client, "/api/databases/7/agents");
  ASSERT_TRUE(anonymous);
  auto out = portal_post_authed(client, "/api/logout", token, Json::object());
  ASSERT_TRUE(out);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0ken.value");
  EXPECT_EQ(seen[0].header("User-Agent"), "wendrel-agent/0.1.21");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_FALSE(seen[1].has_header("Authorization"));
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer t0ken.value");
  EXPECT_EQ(seen[2].body, "{}");
}

TEST(PortalClient, OneClientServesManyThreads) {
  TestServer server;
  std::atomic<int> served{0};
  server.post("/n", [&served](const httplib::Request& req, httplib::Response& res) {
    ++served;
    answer_json(res, 200, req.body);
  });
  server.start();
  const PortalClient client = portal_client(server.url(), direct());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&client, &good, t] {
      for (int i = 0; i < 10; ++i) {
        const Json body = {{"t", t}, {"i", i}};
        auto answer = portal_post(client, "/n", body);
        if (answer && answer->status == 200 && answer->body == body) ++good;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(served.load(), 80);
}

// ---- Proxy choice -----------------------------------------------------------------------------

TEST(ProxyChoice, PicksTheFirstUsableVariableInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> proxy;
    std::vector<std::string> bypass;
  };
  const std::string bad_utf8 = "http://\xff:1";
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, {}},
      {"ALL_PROXY wins over HTTPS_PROXY",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://https:2"}},
       "http://all:1",
       {}},
      {"the order of the six",
       {{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}, {"http_proxy", "http://c:3"}},
       "http://a:1",
       {}},
      {"HTTPS_PROXY before https_proxy and HTTP_PROXY",
       {{"https_proxy", "http://lower:1"},
        {"HTTPS_PROXY", "http://upper:2"},
        {"HTTP_PROXY", "http://plain:3"}},
       "http://upper:2",
       {}},
      {"a value that does not parse is passed over",
       {{"HTTPS_PROXY", "http://bad host:1"}, {"HTTP_PROXY", "http://good:3128"}},
       "http://good:3128",
       {}},
      {"an empty value is passed over",
       {{"ALL_PROXY", ""}, {"http_proxy", "p:8"}},
       "http://p:8",
       {}},
      {"a value that is not UTF-8 counts as unset",
       {{"ALL_PROXY", bad_utf8}, {"http_proxy", "http://q:9"}},
       "http://q:9",
       {}},
      {"no scheme means http", {{"HTTP_PROXY", "proxy.lan:3128"}}, "http://proxy.lan:3128", {}},
      {"an unknown scheme is passed over",
       {{"ALL_PROXY", "ftp://f:21"}, {"https_proxy", "socks5h://s:1080"}},
       "socks5h://s:1080",
       {}},
      {"the bypass list",
       {{"NO_PROXY", " portal.example , .lan,,10.0.0.0/8"}, {"HTTP_PROXY", "http://p:1"}},
       "http://p:1",
       {"portal.example", ".lan", "10.0.0.0/8"}},
      {"NO_PROXY, even empty, hides no_proxy",
       {{"NO_PROXY", ""}, {"no_proxy", "portal.example"}},
       std::nullopt,
       {}},
      {"no_proxy when NO_PROXY is unset", {{"no_proxy", "*"}}, std::nullopt, {"*"}},
      {"NO_PROXY that is not UTF-8 counts as unset",
       {{"NO_PROXY", "\xfe"}, {"no_proxy", "h"}},
       std::nullopt,
       {"h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyChoice choice = choose_proxy(env_of(c.env));
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.bypass, c.bypass);
  }
}

TEST(ProxyChoice, ProxyUrls) {
  struct Case {
    std::string value;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://proxy", "https://proxy"},
      {"HTTP://Proxy:1/", "HTTP://Proxy:1/"},
      {"socks5://s:1080", "socks5://s:1080"},
      {"http://user:secret@proxy:8080", "http://user:secret@proxy:8080"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"localhost:3128", "http://localhost:3128"},
      {"http://", std::nullopt},
      {"", std::nullopt},
      {"http://proxy:99999", std::nullopt},
      {"gopher://proxy:70", std::nullopt},
      {std::string("http://pro\0xy:1", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_proxy_url(c.value), c.url);
  }
}

TEST(ProxyChoice, RequestsGoThroughTheChosenProxyUnlessBypassed) {
  // A stand-in proxy: it answers every request itself and shows the target it was asked for.
  TestServer proxy;
  proxy.post(".*", [](const httplib::Request& req, httplib::Response& res) {
    answer_json(res, 200, Json({{"via", "proxy"}, {"target", req.target}}).dump());
  });
  proxy.start();
  TestServer portal;
  portal.post(".*", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"({"via":"portal"})");
  });
  portal.start();

  PortalClientOptions through;
  through.proxy = ProxyChoice{proxy.url(), {}};
  auto proxied = portal_post(portal_client("http://portal.invalid:8080/", through),
                             "/api/link/heartbeat", Json::object());
  ASSERT_TRUE(proxied) << proxied.error().display();
  EXPECT_EQ(proxied->body["via"], "proxy");
  EXPECT_EQ(proxied->body["target"], "http://portal.invalid:8080/api/link/heartbeat");

  PortalClientOptions bypassed;
  bypassed.proxy = ProxyChoice{proxy.url(), {"example.org", "127.0.0.1"}};
  auto direct_answer = portal_post(portal_client(portal.url(), bypassed), "/x", Json::object());
  ASSERT_TRUE(direct_answer) << direct_answer.error().display();
  EXPECT_EQ(direct_answer->body["via"], "portal");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(ProxyChoice, TheHttpLibraryReadsNoProxyVariableItself) {
  TestServer proxy;
  proxy.post(".*", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"({"via":"proxy"})");
  });
  proxy.start();
  TestServer portal;
  portal.post(".*", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"({"via":"portal"})");
  });
  portal.start();

  // The client's own choice (none) holds even though libcurl would take http_proxy.
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
  auto answer = portal_post(portal_client(portal.url(), direct()), "/x", Json::object());
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->body["via"], "portal");

  // A choice with a bypass list is not widened by the variables either.
  ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  PortalClientOptions through;
  through.proxy = ProxyChoice{proxy.url(), {}};
  auto proxied = portal_post(portal_client(portal.url(), through), "/x", Json::object());
  ASSERT_TRUE(proxied) << proxied.error().display();
  EXPECT_EQ(proxied->body["via"], "proxy");

  // Without a choice given, the client chooses from the process environment when it is built.
  const PortalClient from_env = portal_client(portal.url());
  EXPECT_EQ(from_env.proxy().proxy, proxy.url());
}

// ---- HTTPS ----------------------------------------------------------------------------------

TEST(PortalClient, HttpsChecksTheCertificate) {
  test::TestCertificates certificates;
  const auto server_pair = certificates.server({"localhost"}, {{127, 0, 0, 1}});
  auto context = p2p::TlsServerContext::from_pem(server_pair.certificate_pem, server_pair.key_pem);
  ASSERT_TRUE(context) << context.error().display();

  TestServer inner;
  inner.post(".*", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, R"({"secure":true})");
  });
  inner.start();
  asio::io_context io(1);
  auto front = dev::TlsFront::start(
      io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *context,
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<std::uint16_t>(inner.port())));
  ASSERT_TRUE(front) << front.error().display();
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  const auto ca_path = std::filesystem::temp_directory_path() /
                       ("wendrel-portal-ca-" + std::to_string(::getpid()) + ".pem");
  {
    std::ofstream out(ca_path);
    out << certificates.ca_pem();
  }
  const std::string url = "https://localhost:" + std::to_string((*front)->local_endpoint().port());
  PortalClientOptions trusting = direct();
  trusting.ca_file = ca_path.string();
  auto answer = portal_post(portal_client(url, trusting), "/api/link/heartbeat", Json::object());
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->body, Json({{"secure", true}}));

  // The system's root certificates do not know the test CA.
  auto untrusted = portal_post(portal_client(url, direct()), "/api/link/heartbeat", Json::object());
  EXPECT_FALSE(untrusted);

  (*front)->stop();
  work.reset();
  runner.join();
  std::filesystem::remove(ca_path);
}

// ---- Host facts -------------------------------------------------------------------------------

// The name is the system's host name, whatever the variables of a session say (a service has
// none of them); "unknown" only when the system gives none.
TEST(HostFacts, TheSystemsHostNameOrUnknown) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  ASSERT_STRNE(names.nodename, "");
  const ScopedEnv computername("COMPUTERNAME", nullptr);
  const ScopedEnv hostname("HOSTNAME", "not-this-one");
  EXPECT_EQ(platform::computer_name(), std::string(names.nodename));
  const HostFacts facts = host_facts();
  EXPECT_EQ(facts.hostname, names.nodename);
  EXPECT_EQ(facts.os, "linux");
  EXPECT_EQ(facts.version, "0.1.21");
  EXPECT_EQ(host_facts(std::nullopt).hostname, "unknown");
  EXPECT_EQ(host_facts("WORKSTATION-7").hostname, "WORKSTATION-7");
}

}  // namespace
}  // namespace wendrel
