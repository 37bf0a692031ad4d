// A one-shot stop signal: the runner fires it once to end a binding's supervisor.
//
// Copies share one signal. `fire` may be called from any thread and any number of times; the
// waiters wake on their own executors. Waits on any runtime, also a multi-threaded one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/locked_wait.hpp"

namespace wendrel {

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<State>()) {}

  // Fires the signal; later calls do nothing.
  void fire() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    // A listed timer has its wait started (under this lock) and is unlisted before it goes.
    for (asio::steady_timer* timer : state_->waiters)
      timer->cancel();
    state_->waiters.clear();
  }

  bool fired() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->fired;
  }

  // Waits until the signal fires or `deadline` (steady clock) passes; true when it fired.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    const Unlist unlist{state_.get(), &timer};
    auto waiting = wait_armed(state_->mutex, timer, [this, &timer] {
      if (state_->fired) {
        timer.cancel();
      } else {
        state_->waiters.push_back(&timer);
      }
    });
    co_await std::move(waiting);
    const bool was_fired = fired();
    co_return was_fired;
  }

  // Waits at most `period`; true when the signal fired.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration period) const {
    auto waiting = wait_until(std::chrono::steady_clock::now() + period);
    const bool was_fired = co_await std::move(waiting);
    co_return was_fired;
  }

  // Waits until the signal fires.
  asio::awaitable<void> wait() const {
    while (true) {
      auto waiting = wait_until(std::chrono::steady_clock::time_point::max());
      const bool was_fired = co_await std::move(waiting);
      if (was_fired) co_return;
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::vector<asio::steady_timer*> waiters;
  };
  // Takes a finished (or abandoned) wait off the list before its timer goes.
  struct Unlist {
    State* state;
    asio::steady_timer* timer;
    ~Unlist() {
      std::lock_guard<std::mutex> hold(state->mutex);
      std::erase(state->waiters, timer);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace wendrel
