// The link pipe end to end: our service manager (wendrel-scmd) runs the installed service, the
// dev portal is its portal, and clients on the pipe, `unlink` and `enroll --login` on a
// pseudo-terminal are real processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/window_connection.hpp"
#include "platform/identity.hpp"
#include "platform/link_pipe.hpp"
#include "support/json.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/installed_service.hpp"
#include "tests/testing/program_copy.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/service_account.hpp"
#include "tests/tray/quiet_desktop.hpp"
#include "tray/app.hpp"
#include "tray/link_pipe_service.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

constexpr const char* kDemoPassword = "wendrel-demo";

class ServicePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "the service manager runs as root";
    service_.start();
  }

  void TearDown() override { service_.stop(HasFailure()); }

  using Run = testing::InstalledService::Run;
  Run wendrel(std::vector<std::string> args, std::optional<std::uint32_t> uid = std::nullopt) {
    return service_.wendrel(std::move(args), uid);
  }
  Json converse(const Json& request) { return service_.converse(request); }
  fs::path state() const { return service_.state(); }
  bool heartbeats_arrive(const std::string& agent) { return service_.heartbeats_arrive(agent); }

  testing::InstalledService service_{WENDREL_TEST_AGENT};
};

TEST_F(ServicePipeTest, LinkOnThePipeAndUnlink) {
  // The pipe's folder belongs to the service's account, and only it (and root) may write there.
  struct stat folder {};
  ASSERT_EQ(::stat(service_.pipe().parent_path().c_str(), &folder), 0);
  ASSERT_TRUE(service_.service_user().entry());
  EXPECT_EQ(folder.st_uid, service_.service_user().entry()->pw_uid);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);

  auto code = service_.portal().issue_code(Json{{"database_id", 7}, {"database_name", "Lab"}});
  ASSERT_TRUE(code);
  const Json by_code = converse(Json{{"v", 1}, {"method", "code"}, {"code", (*code)["code"]}});
  ASSERT_EQ(by_code["ok"], true) << by_code.dump();
  EXPECT_EQ(by_code["service"], "restarted");
  const std::string first = by_code["agent_id"];

  const Json by_account = converse(Json{{"v", 1},
                                        {"method", "login"},
                                        {"email", "demo@example.net"},
                                        {"password", kDemoPassword},
                                        {"name", "desk"}});
  ASSERT_EQ(by_account["ok"], true) << by_account.dump();
  EXPECT_EQ(by_account["database_id"], 1);
  const std::string second = by_account["agent_id"];

  // The service serves both: each heartbeats.
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(heartbeats_arrive(id)) << id;
  }
  EXPECT_EQ(converse(Json{{"v", 1}, {"method", "list"}})["links"].size(), 2u);

  // An ordinary user may not remove a link without a sign-in.
  const Run refused = wendrel({"unlink", first}, 65534);
  ASSERT_TRUE(refused.status);
  EXPECT_TRUE(refused.status->exited_with(1)) << refused.err;
  EXPECT_EQ(refused.err,
            "error: removing a link needs a sign-in of an owner or administrator of its "
            "database\n");
  EXPECT_TRUE(fs::exists(state() / "links" / first / "state.json"));

  // An administrator may: the service stops serving it and deletes its folder, and tells the
  // portal.
  const Run removed = wendrel({"unlink", first});
  ASSERT_TRUE(removed.status);
  EXPECT_TRUE(removed.status->exited_with(0)) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + first + " from this computer.\n");
  EXPECT_FALSE(fs::exists(state() / "links" / first));
  const Json list = converse(Json{{"v", 1}, {"method", "list"}});
  ASSERT_EQ(list["links"].size(), 1u);
  EXPECT_EQ(list["links"][0]["agent_id"], second);
  auto events = service_.portal().admin_get("/dev/events");
  ASSERT_TRUE(events);
  EXPECT_NE(events->body.find("\"what\":\"unlink\""), std::string::npos) << events->body;

  // The service's log tells the conversations, never the password.
  const std::string log = testing::read_text(state() / "wendrel-agent.log");
  EXPECT_NE(log.find("link request finished ok=true"), std::string::npos) << log;
  EXPECT_EQ(log.find(kDemoPassword), std::string::npos);
}

