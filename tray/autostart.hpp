// Stand-in until autostart lands: the state of the three autostart entries.
#pragma once

namespace wendrel::tray {

struct AutostartState {
  bool machine = false;
  bool user = false;
  bool disabled = false;
  friend bool operator==(const AutostartState&, const AutostartState&) = default;
};

inline AutostartState autostart_state() {
  return {};
}

}  // namespace wendrel::tray
