#include "p2p/send_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace wendrel::p2p::detail {

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t used = static_cast<std::size_t>(end_ - base_) % kChunkSize;
    if (used == 0 && end_ - base_ == chunks_.size() * kChunkSize) {
      if (spares_.empty()) {
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize));
      } else {
        chunks_.push_back(std::move(spares_.back()));
        spares_.pop_back();
      }
    }
    std::size_t n = std::min(bytes.size(), kChunkSize - used);
    std::memcpy(chunks_.back().get() + used, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t SendBuffer::unsent_pieces(std::span<ngtcp2_vec> out) const {
  std::size_t count = 0;
  std::uint64_t at = sent_;
  while (at < end_ && count < out.size()) {
    std::size_t chunk = static_cast<std::size_t>((at - base_) / kChunkSize);
    std::size_t within = static_cast<std::size_t>((at - base_) % kChunkSize);
    std::size_t n = std::min(kChunkSize - within, static_cast<std::size_t>(end_ - at));
    out[count].base = chunks_[chunk].get() + within;
    out[count].len = n;
    ++count;
    at += n;
  }
  return count;
}

void SendBuffer::mark_sent(std::size_t n) {
  sent_ = std::min(end_, sent_ + n);
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
  std::uint64_t upto = std::min(end_, offset + length);
  if (upto <= acked_) return;
  acked_ = upto;
  while (!chunks_.empty() && acked_ - base_ >= kChunkSize) {
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    base_ += kChunkSize;
  }
  if (held() == 0) spares_.clear();
}

void SendBuffer::clear() {
  chunks_.clear();
  spares_.clear();
  base_ = acked_ = sent_ = end_;
}

}  // namespace wendrel::p2p::detail
