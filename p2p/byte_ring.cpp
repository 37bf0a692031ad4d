#include "p2p/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace wendrel::p2p::detail {

void ByteRing::push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || tail_ == kChunkSize) {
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
  std::size_t copied = 0;
  while (copied < out.size() && size_ > 0) {
    std::size_t end = chunks_.size() == 1 ? tail_ : kChunkSize;
    std::size_t n = std::min(out.size() - copied, end - head_);
    std::memcpy(out.data() + copied, chunks_.front().get() + head_, n);
    copied += n;
    head_ += n;
    size_ -= n;
    if (head_ == end) {
      spare_ = std::move(chunks_.front());
      chunks_.pop_front();
      head_ = 0;
      if (chunks_.empty()) tail_ = 0;
    }
  }
  return copied;
}

void ByteRing::clear() {
  chunks_.clear();
  spare_.reset();
  head_ = tail_ = size_ = 0;
}

}  // namespace wendrel::p2p::detail
