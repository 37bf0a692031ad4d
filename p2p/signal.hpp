// What the transport's tasks wait on. Every piece of an endpoint's state lives on the
// endpoint's strand; a task that needs a state change waits on a `Signal` there and re-checks
// the state when it wakes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <system_error>
#include <utility>

namespace wendrel::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Wakes every task waiting on it. Used on the strand only: a waiter checks its condition and
// starts waiting in one strand turn, so no notification falls between the two.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // Waits for notify(). Gives false when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait() {
    std::error_code ignored;
    ++waiting_;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    --waiting_;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

// Runs `body()` (an awaitable of T) on `strand` and gives its result back on the caller's
// executor. Cancelling the caller cancels the body's waits. A caller whose executor is the
// strand itself (a tunnel's copy is) runs the body in place: no round through the scheduler and
// no wake of another thread for each read or write.
//
// Two GCC 12 coroutine faults shape the code around co_await in this module: class-type
// temporaries that live across a co_await are copied bit by bit (which breaks self-referencing
// objects such as short strings), and a co_await inside an if condition resumes a wrong state.
// So an awaitable whose call has class-type arguments is made in a statement of its own and
// then awaited (`auto op = f(...); auto r = co_await std::move(op);`), and a result is stored
// before it is tested. Callers of the transport do well to follow the same rules.
template <class T, class F>
asio::awaitable<T> on_strand(const Strand& strand, F body) {
  // Only a caller whose own executor is the strand: a caller resumed inline inside some strand
  // handler would carry on, after the body's first wait, on its own executor.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const Strand* caller_strand = current.target<Strand>();
  if (caller_strand != nullptr && *caller_strand == strand && strand.running_in_this_thread()) {
    // The body is moved into a local of this frame first, as the spawned path does below: its
    // captures must live in this frame while it runs.
    auto local = [body = std::move(body)]() mutable { return body(); };
    auto in_place = local();
    std::optional<T> result;
    result.emplace(co_await std::move(in_place));
    co_return std::move(*result);
  }
  // co_spawn hands back a default-constructed value on failure, which a Result has not.
  auto wrapped = [body = std::move(body)]() mutable -> asio::awaitable<std::optional<T>> {
    std::optional<T> result;
    auto op = body();
    result.emplace(co_await std::move(op));
    co_return result;
  };
  auto op = asio::co_spawn(strand, std::move(wrapped), asio::use_awaitable);
  std::optional<T> out = co_await std::move(op);
  co_return std::move(*out);
}

}  // namespace wendrel::p2p::detail
