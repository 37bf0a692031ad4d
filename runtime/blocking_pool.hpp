// The agent's pool for blocking work (portal requests, relay probes), kept off the async
// runtime's workers.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace wendrel {

// The process-wide blocking pool; never destroyed, so late jobs never find it gone.
inline asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `work` is rethrown to the caller.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  using T = std::invoke_result_t<Work&>;
  auto job = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(work());
  };
  auto spawned = asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
  std::optional<T> out = co_await std::move(spawned);
  co_return std::move(*out);
}

}  // namespace wendrel
