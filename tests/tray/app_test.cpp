/*
 * Tests the tray App against one Recorder that plays desktop, window, service work and autostart
 * store, and writes each call it gets as a line in one log. Each test builds an App over a shared
 * event queue and a temporary state folder, starts it, clears the log, feeds it events and
 * compares the log with the lines it expects. Events the app posts to itself wait in the queue
 * until pump hands them back. The cases pin down that menu ids are renewed with each menu, that
 * one long action runs at a time, that page messages are checked before any conversation, and that
 * quitting releases the window, then the icon, then ends the loop.
 */
#include "tray/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runtime/binding_files.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tray/page/messages.hpp"
#include "tray/page/texts.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::tray {
namespace {

using testing::TempDir;
using testing::write_text;

// Records every call of the event loop into one log.
struct Recorder : Desktop, WindowHost, ServiceWork, AutostartStore {
  // Each overridden call appends one line; tests read and clear it through take_log.
  std::vector<std::string> log;
  // Makes create_tray_icon return no ids, as when the icon cannot be made.
  bool icon_fails = false;
  // What present() reports: whether the app sees a window.
  bool window = false;
  // What query_service answers; MenuItems varies it to choose between asking and quitting at once.
  ServiceRun service = ServiceRun::Active;
  // Counts the menus made so far; reset by a test that needs the ids to end in 1 again.
  int menus = 0;

  // Each menu gets fresh ids numbered by the count: the first is open1 to stop1, the next open2 to
  // stop2. A test can therefore tell an id of a replaced menu from a current one.
  TrayMenuIds ids() {
    const std::string n = std::to_string(++menus);
    return {"open" + n, "portal" + n, "logs" + n, "quit" + n, "stop" + n};
  }
  // Logs the state as its number, the tooltip and the third menu entry; a connected model gives
  // "create 0 Wendrel: connected, pc Status: connected".
  std::optional<TrayMenuIds> create_tray_icon(TrayState s, const std::string& tooltip,
                                              const std::vector<MenuEntry>& menu) override {
    log.push_back("create " + std::to_string(static_cast<int>(s)) + " " + tooltip + " " +
                  menu[2].text);
    if (icon_fails) return std::nullopt;
    return ids();
  }
  // Logs the fourth entry, as in "menu Connected now: 1", and hands out the next numbered ids.
  TrayMenuIds set_tray_menu(const std::vector<MenuEntry>& menu) override {
    log.push_back("menu " + menu[3].text);
    return ids();
  }
  void set_tray_image(TrayState s) override {
    log.push_back("image " + std::to_string(static_cast<int>(s)));
  }
  void set_tray_tooltip(const std::string& t) override { log.push_back("tooltip " + t); }
  void release_tray_icon() override { log.push_back("release icon"); }
  void open_uri(const std::string& uri) override { log.push_back("open uri " + uri); }
  void open_folder(const std::filesystem::path& f) override {
    log.push_back("open folder " + f.string());
  }
  ServiceRun query_service() override {
    log.push_back("query service");
    return service;
  }
  void end_loop(int code) override { log.push_back("end " + std::to_string(code)); }

  void open(TrayState s) override {
    log.push_back("window open " + std::to_string(static_cast<int>(s)));
  }
  bool present() const override { return window; }
  void push_view() override { log.push_back("push view"); }
  void send_to_page(const Json& m) override { log.push_back("page " + m.dump()); }
  void bring_to_front() override { log.push_back("front"); }
  void show_on_first_paint(std::string_view reason) override {
    log.push_back("first paint " + std::string(reason));
  }
  void set_state_icon(TrayState s) override {
    log.push_back("window icon " + std::to_string(static_cast<int>(s)));
  }
  void page_ready() override { log.push_back("page ready"); }
  void hide() override { log.push_back("hide"); }
  // The app sends this modal to the page, so the logged "page" line shows which confirmation was
  // asked for.
  Json confirm_modal(bool stop) override { return Json{{"modal", stop ? "stop" : "quit"}}; }
  void release() override { log.push_back("release window"); }

