/*
 * Builds a GTK window around a WebKit view whose page comes from a private scheme served by a
 * PageResponder, with an injected script that gives the page a one-way text channel to the
 * program. Page text and the close button reach the caller through the PageWindowHandlers in
 * Callbacks, whose address is the signal data, and the destructor disconnects them before the
 * widgets go. Scripts reach the page through run_script, which the channel calls. Navigation
 * passes only where allow_navigation allows it, and new windows are refused. A process-wide watch,
 * when set, hears of each window's creation and destruction.
 */
#include "tray/gtk/page_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/path_text.hpp"
#include "tray/page/responder.hpp"

namespace wendrel::tray {
namespace {

// Registered as secure and served by serve; kStartUrl loads under it.
constexpr char kScheme[] = "wendrel";
constexpr char kStartUrl[] = "wendrel://localhost/";
// Has to match the name in kIpcScript and the detail of the script-message-received signal
// connected in create.
constexpr char kMessageHandler[] = "wendrel";

// Defined before any script of the page runs: `window.ipc.postMessage(text)` hands the text to
// the program. The object is frozen and the property can neither be written nor redefined, so
// the page cannot swap the channel; the handler is taken now, before the page could change it.
constexpr char kIpcScript[] =
    "(function () {\n"
    "  var handler = window.webkit.messageHandlers.wendrel;\n"
    "  var post = function (text) { handler.postMessage(String(text)); };\n"
    "  Object.defineProperty(window, 'ipc', {\n"
    "    value: Object.freeze({ postMessage: post }),\n"
    "    writable: false, configurable: false, enumerable: false\n"
    "  });\n"
    "})();\n";

// The page's ground colours, shown before it paints.
constexpr GdkRGBA kDarkGround{11 / 255.0, 18 / 255.0, 34 / 255.0, 1.0};
// The same colours as the CSS ground that create puts on the native window.
constexpr GdkRGBA kLightGround{245 / 255.0, 247 / 255.0, 251 / 255.0, 1.0};

// Dark when GTK prefers a dark theme or the theme name ends in a dark suffix, such as a theme
// called "Slate-Dark"; false without GTK settings.
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  bool dark = prefer_dark != FALSE;
  if (theme_name != nullptr) {
    const std::string_view name(theme_name);
    dark = dark || name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
    g_free(theme_name);
  }
  return dark;
}

// The theme goes to GTK's dark-theme setting, which the web view's colour scheme follows too.
void apply_theme(page::Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  // System leaves GTK's setting as the desktop made it.
  if (settings == nullptr || theme == page::Theme::System) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme",
               theme == page::Theme::Dark ? TRUE : FALSE, nullptr);
}

// Runs for each request on the wendrel scheme: the responder's answer becomes a response with its
// body, status, reason and headers, and a Content-Type header also sets the content type.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* responder = static_cast<const page::PageResponder*>(data);
  page::PageResponse answer = responder->respond(webkit_uri_scheme_request_get_uri(request));
  // g_bytes_new copies the body, so answer may go when this returns.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  const std::string reason(answer.reason);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : answer.headers) {
    const std::string name(header.name);
    const std::string value(header.value);
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (header.name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's references once the response has been handed over.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The destroy notify registered with the scheme, which deletes the responder.
void destroy_responder(gpointer data) {
  delete static_cast<page::PageResponder*>(data);
}

// A navigation passes only when allow_navigation accepts its URI, and one without a URI is
// refused. New-window requests are ignored, and other decisions get WebKit's default through
// FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !page::allow_navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A request for a new window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The function-local static exists before the first window whatever the order of initialization.
PageWindowWatch& window_watch() {
  static PageWindowWatch watch;
  return watch;
}

}  // namespace

// Replaces the watch; it is called with true at the end of each create and with false first thing
// in each destructor.
void watch_page_windows(PageWindowWatch watch) {
  window_watch() = std::move(watch);
}

// Its address is the data of the script-message and delete-event handlers, and the destructor
// disconnects by that address.
struct PageWindow::Callbacks {
  PageWindowHandlers handlers;

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* self = static_cast<Callbacks*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages pass; kIpcScript converts with String(), so posts through window.ipc
    // arrive as strings.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    // The text may carry a password: the copy GLib made is wiped before it is freed.
    SecretString message{std::string(text)};
    wipe_memory(text, std::strlen(text));
    g_free(text);
    if (self->handlers.page_text) self->handlers.page_text(std::move(message));
  }

  // TRUE stops GTK from destroying the window; without a handler it is only hidden.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Callbacks*>(data);
    if (self->handlers.close_requested) {
      self->handlers.close_requested();
    } else {
      gtk_widget_hide(widget);
    }
    return TRUE;  // kept, never destroyed by closing
  }
};

// The folder is fixed when the program is built, from WENDREL_WEBKIT_PROCESS_DIR.
std::filesystem::path default_web_process_dir() {
  return WENDREL_WEBKIT_PROCESS_DIR;
}

// The channel runs its scripts through this window's run_script.
PageWindow::PageWindow()
    : channel([this](const std::string& script) { return run_script(script); }) {}

