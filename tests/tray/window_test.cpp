// The real window on a real display (run by run_with_display.sh): the page loads
// from the program's scheme, reports "ready" and "painted" through `window.ipc`, and the window,
// mapped invisibly until then, shows. Screenshots go to the test's output folder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.hpp"
#include "tests/tray/drawable_text.hpp"
#include "tray/gtk/open_window.hpp"
#include "tray/page/decoder.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::tray {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path output_dir() {
  const char* dir = std::getenv("WENDREL_TEST_OUTPUT_DIR");
  std::filesystem::path path = dir != nullptr && *dir != '\0' ? dir : WENDREL_TEST_OUTPUT_DEFAULT;
  std::filesystem::create_directories(path);
  return path;
}

// Runs the main loop until `done` holds or a generous bound passes.
template <class Done>
bool run_until(Done done, std::chrono::seconds bound = std::chrono::seconds(90)) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// What the display shows of the window.
void save_window(GtkWidget* window, const std::filesystem::path& path) {
  GdkWindow* native = gtk_widget_get_window(window);
  ASSERT_NE(native, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native),
                                               gdk_window_get_height(native));
  ASSERT_NE(shot, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

// Whether the display shows anything in the window besides the ground colour `ground`.
bool window_shows_content(GtkWidget* window, unsigned ground) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native),
                                               gdk_window_get_height(native));
  if (shot == nullptr) return false;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  bool content = false;
  for (int row = 0; row < gdk_pixbuf_get_height(shot) && !content; ++row) {
    for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      if (((unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | unsigned{p[2]}) != ground) {
        content = true;
        break;
      }
    }
  }
  g_object_unref(shot);
  return content;
}

// What the web view drew.
bool save_page(GtkWidget* web_view, const std::filesystem::path& path) {
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(web_view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!shot.done && Clock::now() < end)
    g_main_context_iteration(nullptr, TRUE);
  if (shot.surface == nullptr) return false;
  const bool saved = cairo_surface_write_to_png(shot.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return saved;
}

// The pixel of the screen at (x, y), as 0xRRGGBB.
unsigned screen_pixel(int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (shot == nullptr) return 0xFFFFFFFF;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const unsigned rgb = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | unsigned{p[2]};
  g_object_unref(shot);
  return rgb;
}

// Waits until the shown window has reached the screen wearing the page's `ground`: on the screen
// in the page's left margin, half way down (the panels and the footer wear the surface colour),
// and in the window's own picture.
void expect_ground_on_screen(GtkWidget* native, unsigned ground) {
  gint x = 0;
  gint y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(GTK_WINDOW(native), &x, &y);
  gtk_window_get_size(GTK_WINDOW(native), &width, &height);
  EXPECT_TRUE(run_until([&] { return screen_pixel(x + 8, y + height / 2) == ground; },
                        std::chrono::seconds(30)))
      << std::hex << screen_pixel(x + 8, y + height / 2);
  EXPECT_TRUE(
      run_until([&] { return window_shows_content(native, ground); }, std::chrono::seconds(30)));
}

// The value of `script` run in the page, when it is a string.
std::optional<std::string> page_string(GtkWidget* web_view, const std::string& script) {
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback, which may come after a wait that gave up.
  auto* answer = new std::shared_ptr<Answer>(std::make_shared<Answer>());
  const std::shared_ptr<Answer> mine = *answer;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(web_view), script.c_str(), static_cast<gssize>(script.size()), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Answer>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          ADD_FAILURE() << "the script failed: " << error->message;
          g_error_free(error);
        }
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            (*held)->text = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        (*held)->done = true;
        delete held;
      },
      answer);
  if (!run_until([&] { return mine->done; })) return std::nullopt;
  return mine->text;
}