  // The answer channel of the last conversation or sign-in.
  std::optional<AnswerReceiver> answers;
  // Drops the one trailing newline of a request line, so the log holds the JSON alone.
  static std::string line_text(const SecretString& line) {
    std::string text(line.expose());
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // Keeps the receiver, so a test can read the lines that the page's answers become.
  void start_conversation(SecretString request, AnswerReceiver a) override {
    log.push_back("conversation " + line_text(request));
    answers.emplace(std::move(a));
  }
  // Builds the request with a fixed code and verifier, so the logged line shows where the app puts
  // them.
  void start_sign_in(std::string provider, std::string portal,
                     page::SignInRequestBuilder make_request, AnswerReceiver a) override {
    log.push_back("sign in " + provider + " " + portal + " " +
                  line_text(make_request(SecretString("c0de"), SecretString("v3r"))));
    answers.emplace(std::move(a));
  }
  void start_fix(page::FixAction action) override {
    log.push_back("fix " + std::to_string(static_cast<int>(action)));
  }
  void start_set_logging(bool on) override { log.push_back("logging " + std::to_string(on)); }
  void start_stop_service() override { log.push_back("stop service"); }
  // Logs only the first four characters, which keeps the 64-character agent id short in the
  // expected lines.
  void start_remove_admin(const std::string& agent) override {
    log.push_back("remove admin " + agent.substr(0, 4));
  }

  // Returned as it stands by state(); enable, remove and mark_disabled only log and give a default
  // result.
  AutostartState autostart{};
  AutostartState state() override { return autostart; }
  std::optional<std::filesystem::path> user_program() override { return std::nullopt; }
  AutostartResult enable() override {
    log.push_back("autostart enable");
    return {};
  }
  AutostartResult remove() override {
    log.push_back("autostart remove");
    return {};
  }
  AutostartResult mark_disabled(bool disabled) override {
    log.push_back("autostart disabled " + std::to_string(disabled));
    return {};
  }
};

// A connected model with a display name and, when given, an agent id.
StatusModel connected(std::string name, std::string agent_id = "") {
  StatusModel m;
  m.state = TrayState::Connected;
  m.name = std::move(name);
  m.agent_id = std::move(agent_id);
  return m;
}

class AppTest : public ::testing::Test {
 protected:
  // The queue is shared: the App posts to it through its proxy, and pump drains it.
  AppTest() : queue_(std::make_shared<EventQueue>()) {}

  // The recorder fills all four roles, so every call lands in the same log and keeps its order
  // across roles.
  App make(bool open_at_start = false) {
    AppState state;
    state.proxy = EventProxy(queue_);
    state.state_dir = dir_.path();
    state.portal = std::string(default_portal_url());
    state.open_at_start = open_at_start;
    return App(std::move(state), rec_, rec_, rec_, rec_);
  }
  // Hands the events the app posted to itself back to it, as the loop does.
  void pump(App& app) {
    // Loops until the queue is empty, so events posted while one is handled are handled too.
    while (auto event = queue_->take())
      app.on_event(std::move(*event));
  }
  // Returns the log and leaves it empty, so the next comparison sees only new lines.
  std::vector<std::string> take_log() { return std::exchange(rec_.log, {}); }
  // An app past its start-up, with a window and an empty log.
  App started_with_window() {
    // Set before start, so start-up already sees a window.
    rec_.window = true;
    App app = make();
    app.start();
    take_log();
    return app;
  }

  TempDir dir_;
  std::shared_ptr<EventQueue> queue_;
  Recorder rec_;
};

// With open_at_start the app opens its window right after creating the icon. Models that come
// before start are only stored, and start shows the latest of them: "second".
TEST_F(AppTest, StartReadsTheStateFolderOrTakesTheLatestPendingModel) {
  App reading = make(true);
  reading.start();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"create 3 Wendrel: not linked Status: not linked",
                                                  "window open 3"}));

  App app = make();
  app.on_event(ModelEvent{connected("first")});
  app.on_event(ModelEvent{connected("second")});
  EXPECT_TRUE(take_log().empty()) << "no icon yet: stored, no view";
  app.start();
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"create 0 Wendrel: connected, second Status: connected"}));
}

