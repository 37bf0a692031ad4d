// What the transport's tests share: a runtime of a few threads with bounded waits, endpoints on
// loopback, an echo service and whole-buffer stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "p2p/endpoint.hpp"

namespace wendrel::p2p::testing {

inline constexpr const char* kAlpn = "wendrel-test/1";

// One io_context run by three threads. Every wait of a test is bounded; at the end the
// runtime must run dry by itself (no task or timer left behind).
class Runtime : public ::testing::Test {
 protected:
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
      dry = done_.wait_for(hold, std::chrono::seconds(10), [this] { return finished_ == 3; });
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

  std::shared_ptr<Endpoint> bind(EndpointOptions options) {
    auto result = run([&]() { return Endpoint::bind(executor(), std::move(options)); });
    if (!result) throw std::runtime_error("bind failed: " + result.error().display());
    return std::move(*result);
  }

  std::shared_ptr<Endpoint> bind(Limits limits = {}) {
    return bind(EndpointOptions{.identity = SigningKeyPair::generate(),
                                .alpns = {kAlpn},
                                .relays = {},
                                .resolver = nullptr,
                                .bind = {asio::ip::address_v6::any(), 0},
                                .limits = limits});
  }

  void close(const std::shared_ptr<Endpoint>& endpoint) {
    run([endpoint]() { return endpoint->close(); });
  }

  asio::io_context io_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable done_;
  int finished_ = 0;
};

// The endpoint's direct address on IPv4 loopback.
inline EndpointAddr loopback(const Endpoint& endpoint) {
  auto port = endpoint.bound_addresses().front().port();
  return EndpointAddr{endpoint.id(), {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
}

inline asio::awaitable<Result<void>> write_all(SendStream& send,
                                               std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await send.write_some(bytes);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("write zero"));
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>();
}

// Everything up to FIN.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(RecvStream& recv) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await recv.read_some(buffer);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline asio::awaitable<void> echo_stream(BiStream stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.recv.read_some(buffer);
    if (!n || *n == 0) break;
    auto written = co_await write_all(stream.send, std::span(buffer).first(*n));
    if (!written) co_return;
  }
  auto finished = co_await stream.send.finish();
  (void)finished;
}

inline asio::awaitable<void> echo_connection(Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor, echo_stream(std::move(*stream)), asio::detached);
  }
}

// Accepts every attempt and echoes every stream until the endpoint closes.
inline asio::awaitable<void> serve_echo(std::shared_ptr<Endpoint> endpoint) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    asio::co_spawn(executor, echo_connection(std::move(*incoming)), asio::detached);
  }
}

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

}  // namespace wendrel::p2p::testing