Result<std::unique_ptr<PageWindow>> PageWindow::create(const PageWindowSettings& settings,
                                                       PageWindowHandlers handlers) {
  // Without its helper programs the web view would come up empty and stay so; say it now.
  std::error_code error;
  // Both helpers have to be regular files; an error while checking counts as missing.
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    if (!std::filesystem::is_regular_file(settings.web_process_dir / helper, error)) {
      return fail(Error("the web view's program " +
                        platform::path_text(settings.web_process_dir / helper) + " is missing"));
    }
  }
  // No default GTK settings means there is no display.
  if (gtk_settings_get_default() == nullptr) {
    return fail(Error("no display to show the window on"));
  }

  auto window = std::unique_ptr<PageWindow>(new PageWindow());
  window->page = settings.page;
  // open_window later overwrites created with the time it started.
  window->created = std::chrono::steady_clock::now();
  window->callbacks_ = std::make_unique<Callbacks>();
  window->callbacks_->handlers = std::move(handlers);

  apply_theme(settings.theme);
  // Dark for an explicit Dark theme, or for System when system_prefers_dark finds a dark theme.
  const bool dark = settings.theme == page::Theme::Dark ||
                    (settings.theme == page::Theme::System && system_prefers_dark());

  // The native window: hidden, decorated, resizable, sized from the primary monitor.
  GtkWidget* native = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window_ = native;
  gtk_window_set_title(GTK_WINDOW(native), "Wendrel");
  if (settings.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(native), settings.icon);
  // Used when no monitor is found at the origin.
  page::WindowSize size{600, 500, 480, 420};
  GdkDisplay* display = gdk_display_get_default();
  // The monitor at point 0,0 is used, and its geometry times the scale goes to window_size: 1920
  // by 1080 at scale 2 passes 3840, 2160 and 2.
  if (GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    size = page::window_size(area.width * scale, area.height * scale, scale);
  }
  gtk_window_set_default_size(GTK_WINDOW(native), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = size.min_width;
  hints.min_height = size.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(native), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(native, "delete-event", G_CALLBACK(&Callbacks::on_delete),
                   window->callbacks_.get());
  // The window itself wears the page's ground too, so nothing of another colour shows before
  // the web view has drawn.
  GtkCssProvider* ground = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      ground,
      dark ? "window { background-color: #0b1222; }" : "window { background-color: #f5f7fb; }", -1,
      nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(native), GTK_STYLE_PROVIDER(ground),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(ground);

  // The web view: its own data folder, the page's scheme, the channel and the navigation rule.
  // Without a folder it keeps nothing.
  std::filesystem::create_directories(settings.data_dir, error);
  // A failure to create the folder is ignored; an empty path gives an ephemeral data manager
  // below.
  const std::string data_dir = settings.data_dir.string();
  const std::string cache_dir = (settings.data_dir / "cache").string();
  WebKitWebsiteDataManager* data =
      settings.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds the manager now, so this reference can go.
  g_object_unref(data);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  // The responder belongs to the scheme registration, which deletes it through destroy_responder;
  // serve gets it as data.
  webkit_web_context_register_uri_scheme(context, kScheme, serve,
                                         new page::PageResponder(settings.page), destroy_responder);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::wendrel",
                   G_CALLBACK(&Callbacks::on_script_message), window->callbacks_.get());
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  // The script goes into the top frame only, at document start, so window.ipc exists before any
  // page script runs.
  WebKitUserScript* script =
      webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view holds context and content now.
  g_object_unref(context);
  g_object_unref(content);
  window->web_view_ = view;
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(web_settings, settings.developer_tools);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), dark ? &kDarkGround : &kLightGround);
  // Neither handler takes data, so neither depends on this object's lifetime.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk_container_add(GTK_CONTAINER(native), view);
  gtk_widget_show(view);
  // Loading starts here, while the window is still unmapped; open_window maps it invisibly.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartUrl);
  if (window_watch()) window_watch()(*window, true);
  return window;
}

PageWindow::~PageWindow() {
  // The watch hears of the window before anything is torn down.
  if (window_watch()) window_watch()(*this, false);
  // No late message of the page may reach the handlers, which go with this object.
  if (web_view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(web_view_)), callbacks_.get());
  }
  // Destroying the top-level widget takes the web view with it.
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

bool PageWindow::run_script(const std::string& script) {
  // False only without a web view; the script's result is not awaited.
  if (web_view_ == nullptr) return false;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view_), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

void PageWindow::map_invisibly() {
  // The opacity reaches the display only for a window that exists there already.
  gtk_widget_realize(window_);
  gtk_widget_set_opacity(window_, 0.0);
  gtk_widget_show(window_);
}

void PageWindow::show() {
  gtk_widget_set_opacity(window_, 1.0);
  gtk_widget_show(window_);
  // Only an inactive window is presented, so a window that already has focus is not raised again.
  if (!gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_present(GTK_WINDOW(window_));
}

void PageWindow::show_again() {
  // Also undoes minimizing, and the zero opacity of a window whose first showing was skipped.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_set_opacity(window_, 1.0);
  gtk_window_present(GTK_WINDOW(window_));
}

void PageWindow::hide() {
  gtk_widget_hide(window_);
}

void PageWindow::set_icon(GdkPixbuf* icon) {
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
}

void show_missing_runtime_dialog(const std::string& text) {
  // The text goes through "%s", so percent signs in it are not read as formats.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Wendrel");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Runs its own modal loop and returns only after the person dismisses the dialog.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace wendrel::tray