// Every text of the page as the web view draws it (after the style sheet's case changes): each
// hidden element of the body is made to show, then the body's rendered text is read, with the
// page's language, its title and the texts of placeholders and tooltips.
constexpr const char* kEveryDrawnText = R"js((() => {
  for (const el of document.body.querySelectorAll('*')) {
    if (['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT'].includes(el.tagName)) continue;
    const style = getComputedStyle(el);
    if (style.display === 'none') el.style.setProperty('display', 'block', 'important');
    if (style.visibility !== 'visible') el.style.setProperty('visibility', 'visible', 'important');
  }
  const attributes = [...document.querySelectorAll('[placeholder], [title], [aria-label]')]
    .flatMap((el) => ['placeholder', 'title', 'aria-label'].map((name) => el.getAttribute(name)))
    .filter(Boolean);
  return [document.documentElement.lang, document.title, document.body.innerText, ...attributes]
    .join('\n');
})())js";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("WENDREL_SCM_SOCKET", (home_ / "no-manager.sock").c_str(), 1);
    ::setenv("WENDREL_THEME", "dark", 1);
    std::filesystem::create_directories(state_.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under run_with_display.sh";
    // The wrapper starts a compositing manager; wait until it has taken the screen.
    compositing_ = std::getenv("WENDREL_TEST_COMPOSITOR") != nullptr;
    if (compositing_) {
      ASSERT_TRUE(run_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); },
                            std::chrono::seconds(60)))
          << "the compositing manager did not start";
    }
    context_.state_dir = state_.path();
    context_.language = 0;
    // The window must be shown by the page's own report; the fallback stays out of the way.
    context_.paint_fallback = std::chrono::hours(1);
    context_.post_paint_fallback = [] {};
    context_.post_page_text = [this](SecretString text) {
      on_page_text(std::string(text.expose()));
    };
    context_.show_failure = [this](const std::string& text) { failures_.push_back(text); };
  }

  void on_page_text(std::string text) {
    auto message = page::decode_page_text(text);
    if (!message) {
      refused_.push_back(text);
      return;
    }
    const std::string tag(page::incoming_tag(message->index()));
    tags_.push_back(tag);
    if (!slot_) return;
    if (tag == "ready") {
      // Seen at "ready": the page has its first state, the window is not yet to be seen.
      mapped_at_ready_ = gtk_widget_get_mapped(slot_->native());
      opacity_at_ready_ = gtk_widget_get_opacity(slot_->native());
      // What the display shows where the invisible window is: without a compositing manager
      // the window's opacity has no effect on the screen.
      gint x = 0;
      gint y = 0;
      gtk_window_get_position(GTK_WINDOW(slot_->native()), &x, &y);
      pixel_at_ready_ = screen_pixel(x + 300, y + 490);
      ready_after_ = Clock::now() - opened_;
      page_ready(*slot_);
      push_view(slot_, state_.path(), context_.language);
    } else if (tag == "painted") {
      painted_after_ = Clock::now() - opened_;
      show_on_first_paint(*slot_, "the page painted its first state");
    }
  }

  bool seen(const std::string& tag) const {
    return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }

  wendrel::testing::TempDir home_;
  wendrel::testing::TempDir state_;
  WindowContext context_;
  WindowSlot slot_;
  std::vector<std::string> tags_;
  std::vector<std::string> refused_;
  std::vector<std::string> failures_;
  Clock::time_point opened_;
  bool compositing_ = false;
  bool mapped_at_ready_ = false;
  double opacity_at_ready_ = -1;
  unsigned pixel_at_ready_ = 0;
  Clock::duration ready_after_{};
  Clock::duration painted_after_{};
};