// The window program's event loop with its real service work links by code: the page's message
// is checked and turned into the request, the worker asks the service manager for the service's
// process, checks that this process serves the pipe, and the service's answer reaches the page.
// The window program's event loop with its real service work, as the program builds it; the
// page's questions are answered by `answer` (a page text, or none to close the window).
struct WindowLoop {
  explicit WindowLoop(const fs::path& state_dir)
      : service(tray::EventProxy(queue), 0), app(make_state(state_dir), ui, ui, service, ui) {
    app.start();
  }
  tray::AppState make_state(const fs::path& state_dir) {
    tray::AppState state;
    state.proxy = tray::EventProxy(queue);
    state.state_dir = state_dir;
    return state;
  }
  // Sends the page's text, then runs the loop until the conversation has ended.
  bool converse(const Json& message,
                const std::function<std::optional<Json>(const Json&)>& answer) {
    app.on_event(tray::PageTextEvent{SecretString(message.dump())});
    if (!app.busy()) return false;
    std::size_t seen = 0;
    return test::eventually(
        [&] {
          while (auto event = queue->take())
            app.on_event(std::move(*event));
          for (; seen < ui.page.size(); ++seen) {
            const std::string phase = ui.page[seen].value("phase", "");
            if (phase != "ask2fa" && phase != "askDb") continue;
            if (auto reply = answer(ui.page[seen])) {
              app.on_event(tray::PageTextEvent{SecretString(reply->dump())});
            } else {
              app.close_requested();
            }
          }
          return !app.busy();
        },
        120s);
  }

  std::shared_ptr<tray::EventQueue> queue = std::make_shared<tray::EventQueue>();
  tray::testing::QuietDesktop ui;
  tray::LinkPipeService service;
  tray::App app;
};

// The window program links by code and by account with a second factor and a database choice:
// the page's messages are checked and turned into requests, the worker checks that the service's
// process serves the pipe, the service's questions reach the page and its answers the service.
TEST_F(ServicePipeTest, TheWindowLinksThroughItsEventLoop) {
  auto code = service_.portal().issue_code(Json{{"database_id", 7}, {"database_name", "Lab"}});
  ASSERT_TRUE(code);
  ASSERT_TRUE(
      service_.portal().command("/dev/databases", Json{{"id", 2}, {"name", "Second"}}.dump()));
  ASSERT_TRUE(service_.portal().command("/dev/accounts", Json{{"email", "ops@example.net"},
                                                              {"password", "s3cret pass"},
                                                              {"two_factor", "135790"},
                                                              {"databases", {1, 2}},
                                                              {"admin_of", {1}}}
                                                             .dump()));
  const testing::ScopedEnv system_root("WENDREL_SYSTEM_ROOT", service_.root().string());
  const testing::ScopedEnv manager("WENDREL_SCM_SOCKET", service_.socket().string());
  WindowLoop loop(state());

  const std::string page_code = (*code)["code"];
  ASSERT_TRUE(loop.converse(Json{{"t", "enrolCode"}, {"code", page_code}, {"force", false}},
                            [](const Json&) { return std::nullopt; }));
  ASSERT_FALSE(loop.ui.page.empty());
  EXPECT_EQ(loop.ui.page.back()["phase"], "done") << loop.ui.page.back().dump();
  EXPECT_EQ(loop.ui.page.back()["ok"], true) << loop.ui.page.back().dump();

  std::vector<std::string> asked;
  ASSERT_TRUE(loop.converse(Json{{"t", "enrolLogin"},
                                 {"email", "ops@example.net"},
                                 {"password", "s3cret pass"},
                                 {"name", "desk"},
                                 {"force", false}},
                            [&](const Json& question) -> std::optional<Json> {
                              asked.push_back(question["phase"]);
                              if (question["phase"] == "ask2fa")
                                return Json{{"t", "answerSecondFactor"}, {"code", "135790"}};
                              return Json{{"t", "answerDatabase"}, {"id", 2}};
                            }));
  EXPECT_EQ(asked, (std::vector<std::string>{"ask2fa", "askDb"}));
  EXPECT_EQ(loop.ui.page.back()["ok"], true) << loop.ui.page.back().dump();

  const Json list = converse(Json{{"v", 1}, {"method", "list"}});
  ASSERT_EQ(list["links"].size(), 2u) << list.dump();
  EXPECT_EQ(list["links"][0].value("database_id", 0) + list["links"][1].value("database_id", 0),
            7 + 2)
      << "the code's database and the one chosen in the page: " << list.dump();
  for (const Json& link : list["links"]) {
    const std::string agent = link["agent_id"];
    EXPECT_TRUE(fs::exists(state() / "links" / agent / "state.json"));
    EXPECT_TRUE(heartbeats_arrive(agent)) << agent;
  }
  // The service's log never holds the password the page sent.
  EXPECT_EQ(testing::read_text(state() / "wendrel-agent.log").find("s3cret pass"),
            std::string::npos);
}

