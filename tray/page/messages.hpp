// Stand-in until the program-to-page messages land: the script form and the queue until the
// page is ready.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace wendrel::page {

std::string page_script(const Json& message);

class PageChannel {
 public:
  using RunScript = std::function<bool(const std::string& script)>;

  explicit PageChannel(RunScript run);
  void send(const Json& message);
  void mark_ready();
  bool ready() const { return ready_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  RunScript run_;
  bool ready_ = false;
  std::vector<Json> pending_;
};

Json view_message(Json view);

bool push_view_if_changed(PageChannel& channel, std::optional<Json>& last_view, Json view);

using PageTextLookup = std::function<std::string(std::string_view key)>;
Json confirm_modal(const PageTextLookup& page_text, std::string_view quit_tray, bool stop);
Json notice_modal(std::string_view title, std::string_view text, std::string_view ok);

struct EnrolOutcome {
  bool ok = false;
  std::string message;
  std::optional<std::string> detail;
  bool removed = false;
};
Json enrol_done(const EnrolOutcome& outcome);

enum class FixPhase { Busy, Done };
Json fix_message(FixPhase phase, bool ok, std::string_view message);

}  // namespace wendrel::page
