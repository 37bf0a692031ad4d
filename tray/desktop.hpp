// What the event loop needs of the desktop and of the window; the real ones talk to the panel,
// the service manager and the web view, the tests record the calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/secret.hpp"
#include "tray/answer_channel.hpp"
#include "tray/page/decoder.hpp"
#include "tray/page/requests.hpp"
#include "tray/status_model.hpp"
#include "tray/tray_labels.hpp"

namespace wendrel::tray {

// The ids of the five menu items that act; unique within the process.
struct TrayMenuIds {
  std::string open_id;
  std::string portal_id;
  std::string logs_id;
  std::string quit_id;
  std::string stop_id;
};

// The service as the stop item sees it.
enum class ServiceRun {
  Missing,  // not installed
  Stopped,
  Active,   // running, pending or paused
  Unknown,  // the query failed
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Creates the tray icon with its image, tooltip and menu (shown on a right click); none when
  // the panel cannot take an icon.
  virtual std::optional<TrayMenuIds> create_tray_icon(TrayState state, const std::string& tooltip,
                                                      const std::vector<MenuEntry>& menu) = 0;
  // Replaces the icon's menu; the ids of the new one.
  virtual TrayMenuIds set_tray_menu(const std::vector<MenuEntry>& menu) = 0;
  virtual void set_tray_image(TrayState state) = 0;
  virtual void set_tray_tooltip(const std::string& tooltip) = 0;
  // Takes the icon off the panel.
  virtual void release_tray_icon() = 0;
  // Opens a URL or a folder with the system's handler; failures are ignored.
  virtual void open_uri(const std::string& uri) = 0;
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  virtual ServiceRun query_service() = 0;
  // Ends the event loop after the current event; the process exits with `code`.
  virtual void end_loop(int code) = 0;
};

// The one window with its page.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Shows the window, creating it the first time.
  virtual void open(TrayState state) = 0;
  // Whether the window exists.
  virtual bool present() const = 0;
  // Builds the view and sends it to the page.
  virtual void push_view() = 0;
  virtual void send_to_page(const Json& message) = 0;
  virtual void bring_to_front() = 0;
  virtual void show_on_first_paint(std::string_view reason) = 0;
  // The window's small icon; none when the image cannot be made.
  virtual void set_state_icon(TrayState state) = 0;
  // The page said "ready": the messages held for it go out in order, later ones at once.
  virtual void page_ready() = 0;
  // Hides the window; the window, its web view and page stay for the next opening.
  virtual void hide() = 0;
  // The page's modal that asks before quitting (stop false) or stopping the service and
  // quitting (stop true).
  virtual Json confirm_modal(bool stop) = 0;
  // Releases the window, its web view and page.
  virtual void release() = 0;
};

// The work that needs the service. Each runs on a worker of its own, which reports back only by
// posting to the event loop: page messages, `Refresh`, `ShowModal`, `QuitNow`, and
// `ConversationEnded` as the last act of a conversation, a sign-in or an elevated removal.
class ServiceWork {
 public:
  virtual ~ServiceWork() = default;
  // A conversation over the link pipe (linking, removal) that writes the request line `request`
  // and takes the page's answers from `answers`; ends with `ConversationEnded`.
  virtual void start_conversation(SecretString request, AnswerReceiver answers) = 0;
  // A browser sign-in with `provider` on the portal `portal`, then the conversation of the
  // request `make_request` builds from its code; ends with `ConversationEnded`.
  virtual void start_sign_in(std::string provider, std::string portal,
                             page::SignInRequestBuilder make_request, AnswerReceiver answers) = 0;
  // One of the Service tab's repairs: "fix" messages, then `Refresh`.
  virtual void start_fix(page::FixAction action) = 0;
  virtual void start_set_logging(bool on) = 0;
  // "Stop service and quit" after the person agreed: `QuitNow`, or `ShowModal` with a notice.
  virtual void start_stop_service() = 0;
  // Removes a live link with administrator rights; ends with `ConversationEnded`.
  virtual void start_remove_admin(const std::string& agent_id) = 0;
};

}  // namespace wendrel::tray