TEST_F(WindowTest, OpensHiddenPaintsThenShows) {
  opened_ = Clock::now();
  open_window(slot_, context_);
  ASSERT_TRUE(slot_) << (failures_.empty() ? "" : failures_.front());
  PageWindow* first = slot_.get();
  EXPECT_FALSE(slot_->shown);

  // A second open before the first paint builds nothing and shows nothing early.
  open_window(slot_, context_);
  EXPECT_EQ(slot_.get(), first);
  EXPECT_FALSE(slot_->shown);

  ASSERT_TRUE(run_until([&] { return seen("painted") && slot_->shown; }))
      << "page messages: " << ::testing::PrintToString(tags_);
  EXPECT_EQ(tags_.at(0), "ready");
  EXPECT_EQ(tags_.at(1), "painted");
  EXPECT_TRUE(refused_.empty());
  EXPECT_TRUE(mapped_at_ready_);
  EXPECT_EQ(opacity_at_ready_, 0.0);
  // On a composited screen the mapped window is not seen before it is shown: the screen there
  // does not wear the window's ground colour.
  if (compositing_) {
    EXPECT_NE(pixel_at_ready_, 0x0b1222u);
  }
  EXPECT_TRUE(gtk_widget_get_mapped(slot_->native()));
  EXPECT_EQ(gtk_widget_get_opacity(slot_->native()), 1.0);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(slot_->native())), "Wendrel");
  EXPECT_STREQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(slot_->web_view())), "wendrel://localhost/");
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(slot_->native()), &width, &height);
  std::cout << "window " << width << "x" << height << "; ready after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ready_after_).count()
            << " ms, painted after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(painted_after_).count()
            << " ms; screen under the invisible window at ready: #" << std::hex << std::setfill('0')
            << std::setw(6) << pixel_at_ready_ << std::dec << std::endl;

  // Let the shown window reach the screen, then keep its picture.
  expect_ground_on_screen(slot_->native(), 0x0b1222);
  save_window(slot_->native(), output_dir() / "window.png");
  EXPECT_TRUE(save_page(slot_->web_view(), output_dir() / "page.png"));

  // Shown once, a further open shows the same window again.
  slot_->hide();
  EXPECT_FALSE(gtk_widget_get_visible(slot_->native()));
  open_window(slot_, context_);
  EXPECT_EQ(slot_.get(), first);
  EXPECT_TRUE(gtk_widget_get_visible(slot_->native()));
}

// Forced light, the window wears the light ground from its first frame on.
TEST_F(WindowTest, LightThemeWearsTheLightGround) {
  ::setenv("WENDREL_THEME", "light", 1);
  open_window(slot_, context_);
  ASSERT_TRUE(slot_);
  ASSERT_TRUE(run_until([&] { return slot_->shown; }));
  if (compositing_) {
    EXPECT_NE(pixel_at_ready_, 0xf5f7fbu);
  }
  expect_ground_on_screen(slot_->native(), 0xf5f7fb);
  save_window(slot_->native(), output_dir() / "window-light.png");
}

// The page keeps its one channel and stays on its page.
TEST_F(WindowTest, PageCannotLeaveOrReplaceItsChannel) {
  open_window(slot_, context_);
  ASSERT_TRUE(slot_);
  ASSERT_TRUE(run_until([&] { return seen("painted"); }));
  const std::size_t seen_before = tags_.size();

  // `window.ipc` cannot be replaced or changed: the message still reaches the program.
  slot_->run_script(
      "try { window.ipc = null; } catch (e) {}"
      "try { window.ipc.postMessage = function () {}; } catch (e) {}"
      "try { Object.defineProperty(window, 'ipc', {value: {postMessage: function () {}}}); }"
      " catch (e) {}"
      "window.ipc.postMessage('{\"t\":\"openLogs\"}');");
  ASSERT_TRUE(run_until([&] { return tags_.size() > seen_before; }));
  EXPECT_EQ(tags_.back(), "openLogs");

  // Navigations elsewhere and new windows are refused.
  GList* before = gtk_window_list_toplevels();
  const guint toplevels = g_list_length(before);
  g_list_free(before);
  slot_->run_script(
      "window.open('wendrel://localhost/');"
      "location.href = 'about:blank';"
      "setTimeout(function () { location.href = 'https://example.com/'; }, 10);"
      "setTimeout(function () { window.ipc.postMessage('{\"t\":\"openPortal\"}'); }, 200);");
  ASSERT_TRUE(run_until([&] { return tags_.back() == "openPortal"; }));
  EXPECT_STREQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(slot_->web_view())), "wendrel://localhost/");
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_TRUE(refused_.empty());
}

