// What the transport's tasks wait on. Every piece of an endpoint's state lives on a strand (the
// endpoint's own, or its connection's); a task that needs a state change waits on a `Signal` there
// and re-checks the state when it wakes.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendrel::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

class WakeList;

// Wakes every task waiting on it. Used on the strand only: a waiter checks its condition and
// starts waiting in one strand turn, so no notification falls between the two. A woken task
// resumes as a continuation of the notifying turn, on the same thread once that turn is done:
// a packet that makes a stream readable wakes its reader without handing it to another thread.
class Signal {
 public:
  explicit Signal(const Strand& strand) : state_(std::make_shared<State>(strand)) {}
  ~Signal() {
    // A task still waiting is woken, as a timer's wait would be.
    state_->finish_all();
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Waits for notify(). Gives false when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait() {
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void()>(Initiation{state_},
                                                                               asio::use_awaitable);
    co_await std::move(waiting);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  void notify() { state_->finish_all(); }

 private:
  friend class WakeList;

 public:
  struct Waiter {
    virtual ~Waiter() = default;
    // Hands the completion to the waiter's executor, as a continuation.
    virtual void finish() = 0;
    // Resumes the waiter at once when this thread runs its executor, else as finish().
    virtual void finish_here() = 0;
  };

 private:
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void finish() override {
      auto executor = asio::get_associated_executor(handler);
      asio::defer(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    void finish_here() override {
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    Handler handler;
  };

  struct Entry {
    std::uint64_t id;
    std::unique_ptr<Waiter> waiter;
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(const Strand& s) : strand(s) {}

    void finish_all();

    // A cancelled wait ends on the strand, whatever thread asked for it.
    void cancel(std::uint64_t id) {
      asio::post(strand, [self = shared_from_this(), id] {
        auto it = std::find_if(self->waiters.begin(), self->waiters.end(),
                               [id](const Entry& e) { return e.id == id; });
        if (it == self->waiters.end()) return;  // woken already
        std::unique_ptr<Waiter> waiter = std::move(it->waiter);
        self->waiters.erase(it);
        waiter->finish();
      });
    }

    Strand strand;
    std::vector<Entry> waiters;
    std::uint64_t next_id = 0;
  };

  struct Initiation {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler) const {
      const std::uint64_t id = ++state->next_id;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          if (auto alive = weak.lock()) alive->cancel(id);
        });
      }
      state->waiters.push_back(Entry{
          id, std::make_unique<WaiterFor<std::decay_t<Handler>>>(std::forward<Handler>(handler))});
    }
  };

  std::shared_ptr<State> state_;
};

// Collects the wakes of a turn that calls into code which must not be re-entered (a connection
// reading packets), to resume the woken tasks in place once that code has returned. A scope
// that installs it on this thread; run() resumes them.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { run(); }

  void add(std::unique_ptr<Signal::Waiter> waiter) { woken_.push_back(std::move(waiter)); }
  void run() {
    std::vector<std::unique_ptr<Signal::Waiter>> woken;
    woken.swap(woken_);
    for (auto& waiter : woken)
      waiter->finish_here();
  }
  static WakeList*& current() {
    thread_local WakeList* list = nullptr;
    return list;
  }

 private:
  std::vector<std::unique_ptr<Signal::Waiter>> woken_;
};

class WakeScope {
 public:
  explicit WakeScope(WakeList& list) : previous_(WakeList::current()) {
    WakeList::current() = &list;
  }
  ~WakeScope() { WakeList::current() = previous_; }
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;

 private:
  WakeList* previous_;
};

inline void Signal::State::finish_all() {
  if (waiters.empty()) return;
  std::vector<Entry> woken;
  woken.swap(waiters);
  WakeList* collecting = WakeList::current();
  for (Entry& entry : woken) {
    if (collecting != nullptr) {
      collecting->add(std::move(entry.waiter));
    } else {
      entry.waiter->finish();
    }
  }
}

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
