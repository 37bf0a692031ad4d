// Stand-in until the program-to-page messages land: the script form and the queue until the
// page is ready.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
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

}  // namespace wendrel::page