// Only the first model changes the labels and so redraws the tray; a change shown by no label only
// pushes the view. Start made menu 1, and the first model replaced it with menu 2, so open1 is
// dead and open2 works.
TEST_F(AppTest, ModelRefreshesTheTrayOnlyWhenTheLabelsChange) {
  App app = make();
  app.start();
  take_log();
  rec_.window = true;
  StatusModel model = connected("pc");
  model.active_tunnels = {{"ana", "db1", ""}};
  app.on_event(ModelEvent{model});
  EXPECT_EQ(take_log(), (std::vector<std::string>{"menu Connected now: 1", "image 0",
                                                  "tooltip Wendrel: connected, pc", "window icon 0",
                                                  "push view"}));
  model.agent_id = "other";  // shown by no label
  app.on_event(ModelEvent{model});
  EXPECT_EQ(take_log(), std::vector<std::string>{"push view"});

  app.on_event(MenuEvent{"open1"});
  EXPECT_TRUE(take_log().empty()) << "ids of the replaced menu do nothing";
  app.on_event(MenuEvent{"open2"});
  EXPECT_EQ(take_log(), std::vector<std::string>{"window open 0"});
}

// Without menu ids, models change nothing and no menu id is known; a refresh still pushes the view
// to the page.
TEST_F(AppTest, WithoutAnIconModelsDoNothingButRefreshStillPushes) {
  rec_.icon_fails = true;
  App app = make();
  app.start();
  take_log();
  app.on_event(ModelEvent{connected("pc")});
  app.on_event(MenuEvent{"open1"});
  EXPECT_TRUE(take_log().empty());
  app.on_event(RefreshEvent{});
  EXPECT_EQ(take_log(), std::vector<std::string>{"push view"});
}

// Each case builds a new app and resets the menu count, so the ids end in 1. The model is given
// before start, so the icon is made in the connected state (0). Quit always asks first. Stop asks
// only when the service is Active or Unknown; when it is Missing or Stopped the app quits at once.
TEST_F(AppTest, MenuItems) {
  StatusModel model = connected("pc");
  model.portal = "https://portal.example";
  struct Case {
    const char* id;
    ServiceRun service;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"open1", ServiceRun::Active, {"window open 0"}},
      {"portal1", ServiceRun::Active, {"open uri https://portal.example"}},
      {"logs1", ServiceRun::Active, {"open folder " + dir_.path().string()}},
      {"quit1", ServiceRun::Active, {"window open 0", "page {\"modal\":\"quit\"}", "front"}},
      {"stop1",
       ServiceRun::Active,
       {"query service", "window open 0", "page {\"modal\":\"stop\"}", "front"}},
      {"stop1",
       ServiceRun::Unknown,
       {"query service", "window open 0", "page {\"modal\":\"stop\"}", "front"}},
      {"stop1", ServiceRun::Missing, {"query service", "release window", "release icon", "end 0"}},
      {"stop1", ServiceRun::Stopped, {"query service", "release window", "release icon", "end 0"}},
      {"unknown", ServiceRun::Active, {}},
  };
  for (const auto& c : cases) {
    rec_.menus = 0;
    rec_.window = true;
    rec_.service = c.service;
    App app = make();
    app.on_event(ModelEvent{model});
    app.start();
    take_log();
    app.on_event(MenuEvent{c.id});
    // Pumping takes in the events the app posted to itself while handling the menu, so their
    // effects reach the log.
    pump(app);
    EXPECT_EQ(take_log(), c.log) << c.id;
  }
}

// Without a window, the modal opens one but sends nothing, and the page message and the paint
// fallback do nothing. With a window, the icon clicks and the show request log two openings
// between them. The fallback logs its reason, a conversation's end pushes the view, and a close
// request hides the window.
TEST_F(AppTest, WindowEvents) {
  App app = make();
  app.start();
  take_log();
  app.on_event(ShowModalEvent{Json{{"x", 1}}});
  app.on_event(PageMessageEvent{Json{{"y", 2}}});
  app.on_event(PaintFallbackEvent{});
  EXPECT_EQ(take_log(), std::vector<std::string>{"window open 3"}) << "no window: nothing sent";

  rec_.window = true;
  app.on_event(TrayIconEvent{TrayIconEvent::Kind::Click, 1});
  app.on_event(TrayIconEvent{TrayIconEvent::Kind::DoubleClick, 3});
  app.on_event(ShowWindowEvent{});
  app.on_event(PageMessageEvent{Json{{"y", 2}}});
  app.on_event(PaintFallbackEvent{});
  app.on_event(ConversationEndedEvent{});
  app.close_requested();
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "window open 3", "window open 3", "page {\"y\":2}",
                "first paint fallback after 1.5 s: the page did not report its first paint",
                "push view", "hide"}));
}