// The page's headers reach the web view: an inline script is not run, while the page's own
// script (which reported "ready") was.
TEST_F(WindowTest, ContentSecurityPolicyBlocksInlineScript) {
  open_window(slot_, context_);
  ASSERT_TRUE(slot_);
  ASSERT_TRUE(run_until([&] { return seen("painted"); }));
  slot_->run_script(
      "var s = document.createElement('script');"
      "s.textContent = \"window.ipc.postMessage('{\\\"t\\\":\\\"openLogs\\\"}')\";"
      "document.body.appendChild(s);"
      "setTimeout(function () { window.ipc.postMessage('{\"t\":\"openPortal\"}'); }, 200);");
  ASSERT_TRUE(run_until([&] { return seen("openPortal"); }));
  EXPECT_FALSE(seen("openLogs"));
}

// The web view keeps its data in the user's folder, and the window log tells the window's
// story while the service's logging is on.
TEST_F(WindowTest, DataAndLogInTheUsersFolder) {
  wendrel::testing::write_text(state_ / "logging-on", "");
  open_window(slot_, context_);
  ASSERT_TRUE(slot_);
  ASSERT_TRUE(run_until([&] { return slot_->shown; }));
  const auto folder = home_ / "data" / "Wendrel";
  EXPECT_EQ(webview_data_dir(), folder / "WebView2");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "WebView2"));
  const std::string log = wendrel::testing::read_text(folder / "window.log");
  const std::string bytes = std::to_string(slot_->page->size());
  EXPECT_NE(log.find(" ms, first state inside the page (" + bytes + " bytes)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("window created hidden in "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms after it was created (the page painted its first state)\n"),
            std::string::npos)
      << log;
  slot_->hide();
  open_window(slot_, context_);
  EXPECT_NE(wendrel::testing::read_text(folder / "window.log")
                .find("window shown again (kept, not rebuilt)\n"),
            std::string::npos);
}

TEST_F(WindowTest, MissingWebViewIsReportedAndTriedAgain) {
  wendrel::testing::TempDir empty;
  context_.web_process_dir = empty.path();
  open_window(slot_, context_);
  EXPECT_FALSE(slot_);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("libwebkit2gtk-4.1-0"), std::string::npos) << failures_[0];
  EXPECT_NE(failures_[0].find("WebKitWebProcess"), std::string::npos) << failures_[0];
  open_window(slot_, context_);
  EXPECT_FALSE(slot_);
  EXPECT_EQ(failures_.size(), 2u);
  // With the programs in place the next attempt builds the window.
  context_.web_process_dir = default_web_process_dir();
  open_window(slot_, context_);
  EXPECT_TRUE(slot_);
}

// In each language every letter the window draws is in an installed font: no text shows as
// empty boxes (the style sheet's upper case of a script can reach letters the fonts lack).
class WindowLanguageTest : public WindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(WindowLanguageTest, EveryLetterHasAFont) {
  const int language = GetParam();
  context_.language = language;
  open_window(slot_, context_);
  ASSERT_TRUE(slot_);
  ASSERT_TRUE(run_until([&] { return seen("painted"); }));
  const auto texts = page_string(slot_->web_view(), kEveryDrawnText);
  ASSERT_TRUE(texts);
  const std::string code(page::language_code(language));
  ASSERT_TRUE(texts->starts_with(code + "\n")) << texts->substr(0, 80);
  EXPECT_GT(texts->size(), 2000u) << "the page's texts were not all read:\n" << *texts;
  const InstalledFonts fonts;
  EXPECT_EQ(fonts.missing(*texts), "") << "characters no installed font has, in " << code;
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, WindowLanguageTest, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           std::string name(page::language_code(tested.param));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace wendrel::tray
