/*
 * Turns the status files into event-loop messages and tunnel toasts: `poll_worker` ticks every 500
 * ms, and `start_poller` runs it on its own thread with its sleeps routed through a StopWatch.
 */
#include "tray/poller.hpp"

#include <algorithm>
#include <cstring>

#include "tray/single_instance.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {

std::vector<TunnelChange> tunnel_changes(const StatusModel& previous, const StatusModel& next) {
  std::vector<TunnelChange> changes;
  // Membership is decided by Tunnel equality, so a tunnel listed twice in `next` and once in
  // `previous` counts as no change.
  auto contains = [](const std::vector<Tunnel>& list, const Tunnel& tunnel) {
    return std::find(list.begin(), list.end(), tunnel) != list.end();
  };
  for (const Tunnel& tunnel : next.active_tunnels) {
    if (!contains(previous.active_tunnels, tunnel)) {
      changes.push_back({tunnel.user, tunnel.target, TunnelChange::Kind::Connected});
    }
  }
  for (const Tunnel& tunnel : previous.active_tunnels) {
    if (!contains(next.active_tunnels, tunnel)) {
      changes.push_back({tunnel.user, tunnel.target, TunnelChange::Kind::Disconnected});
    }
  }
  return changes;
}

std::string change_text(const TunnelChange& change, int language) {
  const int index = change.kind == TunnelChange::Kind::Connected ? kTunnelOpened : kTunnelClosed;
  return fill_args(tray_text(language, index), change.user, change.target);
}

void poll_worker(EventProxy proxy, PollerSettings settings, Toaster& toaster, Sleeper sleep) {
  std::optional<StatusModel> previous;
  // A tick is one 500 ms sleep. The status files are read on ticks 0, 4, 8 and so on, which is
  // every 2 s, while the open marker is checked on every tick.
  for (std::uint64_t tick = 0;; ++tick) {
    if (settings.open_marker && consume_open_marker(*settings.open_marker)) {
      if (!proxy.post(ShowWindowEvent{})) return;
    }
    if (tick % 4 == 0) {
      StatusModel model = load_model(settings.state_dir);
      // The first reading is always posted, but it raises no toasts because there is no earlier
      // reading to compare it with.
      if (!previous || !(*previous == model)) {
        if (previous && settings.toasts) {
          for (const TunnelChange& change : tunnel_changes(*previous, model)) {
            (void)toaster.show("Wendrel", change_text(change, settings.language));
          }
        }
        previous = model;
        if (!proxy.post(ModelEvent{std::move(model)})) return;
      }
      // The refresh goes out with every reading, whether it changed or not.
      if (!proxy.post(RefreshEvent{})) return;
    }
    sleep(std::chrono::milliseconds(500));
  }
}

std::thread start_poller(EventProxy proxy, PollerSettings settings, Toaster& toaster,
                         StopWatch& stop) {
  // `toaster` and `stop` are captured by reference, so both must outlive the thread.
  return std::thread([proxy = std::move(proxy), settings = std::move(settings), &toaster, &stop] {
    poll_worker(proxy, settings, toaster, [&stop](std::chrono::milliseconds d) { stop.sleep(d); });
  });
}

void paint_fallback(EventProxy proxy, Sleeper sleep) {
  sleep(std::chrono::milliseconds(1500));
  (void)proxy.post(PaintFallbackEvent{});
}

bool toasts_enabled(const char* notify_variable) {
  // An unset variable leaves toasts on, and so does "00" or an empty value.
  return notify_variable == nullptr || std::strcmp(notify_variable, "0") != 0;
}

}  // namespace wendrel::tray