// A page message padded with white space to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Pads with spaces: at the limit the message is taken, one byte over it is dropped, so the bound
  // is inclusive.
  text.resize(size, ' ');
  return text;
}

// An agent id the app accepts; the short "x" is refused or ignored, depending on the message.
const std::string kAgent(64, 'a');

// The page's message for a request refused before any conversation, with the text of `key`.
std::string failed(std::string_view key) {
  // The message a refusal sends: enrol_done marked failed, with the page text of `key`.
  return "page " +
         page::enrol_done({false, std::string(page::page_text(0, key)), {}, false}).dump();
}
constexpr std::string_view kCodeBad = "link.code.bad";
constexpr std::string_view kBadLogin = "err.invalid_credentials";
constexpr std::string_view kAllowRequired = "err.allow_required";
constexpr std::string_view kNotFound = "err.not_found";

// Each case gets a fresh app whose window presence is set by the case. Without a window, a request
// sends nothing and ready only pushes the view. Codes are lowercased and regrouped with dashes:
// "ABCDE fghij-klmno\tpqrst uvw23 4" becomes "abcde-fghij-klmno-pqrst-uvw23-4". Trailing text
// after the JSON is refused. Gateway mode without networks is refused with allow_required, and an
// unknown provider is ignored. A bad agent id gets not_found from removeLink and removeLogin but
// nothing from removeAdmin or removeProvider. Answers sent with no conversation do nothing.
TEST_F(AppTest, PageMessages) {
  struct Case {
    std::string text;
    bool window;
    std::vector<std::string> log;
  };
  const std::string portal(default_portal_url());
  const Case cases[] = {
      {R"({"t":"ready"})", true, {"page ready", "push view"}},
      {R"({"t":"ready"})", false, {"push view"}},
      {R"({"t":"painted"})", true, {"first paint the page painted its first state"}},
      {R"({"t":"painted"})", false, {}},
      {padded(R"({"t":"painted"})", page::kMaxPageMessageBytes),
       true,
       {"first paint the page painted its first state"}},
      {padded(R"({"t":"painted"})", page::kMaxPageMessageBytes + 1), true, {}},
      {R"({"t":"painted"} x)", true, {}},
      // The request lines, and the checks that refuse a request before any conversation.
      {R"({"t":"enrolCode","code":"abc","force":false})", true, {failed(kCodeBad)}},
      {R"({"t":"enrolCode","code":"abc","force":false})", false, {}},
      {R"({"t":"enrolCode","code":"ABCDE fghij-klmno\tpqrst uvw23 4","force":true})",
       true,
       {R"(conversation {"code":"abcde-fghij-klmno-pqrst-uvw23-4","force":true,"method":"code","v":1})"}},
      {R"({"t":"enrolLogin","email":"a@b","password":"pw","name":"","force":false})",
       true,
       {R"(conversation {"email":"a@b","force":false,"method":"login","mode":"self","password":"pw","v":1})"}},
      {R"({"t":"enrolLogin","email":"a@b","password":"","name":"","force":false})",
       true,
       {failed(kBadLogin)}},
      {R"({"t":"enrolLogin","email":"a@b","password":"pw","name":"","mode":"gateway","networks":["10.0.0.1/8"],"force":false})",
       true,
       {failed(kAllowRequired)}},
      {R"({"t":"enrolProvider","provider":"github","name":"","force":false})",
       true,
       {"sign in github " + portal +
        R"( {"code":"c0de","force":false,"method":"provider","mode":"self","v":1,"verifier":"v3r"})"}},
      {R"({"t":"enrolProvider","provider":"github","name":"","mode":"gateway","networks":[],"force":false})",
       true,
       {failed(kAllowRequired)}},
      {R"({"t":"enrolProvider","provider":"myspace","name":"","force":false})", true, {}},
      {R"({"t":"removeLink","agent":"x"})", true, {failed(kNotFound)}},
      {R"({"t":"removeLink","agent":")" + kAgent + R"("})",
       true,
       {R"(conversation {"agent_id":")" + kAgent + R"(","method":"remove","v":1})"}},
      {R"({"t":"removeLogin","agent":"x","email":"a@b","password":"pw"})",
       true,
       {failed(kNotFound)}},
      {R"({"t":"removeLogin","agent":")" + kAgent + R"(","email":"ab","password":"pw"})",
       true,
       {failed(kBadLogin)}},
      {R"({"t":"removeLogin","agent":")" + kAgent + R"(","email":"a@b","password":"pw"})",
       true,
       {R"(conversation {"agent_id":")" + kAgent +
        R"(","email":"a@b","method":"remove","password":"pw","v":1})"}},
      {R"({"t":"removeAdmin","agent":"x"})", true, {}},
      {R"({"t":"removeAdmin","agent":")" + kAgent + R"("})", true, {"remove admin aaaa"}},
      {R"({"t":"removeProvider","agent":")" + kAgent + R"(","provider":"apple"})",
       true,
       {"sign in apple " + portal + R"( {"agent_id":")" + kAgent +
        R"(","code":"c0de","method":"remove","v":1,"verifier":"v3r"})"}},
      {R"({"t":"removeProvider","agent":"x","provider":"apple"})", true, {}},
      {R"({"t":"answerSecondFactor","code":"123456"})", true, {}},
      {R"({"t":"answerDatabase","id":12})", true, {}},
      {R"({"t":"cancelEnrol"})", true, {}},
      {R"({"t":"fix","action":"stop"})", true, {"fix 2"}},
      {R"({"t":"setAutostart","on":true})", true, {"autostart enable", "push view"}},
      {R"({"t":"setAutostart","on":false})", true, {"autostart remove", "push view"}},
      {R"({"t":"setLogging","on":true})", true, {"logging 1"}},
      {R"({"t":"openPortal"})", true, {"open uri " + portal}},
      {R"({"t":"openLogs"})", true, {"open folder " + dir_.path().string()}},
      {R"({"t":"modalAnswer","id":"quit","ok":false})", true, {}},
      {R"({"t":"modalAnswer","id":"notice","ok":true})", true, {}},
      {R"({"t":"modalAnswer","id":"stop","ok":true})", true, {"stop service"}},
      {R"({"t":"modalAnswer","id":"quit","ok":true})",
       true,
       {"release window", "release icon", "end 0"}},
  };
  // The log is cleared after start, so each case compares only what its one message caused.
  for (const auto& c : cases) {
    rec_.window = c.window;
    App app = make();
    app.start();
    take_log();
    app.on_event(PageTextEvent{SecretString(c.text)});
    EXPECT_EQ(take_log(), c.log) << c.text;
  }
}

