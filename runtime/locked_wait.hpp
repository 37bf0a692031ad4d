// A timer wait whose start is made under a mutex.
//
// On a multi-threaded runtime another thread may cut such a wait short by cancelling the timer
// while it holds the same mutex: the start and every cancel are then never concurrent, and a
// cancel cannot slip in between the check for the event and the start of the wait.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

namespace wendrel {

// Waits on `timer`. `arm` runs under `mutex` right after the wait has started; it records the
// timer where the cancelling side finds it, or cancels it at once when the event came already.
template <typename Arm>
asio::awaitable<void> wait_armed(std::mutex& mutex, asio::steady_timer& timer, Arm arm) {
  asio::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  auto waiting = asio::async_initiate<decltype(token), void(asio::error_code)>(
      [&mutex, &timer, arm = std::move(arm)](auto handler) mutable {
        // The wait may complete on another thread as soon as it has started, and that ends the
        // frame holding this function object: use only what is on this stack from here on.
        std::mutex& lock = mutex;
        asio::steady_timer& waiting_timer = timer;
        Arm armed = std::move(arm);
        const std::lock_guard<std::mutex> hold(lock);
        waiting_timer.async_wait(std::move(handler));
        armed();
      },
      token);
  co_await std::move(waiting);
}

}  // namespace wendrel
