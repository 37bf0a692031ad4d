// Messages from the program to the page.
//
// A page message is one JSON object whose member "type" names its kind ("view", "modal",
// "enrol", "fix"). The program hands it to the page by running one line of script in the web
// view, `window.Zelm&&window.Zelm.receive(<message>);`, and holds messages back until the page
// has said "ready".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace wendrel::page {

// The script that delivers `message`: the value written compactly with its members in key
// order, U+2028 and U+2029 escaped (legal in JSON strings, line ends in script), inside
// "window.Zelm&&window.Zelm.receive(" and ");". Text that is not UTF-8 is written with U+FFFD
// in place of the bad bytes, so building the script cannot fail.
std::string page_script(const Json& message);

// The delivery of messages to one page: held in order until the page is ready, then each run
// as script at once.
class PageChannel {
 public:
  // Runs one script in the web view; false when the run could not be started (the message is
  // then dropped).
  using RunScript = std::function<bool(const std::string& script)>;

  explicit PageChannel(RunScript run);

  // Delivers `message` now when the page is ready, else queues a copy.
  void send(const Json& message);
  // The page said "ready": from now on messages go out at once, and the queued ones go out
  // now in the order they were sent. Later calls change nothing.
  void mark_ready();

  bool ready() const { return ready_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  RunScript run_;
  bool ready_ = false;
  std::vector<Json> pending_;
};

// {"type":"view","view":...}
Json view_message(Json view);

// Sends `view` to a ready page as a "view" message unless it equals `last_view` (deep JSON
// equality), and keeps it as the last view. Before the page is ready nothing is sent or kept:
// the boot data holds the view of that moment. True when a message went out.
bool push_view_if_changed(PageChannel& channel, std::optional<Json>& last_view, Json view);

// A question to the person in the page's modal: `id` "stop" or "quit", answered by the page
// with "modalAnswer".
Json question_modal(std::string_view id, std::string_view title, std::string_view text,
                    std::string_view ok, std::string_view cancel, bool danger);
// The question before "Stop service and quit" (`stop`) or "Quit tray": `page_text` looks a page
// text up by key in the window's language, `quit_tray` is the tray menu's own "Quit tray" text
// in that language. Only the stop question is dangerous.
using PageTextLookup = std::function<std::string(std::string_view key)>;
Json confirm_modal(const PageTextLookup& page_text, std::string_view quit_tray, bool stop);

// A notice: the modal with the id "notice", one button and no answer.
Json notice_modal(std::string_view title, std::string_view text, std::string_view ok);

// "enrol" with phase "busy": a conversation runs; `cancellable` while it waits for the browser.
Json enrol_busy(std::string_view message, bool cancellable = false);
// "enrol" with phase "ask2fa": empty `message` on the first question, the reason after a
// refused code.
Json enrol_ask_second_factor(std::string_view message);

struct DatabaseOffer {
  std::uint64_t id = 0;
  std::string label;
  std::optional<std::string> owner;
};
// "enrol" with phase "askDb": the databases the account may link to, each id as a text of
// decimal digits (the page's numbers hold integers exactly only up to 2^53).
Json enrol_ask_database(const std::vector<DatabaseOffer>& databases);

struct EnrolOutcome {
  bool ok = false;
  std::string message;
  std::optional<std::string> detail;
  bool removed = false;  // written as "removed": true, and only then
};
// "enrol" with phase "done".
Json enrol_done(const EnrolOutcome& outcome);

enum class FixPhase { Busy, Done };
// "fix": the outcome of a repair, start or stop of the service.
Json fix_message(FixPhase phase, bool ok, std::string_view message);

}  // namespace wendrel::page