// While a conversation runs, requests are dropped before any check, so even the bad code "abc"
// sends no refusal.
TEST_F(AppTest, OneConversationAtATimeWithTheAnswersOfThePage) {
  rec_.window = true;
  App app = make();
  app.start();
  take_log();
  const std::string code = R"({"t":"removeLink","agent":")" + kAgent + R"("})";
  const std::string conversation =
      R"(conversation {"agent_id":")" + kAgent + R"(","method":"remove","v":1})";
  app.on_event(PageTextEvent{SecretString(code)});
  EXPECT_TRUE(app.busy());
  // While it runs, whatever would start another conversation or a removal is ignored, also a
  // request that would be refused.
  const std::vector<std::string> others = {
      code, R"({"t":"enrolCode","code":"abc","force":false})",
      R"({"t":"enrolProvider","provider":"github","name":"","force":false})",
      R"({"t":"removeAdmin","agent":")" + kAgent + R"("})"};
  for (const std::string& text : others) {
    app.on_event(PageTextEvent{SecretString(text)});
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{conversation});

  // The page's answers reach the conversation as lines, in order.
  AnswerReceiver answers = std::move(*rec_.answers);
  // Emptied so the test holds the only receiver and can see it close.
  rec_.answers.reset();
  // The spaces around the code are trimmed in the answer line.
  app.on_event(PageTextEvent{SecretString(R"({"t":"answerSecondFactor","code":" 123456 "})")});
  app.on_event(PageTextEvent{SecretString(R"({"t":"answerDatabase","id":12})")});
  app.on_event(PageTextEvent{SecretString(R"({"t":"cancelEnrol"})")});
  // Gives "(none)" when no line is waiting, without blocking.
  const auto next = [&answers] {
    auto line = answers.try_receive();
    return line ? std::string(line->expose()) : std::string("(none)");
  };
  EXPECT_EQ(next(), "{\"code\":\"123456\"}\n");
  EXPECT_EQ(next(), "{\"database_id\":12}\n");
  EXPECT_EQ(next(), "{\"cancel\":true}\n");
  EXPECT_EQ(next(), "(none)");

  // Closing the window while busy sends the cancel line and hides it; it stays busy until the
  // conversation's end, which closes the channel.
  app.close_requested();
  // Closing while busy sends one more cancel line, after the one the page already sent.
  EXPECT_EQ(next(), "{\"cancel\":true}\n");
  EXPECT_TRUE(app.busy());
  app.on_event(ConversationEndedEvent{});
  EXPECT_FALSE(app.busy());
  EXPECT_FALSE(answers.receive().has_value()) << "the channel is closed";
  app.on_event(PageTextEvent{SecretString(code)});
  // The hide comes from the close and the push view from the end; after the end, a new removal
  // starts a conversation again.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"hide", "push view", conversation}));
}

