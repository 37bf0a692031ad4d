#include "tray/app.hpp"

#include <gtest/gtest.h>

#include "runtime/binding_files.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::TempDir;
using testing::write_text;

// Records every call of the event loop into one log.
struct Recorder : Desktop, WindowHost {
  std::vector<std::string> log;
  bool icon_fails = false;
  bool window = false;
  ServiceRun service = ServiceRun::Active;
  int menus = 0;

  TrayMenuIds ids() {
    const std::string n = std::to_string(++menus);
    return {"open" + n, "portal" + n, "logs" + n, "quit" + n, "stop" + n};
  }
  std::optional<TrayMenuIds> create_tray_icon(TrayState s, const std::string& tooltip,
                                              const std::vector<MenuEntry>& menu) override {
    log.push_back("create " + std::to_string(static_cast<int>(s)) + " " + tooltip + " " +
                  menu[2].text);
    if (icon_fails) return std::nullopt;
    return ids();
  }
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
  void page_text(const std::string& t) override {
    log.push_back("page text " + std::to_string(t.size()));
  }
  Json confirm_modal(bool stop) override { return Json{{"modal", stop ? "stop" : "quit"}}; }
  void release() override { log.push_back("release window"); }
};

StatusModel connected(std::string name, std::string agent_id = "") {
  StatusModel m;
  m.state = TrayState::Connected;
  m.name = std::move(name);
  m.agent_id = std::move(agent_id);
  return m;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() : queue_(std::make_shared<EventQueue>()) {}

  App make(bool open_at_start = false) {
    AppState state;
    state.proxy = EventProxy(queue_);
    state.state_dir = dir_.path();
    state.portal = std::string(default_portal_url());
    state.open_at_start = open_at_start;
    return App(std::move(state), rec_, rec_);
  }
  // Hands the events the app posted to itself back to it, as the loop does.
  void pump(App& app) {
    while (auto event = queue_->take())
      app.on_event(std::move(*event));
  }
  std::vector<std::string> take_log() { return std::exchange(rec_.log, {}); }

  TempDir dir_;
  std::shared_ptr<EventQueue> queue_;
  Recorder rec_;
};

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
    pump(app);
    EXPECT_EQ(take_log(), c.log) << c.id;
  }
}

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
  app.on_event(PageTextEvent{std::string(kPageTextLimit + 1, 'x')});
  app.on_event(PageTextEvent{std::string(kPageTextLimit, 'x')});
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "window open 3", "window open 3", "page {\"y\":2}",
                "first paint fallback after 1.5 s: the page did not report its first paint",
                "push view", "page text 16384"}));
}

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
