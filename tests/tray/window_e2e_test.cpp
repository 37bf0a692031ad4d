// The window program end to end, with real processes only: our service manager runs the
// installed service, the dev portal is its portal, and the window program runs as a process of
// its own on a virtual display with a session bus (run under run_with_display.sh).
//
// The test works the real page in the program's own web view the way a person does: it fills
// the page's fields and presses its buttons by running script in the page through the page
// channel of the test build, so the page's own messages travel the program's own path
// (`window.ipc` to the event loop). What the page shows is read back the same way. The browser
// of the sign-in is the desktop's default handler for web addresses, set to a stand-in that
// notes the address for the test to follow; the elevation program is a stand-in that runs the
// command as root (the test's own user).
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.hpp"
#include "platform/link_pipe.hpp"
#include "support/json.hpp"
#include "tests/testing/installed_service.hpp"
#include "tray/page/texts.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Stream;

constexpr auto kBound = 120s;  // a failure guard only: every wait ends on its condition

std::string text(std::string_view key) {
  return std::string(page::page_text(0, key));
}
std::string text(std::string_view key, std::string_view value) {
  return page::fill_args(page::page_text(0, key), value);
}

// A client of the test build's page channel: one script a line, one answer a line.
class PageChannel {
 public:
  ~PageChannel() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connect(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return false;
    }
    timeval limit{60, 0};  // a guard against a program that stopped answering
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    fd_ = fd;
    return true;
  }

  // The script's value; none when it failed (said on standard error).
  std::optional<Json> run(const std::string& script) {
    const std::string line = Json{{"script", script}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    std::string answer;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n')
      answer.push_back(c);
    auto json = parse_json(answer);
    if (!json || !json->is_object() || !json->contains("value")) {
      std::cerr << "page channel: " << answer << " for " << script << "\n";
      return std::nullopt;
    }
    return (*json)["value"];
  }

 private:
  int fd_ = -1;
};

// What the page shows, read from its document in one go.
constexpr char kSnapshot[] = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  if (!window.Zelm || !$('modal')) return { ready: false };  // still loading
  const box = (id, message, detail) => ({
    shown: !$(id).hidden, kind: $(id).dataset.kind || '',
    message: $(message).textContent, detail: detail ? $(detail).textContent : '' });
  return {
    ready: document.querySelector('.page').getAttribute('aria-busy') === 'false',
    form: ['account', 'code', '2fa', 'db'].find((f) => !$('form-' + f).hidden) || '',
    enrol: box('enrol-outcome', 'enrol-message', 'enrol-detail'),
    done: box('link-done', 'link-done-message', 'link-done-detail'),
    fix: box('fix-outcome', 'fix-message'),
    rows: [...document.querySelectorAll('#binding-list .row')].map((row) => ({
      state: row.dataset.state, database: row.querySelector('.row-title').textContent })),
    choices: [...document.querySelectorAll('#db-choices .option-title')].map((o) => o.textContent),
    start: !$('svc-start').hidden, stop: !$('svc-stop').hidden,
    logging: $('logging').getAttribute('aria-checked') === 'true',
    loggingLocked: $('logging').disabled,
    modal: $('modal').open ? $('modal-text').textContent : null,
  };
})())JS";

// Script that sets a field as typing does.
std::string type_into(std::string_view id, std::string_view value) {
  return "(() => { const f = document.getElementById(" + Json(id).dump() +
         "); f.value = " + Json(value).dump() + "; f.dispatchEvent(new Event('input')); })()";
}
std::string click(std::string_view selector) {
  return "document.querySelector(" + Json(selector).dump() + ").click()";
}
// Presses "Remove" on the row of `database`.
std::string remove_row(std::string_view database) {
  return "[...document.querySelectorAll('#binding-list .row')].find((r) => "
         "r.querySelector('.row-title').textContent === " +
         Json(database).dump() + ").querySelector('.remove').click()";
}