// The console's enrolment by account needs no service: it runs on a pseudo-terminal, where the
// password is typed without echo, with a second factor.
TEST(ConsoleEnrolment, ByAccountOnATerminal) {
  if (!platform::is_elevated()) GTEST_SKIP() << "enrolment writes the machine's state";
  if (!testing::find_program("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  testing::TempDir tmp;
  testing::DevPortalOptions portal_options;
  portal_options.data = tmp / "portal";
  portal_options.quiet = true;
  auto portal = testing::DevPortalProcess::start(portal_options);
  ASSERT_TRUE(portal) << portal.error().display();
  ASSERT_TRUE((*portal)->command("/dev/accounts", Json{{"email", "ops@example.net"},
                                                       {"password", "s3cret pass"},
                                                       {"two_factor", "135790"},
                                                       {"databases", {1}},
                                                       {"admin_of", {1}}}
                                                      .dump()));
  ChildOptions o;
  o.program = "script";
  o.args = {"-qefc",
            std::string(WENDREL_TEST_AGENT) +
                " enroll --login --email ops@example.net --name box --mode self",
            "/dev/null"};
  o.set_env = {{"WENDREL_SYSTEM_ROOT", tmp.path().string()},
               {"WENDREL_TEST_DEFAULT_PORTAL", (*portal)->url()}};
  o.unset_env = {"WENDREL_STATE_DIR", "WENDREL_PORTAL", "HTTP_PROXY", "HTTPS_PROXY",
                 "http_proxy",        "https_proxy",    "ALL_PROXY",  "all_proxy"};
  o.stdin_pipe = true;
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started) << started.error().display();
  ChildProcess& enrol = **started;
  ASSERT_TRUE(enrol.wait_for_output(Stream::Out, "Portal password: ", 30s))
      << enrol.output(Stream::Out);
  ASSERT_TRUE(enrol.write_stdin("s3cret pass\n"));
  ASSERT_TRUE(enrol.wait_for_output(Stream::Out, "Two-factor code: ", 30s))
      << enrol.output(Stream::Out);
  ASSERT_TRUE(enrol.write_stdin("135790\n"));
  const auto status = enrol.wait_exit(60s);
  ASSERT_TRUE(status);
  const std::string shown = enrol.output(Stream::Out);
  EXPECT_TRUE(status->exited_with(0)) << shown;
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex("Linked to database 1 as \"box\" \\(self mode\\)\\. Agent id: [0-9a-f]{64}")))
      << shown;
  EXPECT_EQ(shown.find("s3cret pass"), std::string::npos) << "the password was echoed";
}

}  // namespace
}  // namespace wendrel
