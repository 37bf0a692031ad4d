// In-memory stream halves and a way to run a coroutine to its end, for tests and fuzzers.
//
// MemoryReader hands out a script of chunks, one chunk (or the part of it that fits the caller's
// buffer) per read, so a test can split data at any byte; a script step may also be an error.
// Once the script is used up the stream ends cleanly. MemoryWriter records what is written and
// can accept only a few bytes per call, none at all, or fail at a given call.
//
// Both suspend once per call (a post to the executor) so that callers are driven as they would
// be by a real stream. Nothing here depends on GoogleTest.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/stream.hpp"
#include "support/result.hpp"

namespace wendrel::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class MemoryReader {
 public:
  MemoryReader() = default;

  // Adds one chunk; an empty chunk is skipped when read (it would read as the end).
  MemoryReader& add(std::span<const std::uint8_t> bytes) {
    script_.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return *this;
  }
  MemoryReader& add(std::string_view text) { return add(bytes_of(text)); }

  // Adds `bytes` as chunks of `chunk` bytes (the last one shorter); chunk 0 means one chunk.
  MemoryReader& add_chunked(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    if (chunk == 0) return add(bytes);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      add(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    }
    return *this;
  }

  // Adds a read that fails with `error`.
  MemoryReader& add_error(Error error) {
    script_.emplace_back(std::move(error));
    return *this;
  }

  // Called for every read asked for after the script is used up, before it reports the end;
  // a test sets it to fail when the code under test must not read that far.
  void on_end(std::function<void()> hook) { on_end_ = std::move(hook); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    requests_.push_back(buffer.size());
    while (!script_.empty()) {
      if (auto* error = std::get_if<Error>(&script_.front())) {
        Error e = std::move(*error);
        script_.pop_front();
        co_return fail(std::move(e));
      }
      auto& chunk = std::get<std::vector<std::uint8_t>>(script_.front());
      if (chunk.empty()) {
        script_.pop_front();
        continue;
      }
      if (buffer.empty()) co_return std::size_t{0};
      const std::size_t n = std::min(chunk.size(), buffer.size());
      std::copy_n(chunk.begin(), n, buffer.begin());
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) script_.pop_front();
      co_return n;
    }
    if (on_end_) on_end_();
    co_return std::size_t{0};
  }

  // The buffer sizes of every read asked for, in order.
  const std::vector<std::size_t>& requests() const { return requests_; }

  // The bytes of the script not handed out yet (errors left in it are skipped).
  std::vector<std::uint8_t> unread() const {
    std::vector<std::uint8_t> out;
    for (const auto& step : script_) {
      if (const auto* chunk = std::get_if<std::vector<std::uint8_t>>(&step)) {
        out.insert(out.end(), chunk->begin(), chunk->end());
      }
    }
    return out;
  }

 private:
  std::deque<std::variant<std::vector<std::uint8_t>, Error>> script_;
  std::function<void()> on_end_;
  std::vector<std::size_t> requests_;
};

class MemoryWriter {
 public:
  // `max_per_call`: the most bytes one write accepts (0: every write accepts none); unset means
  // every write takes all it is given.
  explicit MemoryWriter(std::optional<std::size_t> max_per_call = std::nullopt)
      : max_per_call_(max_per_call) {}

  // Makes the write with index `call` (0 for the first) fail with `error`, accepting nothing.
  void fail_at(std::size_t call, Error error) { failure_.emplace(call, std::move(error)); }

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const std::size_t call = calls_++;
    if (failure_ && failure_->first == call) co_return fail(failure_->second);
    const std::size_t n = std::min(bytes.size(), max_per_call_.value_or(bytes.size()));
    written_.insert(written_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  const std::vector<std::uint8_t>& bytes() const { return written_; }
  std::string text() const { return {written_.begin(), written_.end()}; }
  std::size_t calls() const { return calls_; }

 private:
  std::optional<std::size_t> max_per_call_;
  std::optional<std::pair<std::size_t, Error>> failure_;
  std::vector<std::uint8_t> written_;
  std::size_t calls_ = 0;
};

static_assert(AsyncByteReader<MemoryReader>);
static_assert(AsyncByteWriter<MemoryWriter>);

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on `io` until nothing is left to do and returns its result. Throws when the task
// threw, or when it is still waiting once `io` has run out of work (it would never finish).
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, detail::store_result(std::move(task), &result),
                 [&thrown](std::exception_ptr e) { thrown = std::move(e); });
  io.restart();
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) throw std::runtime_error("the task did not finish");
  return std::move(*result);
}

}  // namespace wendrel::test
