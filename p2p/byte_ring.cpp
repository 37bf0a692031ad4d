/*
 * Implements the chunked byte queue. push fills fixed kChunkSize chunks, adding one at a time to
 * the deque. peek exposes unread bytes where they lie, and consume advances head_ and frees each
 * emptied front chunk; pop is peek, copy and consume in a loop. size_ counts the bytes from head_
 * in the front chunk to tail_ in the back chunk. One emptied chunk is kept in spare_, so traffic
 * that drains and refills reuses memory.
 */
#include "p2p/byte_ring.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace wendrel::p2p::detail {

void ByteRing::push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || tail_ == kChunkSize) {
      // A new chunk is needed when there is none or the back one is full. spare_ is reused first,
      // so a ring that drains and refills allocates nothing.
      chunks_.push_back(spare_ ? std::move(spare_)
                               : std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize));
      tail_ = 0;
    }
    std::size_t n = std::min(bytes.size(), kChunkSize - tail_);
    std::memcpy(chunks_.back().get() + tail_, bytes.data(), n);
    tail_ += n;
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t ByteRing::pop(std::span<std::uint8_t> out) {
  std::array<std::span<const std::uint8_t>, 4> pieces;
  std::size_t copied = 0;
  while (copied < out.size() && size_ > 0) {
    const std::size_t count = peek(pieces);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && copied + taken < out.size(); ++i) {
      const std::size_t n = std::min(out.size() - copied - taken, pieces[i].size());
      std::memcpy(out.data() + copied + taken, pieces[i].data(), n);
      taken += n;
    }
    consume(taken);
    copied += taken;
  }
  return copied;
}

std::size_t ByteRing::peek(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < chunks_.size() && count < out.size(); ++i) {
    const std::size_t begin = i == 0 ? head_ : 0;
    const std::size_t end = i + 1 == chunks_.size() ? tail_ : kChunkSize;
    if (end > begin) out[count++] = {chunks_[i].get() + begin, end - begin};
  }
  return count;
}

void ByteRing::consume(std::size_t n) {
  n = std::min(n, size_);
  while (n > 0) {
    // Only the last chunk is filled up to tail_; earlier chunks are full. With 70000 bytes pushed,
    // the front chunk ends at 65536 and the back at tail_ 4464.
    const std::size_t end = chunks_.size() == 1 ? tail_ : kChunkSize;
    const std::size_t step = std::min(n, end - head_);
    head_ += step;
    size_ -= step;
    n -= step;
    if (head_ == end) {
      // The emptied chunk replaces any earlier spare, so at most one idle chunk is kept.
      spare_ = std::move(chunks_.front());
      chunks_.pop_front();
      head_ = 0;
      if (chunks_.empty()) tail_ = 0;
    }
  }
}

void ByteRing::clear() {
  chunks_.clear();
  spare_.reset();
  head_ = tail_ = size_ = 0;
}

}  // namespace wendrel::p2p::detail
