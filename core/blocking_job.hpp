// A blocking job run on a thread pool while its caller waits on its own io_context.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wendrel::blocking_job {

// What the caller's side and the pool job share. Whoever takes the handler completes the
// operation. The caller's side holds a wait on a timer: when the caller's io_context ends, that
// wait is destroyed and takes the handler, so the pool job finds it gone and touches nothing of
// the io_context.
template <class Handler>
struct Core {
  explicit Core(Handler h) : handler(std::move(h)) {}

  std::mutex lock;
  std::optional<Handler> handler;
  std::weak_ptr<asio::steady_timer> timer;  // owned by its own wait, on the caller's side

  std::optional<Handler> take() {
    std::lock_guard<std::mutex> hold(lock);
    std::optional<Handler> out;
    if (handler) {
      out.emplace(std::move(*handler));
      handler.reset();
    }
    return out;
  }

  bool waiting() {
    std::lock_guard<std::mutex> hold(lock);
    return handler.has_value();
  }

  // On the caller's executor only.
  void cancel_timer() {
    std::lock_guard<std::mutex> hold(lock);
    if (auto t = timer.lock()) t->cancel();
  }
};

// Held by the caller's wait: when the wait is destroyed without having run (its io_context
// ended), the caller is gone, so the handler is dropped and the pool job will not post anything.
template <class C>
struct DropHandlerOnDestroy {
  explicit DropHandlerOnDestroy(std::shared_ptr<C> c) : core(std::move(c)) {}
  DropHandlerOnDestroy(DropHandlerOnDestroy&&) noexcept = default;
  DropHandlerOnDestroy(const DropHandlerOnDestroy&) = delete;
  DropHandlerOnDestroy& operator=(const DropHandlerOnDestroy&) = delete;
  DropHandlerOnDestroy& operator=(DropHandlerOnDestroy&&) = delete;
  ~DropHandlerOnDestroy() {
    if (core) core->take();
  }
  std::shared_ptr<C> core;
};

// Starts the caller's side: a wait, on `executor`, on a timer that the wait owns and that ends at
// `deadline` or when the pool job cancels it. `on_end(core)` runs when the wait ends.
template <class C, class Executor, class OnEnd>
void start_wait(const std::shared_ptr<C>& core, const Executor& executor,
                asio::steady_timer::time_point deadline, OnEnd on_end) {
  auto timer = std::make_shared<asio::steady_timer>(executor);
  core->timer = timer;
  timer->expires_at(deadline);
  timer->async_wait([timer, guard = DropHandlerOnDestroy<C>(core),
                     on_end = std::move(on_end)](asio::error_code) mutable { on_end(guard.core); });
}

// From the pool: hands `result` to the caller if it still waits, on the caller's executor, ending
// the caller's wait first.
template <class C, class R>
void deliver(const std::shared_ptr<C>& core, R result) {
  std::lock_guard<std::mutex> hold(core->lock);
  if (!core->handler) return;
  auto h = std::move(*core->handler);
  core->handler.reset();
  auto target = asio::get_associated_executor(h);
  // Posted under the lock: an io_context that ends meanwhile destroys the caller's wait, whose
  // guard takes the lock, so the executor is still there for this post.
  asio::post(target, [core, h = std::move(h), result = std::move(result)]() mutable {
    core->cancel_timer();
    asio::get_associated_cancellation_slot(h).clear();
    h(std::move(result));
  });
}

}  // namespace wendrel::blocking_job
