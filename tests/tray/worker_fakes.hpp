// Fakes for the window program's workers: an event loop that records what the workers post, a
// scripted service manager and a clock whose sleeps only move its hands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tray/service_manager_api.hpp"
#include "tray/worker_events.hpp"

namespace wendrel::tray::testing {

// One posted event: its kind ("page", "refresh", "ended", "quit", "modal") and its value.
struct Posted {
  std::string kind;
  Json value;
};

class RecordingEvents final : public WorkerEvents {
 public:
  bool page_message(Json message) override { return record("page", std::move(message)); }
  bool refresh() override { return record("refresh", {}); }
  bool conversation_ended() override { return record("ended", {}); }
  bool quit_now() override { return record("quit", {}); }
  bool show_modal(Json modal) override { return record("modal", std::move(modal)); }

  std::vector<Posted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& event : events())
      out.push_back(event.kind);
    return out;
  }
  std::vector<Json> pages() const {
    std::vector<Json> out;
    for (const auto& event : events()) {
      if (event.kind == "page") out.push_back(event.value);
    }
    return out;
  }
  // Waits (bounded generously) until `count` events have been posted.
  bool wait_for(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }
  // From now on every post fails, as after the event loop ended.
  void end_loop() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

 private:
  bool record(std::string kind, Json value) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      events_.push_back({std::move(kind), std::move(value)});
    }
    changed_.notify_all();
    return true;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Posted> events_;
  bool ended_ = false;
};

// A clock that starts at an arbitrary point and moves only when slept on; `on_sleep` sees every
// sleep.
class FakeClock final : public WaitClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(std::chrono::milliseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      slept_ += duration;
      hook = on_sleep;
    }
    if (hook) hook();
  }
  std::chrono::milliseconds slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  std::function<void()> on_sleep;

 private:
  std::mutex mutex_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  std::chrono::milliseconds slept_{0};
};

// The service manager's side of the service, scripted: whether the manager and the service can be
// opened, the state, the process id, and what start and stop do.
struct ScriptedService {
  bool manager_opens = true;
  std::optional<std::uint32_t> open_error;  // e.g. 1060 (not installed) or 5
  std::uint32_t state = platform::kServiceStopped;
  std::uint32_t process_id = 0;
  // start: an error number, else the state (and process id) it leads to.
  std::optional<std::uint32_t> start_error;
  std::uint32_t state_after_start = platform::kServiceRunning;
  std::uint32_t pid_after_start = 4321;
  std::optional<std::uint32_t> stop_error;
  std::uint32_t state_after_stop = platform::kServiceStopped;
  std::optional<std::uint32_t> query_error;
};

class FakeServiceManager final : public ServiceManagerApi {
 public:
  explicit FakeServiceManager(ScriptedService script = {}) : script_(std::move(script)) {}

  Result<std::unique_ptr<OpenService>, ServiceOpenError> open_service(
      std::uint32_t access) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("open " + std::to_string(access));
    if (!script_.manager_opens) {
      return fail(ServiceOpenError{true, platform::SystemError{platform::kErrorAccessDenied}});
    }
    if (script_.open_error) {
      return fail(ServiceOpenError{false, platform::SystemError{*script_.open_error}});
    }
    return std::unique_ptr<OpenService>(std::make_unique<Handle>(*this));
  }

  ScriptedService script() {
    std::lock_guard lock(mutex_);
    return script_;
  }
  void set_script(ScriptedService script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  class Handle final : public OpenService {
   public:
    explicit Handle(FakeServiceManager& manager) : manager_(manager) {}
    platform::ScResult<void> start() override {
      std::lock_guard lock(manager_.mutex_);
      manager_.calls_.push_back("start");
      auto& s = manager_.script_;
      if (s.start_error) return fail(platform::SystemError{*s.start_error});
      if (s.state != platform::kServiceStopped) {
        return fail(platform::SystemError{platform::kErrorServiceAlreadyRunning});
      }
      s.state = s.state_after_start;
      s.process_id = s.pid_after_start;
      return {};
    }
    platform::ScResult<void> stop() override {
      std::lock_guard lock(manager_.mutex_);
      manager_.calls_.push_back("stop");
      auto& s = manager_.script_;
      if (s.stop_error) return fail(platform::SystemError{*s.stop_error});
      if (s.state == platform::kServiceStopped) {
        return fail(platform::SystemError{platform::kErrorServiceNotActive});
      }
      s.state = s.state_after_stop;
      if (s.state == platform::kServiceStopped) s.process_id = 0;
      return {};
    }
    platform::ScResult<platform::ServiceStatusProcess> query() override {
      std::lock_guard lock(manager_.mutex_);
      manager_.calls_.push_back("query");
      auto& s = manager_.script_;
      if (s.query_error) return fail(platform::SystemError{*s.query_error});
      platform::ServiceStatusProcess status;
      status.status.current_state = s.state;
      status.process_id = s.process_id;
      return status;
    }

   private:
    FakeServiceManager& manager_;
  };

  std::mutex mutex_;
  ScriptedService script_;
  std::vector<std::string> calls_;
};

}  // namespace wendrel::tray::testing
