// What the transport's and the tunnel core's tests share: a runtime of a few threads with bounded
// waits, polling for a condition, patterned bytes and reading a stream to its end.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "p2p/stream.hpp"
#include "support/result.hpp"

namespace wendrel::testkit {

// One io_context run by three threads. Every wait of a test is bounded; at the end the runtime
// must run dry by itself (no task or timer left behind) within `dry_bound`.
class ThreadedRuntime : public ::testing::Test {
 protected:
  explicit ThreadedRuntime(std::chrono::seconds dry_bound) : dry_bound_(dry_bound) {}

  void SetUp() override {
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard<std::mutex> hold(lock_);
        ++finished_;
        done_.notify_all();
      });
    }
  }

  void TearDown() override {
    work_.reset();
    bool dry;
    {
      std::unique_lock<std::mutex> hold(lock_);
      dry = done_.wait_for(hold, dry_bound_, [this] { return finished_ == 3; });
    }
    if (!dry) {
      ADD_FAILURE() << "tasks or timers were left running after the test";
      io_.stop();
    }
    for (auto& thread : threads_)
      thread.join();
  }

 public:
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine `f()` on the runtime; its result comes through the future.
  template <class F>
  auto spawn(F f) {
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(io_, std::move(f), asio::use_future);
    } else {
      // co_spawn wants a default-constructible result, which a Result is not.
      auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> {
        std::optional<T> out;
        auto op = f();
        out.emplace(co_await std::move(op));
        co_return out;
      };
      return asio::co_spawn(io_, std::move(wrapped), asio::use_future);
    }
  }

  // Runs the coroutine `f()` on the runtime and waits for it, at most `bound`.
  template <class F>
  auto run(F f, std::chrono::seconds bound = std::chrono::seconds(20)) {
    return take(spawn(std::move(f)), bound);
  }

  // The result behind a future from spawn(), waited for at most `bound`.
  template <class T>
  static auto take(std::future<T> future, std::chrono::seconds bound = std::chrono::seconds(20)) {
    if (future.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("the operation did not finish within its bound");
    }
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return std::move(*future.get());
    }
  }

  asio::io_context io_;

 private:
  std::chrono::seconds dry_bound_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable done_;
  int finished_ = 0;
};

// Checks `ready()` until it holds, for at most `bound`: the things watched (an endpoint's
// readers, a registry, a log, relay state) have no change notice, so they are polled.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// `size` bytes that differ with `seed` and do not repeat soon.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Everything up to the peer's FIN.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(p2p::RecvStream& recv) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto reading = recv.read_some(std::span<std::uint8_t>(buffer));
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace wendrel::testkit
