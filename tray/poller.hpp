// The poller thread: every half second it looks for the open marker of a second instance, every
// two seconds it reads the status files, tells the event loop and raises a toast for each tunnel
// that opened or closed since the reading before.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/events.hpp"
#include "tray/status_model.hpp"
#include "tray/stop_watch.hpp"

namespace wendrel::tray {

struct TunnelChange {
  std::string user;
  std::string target;
  enum class Kind { Connected, Disconnected } kind = Kind::Connected;
  friend bool operator==(const TunnelChange&, const TunnelChange&) = default;
};

// The tunnels of `next` not in `previous` (connected, in `next`'s order), then those of
// `previous` not in `next` (disconnected, in `previous`'s order).
std::vector<TunnelChange> tunnel_changes(const StatusModel& previous, const StatusModel& next);

// The body of a toast for the change, in the language.
std::string change_text(const TunnelChange& change, int language);

// Shows desktop notifications; false when one could not be shown.
class Toaster {
 public:
  virtual ~Toaster() = default;
  virtual bool show(const std::string& title, const std::string& body) = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct PollerSettings {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> open_marker;  // none without a runtime folder
  bool toasts = true;
  int language = 0;
};

// Runs until a post fails (the event loop has ended).
void poll_worker(EventProxy proxy, PollerSettings settings, Toaster& toaster, Sleeper sleep);

// Starts `poll_worker` on a thread of its own, its sleeps cut short by `stop`.
std::thread start_poller(EventProxy proxy, PollerSettings settings, Toaster& toaster,
                         StopWatch& stop);

// Waits 1.5 s, then posts the first-paint fallback.
void paint_fallback(EventProxy proxy, Sleeper sleep);

// The toast switch: off only when WENDREL_NOTIFY is exactly "0".
bool toasts_enabled(const char* notify_variable);

}  // namespace wendrel::tray