// An elevated removal counts as busy like a conversation, and its worker's end comes as the same
// ConversationEndedEvent.
TEST_F(AppTest, AnElevatedRemovalKeepsTheProgramBusyUntilItsWorkerEnds) {
  App app = started_with_window();
  const std::string remove = R"({"t":"removeAdmin","agent":")" + kAgent + R"("})";
  // A person clicking again, or the page sending again, starts no second elevated run; nor does
  // anything else that would start a long action.
  for (const std::string& text :
       {remove, remove, std::string(R"({"t":"removeLink","agent":")" + kAgent + R"("})"),
        std::string(R"({"t":"enrolProvider","provider":"github","name":"","force":false})")}) {
    app.on_event(PageTextEvent{SecretString(text)});
  }
  EXPECT_TRUE(app.busy());
  EXPECT_EQ(take_log(), std::vector<std::string>{"remove admin aaaa"});

  app.on_event(ConversationEndedEvent{});
  EXPECT_FALSE(app.busy());
  app.on_event(PageTextEvent{SecretString(remove)});
  EXPECT_EQ(take_log(), (std::vector<std::string>{"push view", "remove admin aaaa"}));
}

// XDG_DATA_HOME points into a temporary folder, so the tab file is written there. An unknown tab
// name leaves the file as it was, and a known one replaces it with the bare name.
TEST_F(AppTest, TheTabIsRememberedForTheNextOpening) {
  TempDir data;
  const wendrel::testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  App app = make();
  app.start();
  const std::filesystem::path tab = page::window_tab_path().value();
  ASSERT_TRUE(tab.string().starts_with(data.path().string()));
  const auto remembered = [&tab] {
    std::ifstream in(tab);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  app.on_event(PageTextEvent{SecretString(R"({"t":"tab","tab":"link"})")});
  app.on_event(PageTextEvent{SecretString(R"({"t":"tab","tab":"nowhere"})")});
  EXPECT_EQ(remembered(), "link");
  app.on_event(PageTextEvent{SecretString(R"({"t":"tab","tab":"service"})")});
  EXPECT_EQ(remembered(), "service");
}

// Quitting releases the window, then the icon, then ends the loop with 0. After that, quit() stays
// true and later events, a second quit too, add no lines.
TEST_F(AppTest, QuitReleasesWindowThenIconAndIgnoresLaterEvents) {
  App app = make();
  app.start();
  take_log();
  app.on_event(QuitNowEvent{});
  EXPECT_TRUE(app.quit());
  app.on_event(RefreshEvent{});
  app.on_event(QuitNowEvent{});
  EXPECT_EQ(take_log(), (std::vector<std::string>{"release window", "release icon", "end 0"}));
}

}  // namespace
}  // namespace wendrel::tray