// The scheme and authority of a web address, and the rest.
std::pair<std::string, std::string> split_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {url, "/"};
  return {url.substr(0, path), url.substr(path)};
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "the service manager runs as root";
    ASSERT_NO_FATAL_FAILURE(service_.start());
    const fs::path home = service_.tmp() / "home";
    for (const char* dir : {"run", "config", "data/applications", "cache"}) {
      fs::create_directories(home / dir);
    }
    fs::permissions(home / "run", fs::perms::owner_all);

    // The desktop's browser: a stand-in that notes each address it is given.
    const fs::path browser = home / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(browser, fs::perms(0755));
    std::ofstream(home / "data" / "applications" / "wendrel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=wendrel-test-browser.desktop\n"
           "x-scheme-handler/https=wendrel-test-browser.desktop\n";

    // The elevation program: notes the command and runs it as the test's user, root.
    std::ofstream(elevate_) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << elevated_.string()
                            << "'\nexec \"$@\"\n";
    fs::permissions(elevate_, fs::perms(0755));

    testing::ChildOptions o = service_.options({"--open"});
    o.set_env.insert({{"XDG_RUNTIME_DIR", (home / "run").string()},
                      {"XDG_CONFIG_HOME", (home / "config").string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_CACHE_HOME", (home / "cache").string()},
                      {"GDK_BACKEND", "x11"},
                      {"NO_AT_BRIDGE", "1"},
                      {"WENDREL_TEST_PAGE_SOCKET", channel_path_.string()},
                      {"WENDREL_TEST_ELEVATION_PROGRAM", elevate_.string()}});
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "WENDREL_LANG",
                             "WENDREL_NOTIFY", "BROWSER"}) {
      o.unset_env.push_back(name);
    }
    auto started = ChildProcess::start(o);
    ASSERT_TRUE(started) << started.error().display();
    window_ = std::move(*started);
    ASSERT_TRUE(test::eventually([&] { return channel_.connect(channel_path_); }, kBound))
        << window_->output(Stream::Err);
    ASSERT_TRUE(shows([](const Json& page) { return page["ready"] == true; }, "the page"));
  }

  void TearDown() override {
    if (window_) {
      window_->signal(SIGTERM);
      const auto status = window_->wait_exit(60s);
      EXPECT_TRUE(status && status->exited_with(0)) << "the window program ends on a stop signal\n"
                                                    << window_->output(Stream::Err);
      if (HasFailure()) std::cerr << "--- window program ---\n" << window_->output(Stream::Err);
    }
    service_.stop(HasFailure());
  }

  // Runs `script` in the page.
  void act(const std::string& script) { ASSERT_TRUE(channel_.run(script)) << script; }

  // Waits until what the page shows satisfies `ready`; gives that.
  template <class Ready>
  std::optional<Json> shows(Ready ready, std::string_view what) {
    Json last;
    const auto end = std::chrono::steady_clock::now() + kBound;
    do {
      if (auto page = channel_.run(kSnapshot)) {
        last = std::move(*page);
        if (ready(last)) return last;
      }
      // Reading the page takes the web view's time: a pause between reads leaves it to work.
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "the page never showed " << what << "; it shows " << last.dump(2);
    return std::nullopt;
  }

  // Waits for the end of a linking or removal in the page; gives that box ("enrol" or "done").
  Json outcome(std::string_view box) {
    auto page =
        shows([&](const Json& p) { return p[box]["shown"] == true && p[box]["kind"] != "busy"; },
              std::string(box) + " of the conversation");
    return page ? (*page)[box] : Json();
  }

  // The links the service serves, by database id.
  std::map<std::uint64_t, std::string> served() {
    std::map<std::uint64_t, std::string> links;
    const Json list = service_.converse(Json{{"v", 1}, {"method", "list"}});
    for (const Json& link : list.value("links", Json::array())) {
      links[link.value("database_id", std::uint64_t{0})] = link.value("agent_id", "");
    }
    return links;
  }

  // The portal's record of an agent; null when it has none.
  Json portal_agent(const std::string& id) {
    auto answer = service_.portal().admin_get("/dev/agents");
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    const Json agents = Json::parse(answer->body, nullptr, false);
    const Json& list = agents.is_object() ? agents.value("agents", Json::array()) : agents;
    for (const Json& agent : list) {
      if (agent.value("agent_id", "") == id) return agent;
    }
    return nullptr;
  }

  bool link_folder(const std::string& id) {
    return fs::exists(service_.state() / "links" / id / "state.json");
  }

  // The page's rows as "database:state".
  static std::vector<std::string> rows(const Json& page) {
    std::vector<std::string> out;
    for (const Json& row : page["rows"]) {
      out.push_back(row["database"].get<std::string>() + ":" + row["state"].get<std::string>());
    }
    return out;
  }

  testing::InstalledService service_{WENDREL_TEST_AGENT};
  fs::path opened_ = service_.tmp() / "opened-urls";
  fs::path elevate_ = service_.tmp() / "elevate";
  fs::path elevated_ = service_.tmp() / "elevated-runs";
  fs::path channel_path_ = service_.tmp() / "page.sock";
  std::unique_ptr<ChildProcess> window_;
  PageChannel channel_;
};

