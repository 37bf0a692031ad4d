// The bytes a stream has received and the program has not read yet, in a queue of fixed chunks
// (no copy when it grows). Flow control bounds how much a peer can put here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace wendrel::p2p::detail {

class ByteRing {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends `bytes`.
  void push(std::span<const std::uint8_t> bytes);
  // Moves up to `out.size()` bytes into `out`; gives how many.
  std::size_t pop(std::span<std::uint8_t> out);
  // The first bytes where they lie, as up to `out.size()` pieces in order; gives how many. They
  // stay valid until the next push, pop, consume or clear.
  std::size_t peek(std::span<std::span<const std::uint8_t>> out) const;
  // Drops the first `n` bytes (at most size()).
  void consume(std::size_t n);
  // Drops everything and gives the memory back.
  void clear();

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::unique_ptr<std::uint8_t[]> spare_;  // one emptied chunk kept for the next push
  std::size_t head_ = 0;                   // read position in chunks_.front()
  std::size_t tail_ = 0;                   // write position in chunks_.back()
  std::size_t size_ = 0;
};

}  // namespace wendrel::p2p::detail
