// Sleeps of the window program's threads that end early when the program stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wendrel::tray {

class StopWatch {
 public:
  void sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    (void)changed_.wait_for(lock, duration, [&] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace wendrel::tray