TEST_F(WindowEndToEnd, EveryRoadFromThePage) {
  auto& portal = service_.portal();
  ASSERT_TRUE(portal.command("/dev/databases", Json{{"id", 2}, {"name", "Second"}}.dump()));
  ASSERT_TRUE(portal.command("/dev/accounts", Json{{"email", "ops@example.net"},
                                                   {"password", "s3cret pass"},
                                                   {"two_factor", "135790"},
                                                   {"databases", {1, 2}},
                                                   {"admin_of", {1}}}
                                                  .dump()));

  // By code: the Link tab's one-time code.
  auto code =
      portal.issue_code(Json{{"database_id", 7}, {"database_name", "Lab"}, {"name", "desk-code"}});
  ASSERT_TRUE(code);
  act(click("#tab-link"));
  act(click("#link-start"));
  act(click("#tab-code"));
  act(type_into("code", (*code)["code"].get<std::string>()));
  act(click("#form-code button[type=submit]"));
  Json done = outcome("enrol");
  EXPECT_EQ(done["kind"], "success") << done.dump();
  EXPECT_EQ(done["message"], text("enrol.done", page::name_in_text("desk-code")));
  EXPECT_EQ(done["detail"], text("enrol.done.restarted"));
  auto links = served();
  ASSERT_EQ(links.size(), 1u);
  const std::string by_code = links[7];
  EXPECT_TRUE(link_folder(by_code));
  EXPECT_TRUE(service_.heartbeats_arrive(by_code));
  EXPECT_EQ(portal_agent(by_code).value("database_id", 0), 7);
  EXPECT_TRUE(
      shows([](const Json& p) { return rows(p) == std::vector<std::string>{"Lab:connected"}; },
            "the linked database"));

  // By account, with a second factor and a database choice asked in the page.
  act(click("#add-open"));
  act(click("#tab-account"));
  act(type_into("agent-name", "desk-account"));
  act(type_into("email", "ops@example.net"));
  act(type_into("password", "s3cret pass"));
  act(click("#form-account button[type=submit]"));
  ASSERT_TRUE(shows([](const Json& p) { return p["form"] == "2fa"; }, "the second factor"));
  act(type_into("otp", "135790"));
  act(click("#form-2fa button[type=submit]"));
  auto asked = shows([](const Json& p) { return p["form"] == "db"; }, "the database choice");
  ASSERT_TRUE(asked);
  ASSERT_EQ((*asked)["choices"].size(), 2u) << asked->dump();
  act("[...document.querySelectorAll('#db-choices .option')].find((o) => "
      "o.querySelector('.option-title').textContent === 'Second').querySelector('input').click()");
  act(click("#form-db button[type=submit]"));
  done = outcome("enrol");
  EXPECT_EQ(done["kind"], "success") << done.dump();
  EXPECT_EQ(done["message"], text("enrol.done", page::name_in_text("desk-account")));
  links = served();
  ASSERT_EQ(links.size(), 2u);
  const std::string by_account = links[2];
  EXPECT_TRUE(link_folder(by_account));
  EXPECT_TRUE(service_.heartbeats_arrive(by_account));
  EXPECT_EQ(portal_agent(by_account).value("database_id", 0), 2);

  // After a browser sign-in: the test is the browser, which follows the portal's start page to
  // the window's listener and reads the page it is sent on to.
  act(click("#add-open"));
  act(click("#tab-account"));
  act(type_into("agent-name", "desk-browser"));
  act(click("[data-provider=github]"));
  auto waiting = shows(
      [](const Json& p) { return p["enrol"]["kind"] == "busy" && p["enrol"]["shown"] == true; },
      "the wait for the browser");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["enrol"]["message"], text("oauth.browser"));
  std::string start;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::ifstream in(opened_);
        return static_cast<bool>(std::getline(in, start));
      },
      kBound))
      << "the browser was never opened";
  ASSERT_TRUE(start.starts_with(portal.url() + "/desktop/github/start?callback=")) << start;
  const auto [portal_origin, start_target] = split_url(start);
  httplib::Client browser(portal_origin);
  auto redirect = browser.Get(start_target);
  ASSERT_TRUE(redirect && redirect->status == 302) << start;
  const auto [listener, callback] = split_url(redirect->get_header_value("Location"));
  ASSERT_TRUE(listener.starts_with("http://127.0.0.1:")) << listener;
  httplib::Client back(listener);
  auto answered = back.Get(callback);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 303);
  EXPECT_EQ(answered->get_header_value("Location"), "/done");
  auto result_page = back.Get("/done");
  ASSERT_TRUE(result_page);
  EXPECT_NE(result_page->body.find(text("oauth.done")), std::string::npos) << result_page->body;
  done = outcome("enrol");
  EXPECT_EQ(done["kind"], "success") << done.dump();
  EXPECT_EQ(done["message"], text("enrol.done", page::name_in_text("desk-browser")));
  links = served();
  ASSERT_EQ(links.size(), 3u);
  const std::string by_browser = links[1];
  EXPECT_TRUE(link_folder(by_browser));
  EXPECT_TRUE(service_.heartbeats_arrive(by_browser));
  EXPECT_EQ(portal_agent(by_browser).value("database_id", 0), 1);

  // The portal revokes the code's link; meanwhile the Service tab stops the service and starts
  // it again, and the service, back, learns of the revocation.
  ASSERT_TRUE(portal.revoke(by_code));
  act(click("#tab-service"));
  ASSERT_TRUE(shows([](const Json& p) { return p["stop"] == true; }, "the stop button"));
  act(click("#svc-stop"));
  auto stopped =
      shows([](const Json& p) { return p["fix"]["shown"] == true && p["fix"]["kind"] != "busy"; },
            "the stop's outcome");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["fix"]["kind"], "success");
  EXPECT_EQ((*stopped)["fix"]["message"], text("svc.fixed"));
  EXPECT_FALSE(platform::connect_link_pipe(service_.pipe()).ok()) << "a stopped service serves";
  EXPECT_TRUE(shows([](const Json& p) { return p["start"] == true && p["loggingLocked"] == true; },
                    "the stopped service"));
  const auto beats = portal.heartbeats(by_account);
  ASSERT_TRUE(beats);
  act(click("#svc-start"));
  auto running =
      shows([](const Json& p) { return p["fix"]["kind"] != "busy" && p["stop"] == true; },
            "the started service");
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["fix"]["kind"], "success");
  EXPECT_EQ((*running)["fix"]["message"], text("svc.fixed"));
  EXPECT_TRUE(service_.serving(kBound));
  EXPECT_TRUE(service_.heartbeats_arrive(by_account, beats->size())) << "serves its links again";

  // Logging off and on from the switch: the service's marker in the state folder follows.
  ASSERT_TRUE(fs::exists(service_.state() / "logging-on"));
  ASSERT_TRUE(shows([](const Json& p) { return p["logging"] == true && !p["loggingLocked"]; },
                    "logging on"));
  act(click("#logging"));
  EXPECT_TRUE(shows([](const Json& p) { return p["logging"] == false; }, "logging off"));
  EXPECT_FALSE(fs::exists(service_.state() / "logging-on"));
  act(click("#logging"));
  EXPECT_TRUE(shows([](const Json& p) { return p["logging"] == true; }, "logging on again"));
  EXPECT_TRUE(fs::exists(service_.state() / "logging-on"));
  EXPECT_TRUE(service_.serving(kBound));

  // The revoked link is removed directly: no elevation.
  act(click("#tab-link"));
  ASSERT_TRUE(shows(
      [](const Json& p) {
        for (const Json& row : p["rows"])
          if (row["database"] == "Lab" && row["state"] == "revoked") return true;
        return false;
      },
      "the revoked link"));
  act(remove_row("Lab"));
  auto confirm = shows([](const Json& p) { return !p["modal"].is_null(); }, "the question");
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["modal"], text("link.remove.confirm", page::name_in_text("Lab")));
  act(click("#modal-ok"));
  done = outcome("done");
  EXPECT_EQ(done["kind"], "success") << done.dump();
  EXPECT_EQ(done["message"], text("link.removed"));
  EXPECT_FALSE(fs::exists(service_.state() / "links" / by_code));
  EXPECT_EQ(served().size(), 2u);
  EXPECT_EQ(portal_agent(by_code).value("revoked", false), true);
  EXPECT_FALSE(fs::exists(elevated_)) << "the revoked link needed no elevation";

  // The live link of the browser sign-in is removed through an elevated run of the program.
  ASSERT_TRUE(shows([](const Json& p) { return p["rows"].size() == 2; }, "two links"));
  act(remove_row("dev database"));
  confirm = shows([](const Json& p) { return !p["modal"].is_null(); }, "the question");
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["modal"], text("link.remove.confirm", page::name_in_text("dev database")) +
                                     "\n\n" + text("link.remove.uac"));
  act(click("#modal-ok"));
  done = outcome("done");
  EXPECT_EQ(done["kind"], "success") << done.dump();
  EXPECT_EQ(done["message"], text("link.removed"));
  EXPECT_EQ(testing::read_text(elevated_),
            service_.program().string() + " unlink " + by_browser + "\n");
  EXPECT_FALSE(fs::exists(service_.state() / "links" / by_browser));
  links = served();
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(links[2], by_account);
  EXPECT_TRUE(portal_agent(by_browser).is_null()) << "the portal forgets the removed agent";
  EXPECT_TRUE(
      shows([](const Json& p) { return rows(p) == std::vector<std::string>{"Second:connected"}; },
            "the one link left"));

  // Neither the service's log nor the window's own holds the password the page sent.
  EXPECT_EQ(testing::read_text(service_.state() / "wendrel-agent.log").find("s3cret pass"),
            std::string::npos);
  EXPECT_EQ(window_->output(Stream::Err).find("s3cret pass"), std::string::npos);
}

}  // namespace
}  // namespace wendrel
