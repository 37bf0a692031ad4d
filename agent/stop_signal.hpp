// A one-shot stop signal: the runner fires it once to end a binding's supervisor.
//
// Copies share one signal. `fire` may be called from any thread and any number of times; the
// waiters wake on their own executors.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace wendrel {

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<State>()) {}

  // Fires the signal; later calls do nothing.
  void fire() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    // Posted under the lock: a waiter still listed is suspended on its executor, which therefore
    // still runs. The timer is touched only there, and only while its waiter holds it.
    for (auto& waiter : state_->waiters) {
      asio::post(waiter.executor, [timer = waiter.timer] {
        if (auto held = timer.lock()) held->cancel();
      });
    }
    state_->waiters.clear();
  }

  bool fired() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->fired;
  }

  // Waits until the signal fires or `deadline` (steady clock) passes; true when it fired.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      if (state_->fired) co_return true;
      state_->waiters.push_back(Waiter{executor, timer, timer.get()});
    }
    const Unlist unlist{state_, timer.get()};
    asio::error_code ec;
    auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
  struct Waiter {
    asio::any_io_executor executor;
    std::weak_ptr<asio::steady_timer> timer;
    const asio::steady_timer* id;
  };
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::vector<Waiter> waiters;
  };
  // Takes a finished (or abandoned) wait off the list.
  struct Unlist {
    std::shared_ptr<State> state;
    const asio::steady_timer* timer;
    ~Unlist() {
      std::lock_guard<std::mutex> hold(state->mutex);
      std::erase_if(state->waiters,
                    [this](const Waiter& w) { return w.id == timer || w.timer.expired(); });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace wendrel
