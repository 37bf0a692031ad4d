/*
 * Stores a stream's bytes in 64 KiB chunks, addressed by stream offset counted from base_, the
 * offset where the front chunk starts. Writes advance end_, either by copying bytes through append
 * or by filling pieces from room and then calling commit. mark_sent advances sent_, and
 * acknowledge advances acked_ and frees whole chunks from the front, keeping up to four of them as
 * spares.
 */
#include "p2p/send_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace wendrel::p2p::detail {

std::uint8_t* SendBuffer::chunk_at(std::uint64_t at) {
  // Offsets count from base_, so chunk boundaries fall every kChunkSize bytes after it even when
  // base_ is not a multiple of kChunkSize, as after clear. Example: with base_ 0, one chunk and at
  // 65536, the index is 1, so a chunk is added.
  const auto index = static_cast<std::size_t>((at - base_) / kChunkSize);
  if (index == chunks_.size()) {
    if (spares_.empty()) {
      chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize));
    } else {
      chunks_.push_back(std::move(spares_.back()));
      spares_.pop_back();
    }
  }
  return chunks_[index].get();
}

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  // Any room offered earlier is withdrawn, because these bytes overwrite its start.
  room_ = 0;
  while (!bytes.empty()) {
    const auto used = static_cast<std::size_t>((end_ - base_) % kChunkSize);
    // Example: with 65000 bytes of the chunk used and 1000 to write, 536 fill this chunk and 464
    // start the next.
    const std::size_t n = std::min(bytes.size(), kChunkSize - used);
    std::memcpy(chunk_at(end_) + used, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t SendBuffer::room(std::size_t max, std::span<std::span<std::uint8_t>> out) {
  std::size_t count = 0;
  std::uint64_t at = end_;
  while (max > 0 && count < out.size()) {
    const auto used = static_cast<std::size_t>((at - base_) % kChunkSize);
    const std::size_t n = std::min(max, kChunkSize - used);
    out[count++] = {chunk_at(at) + used, n};
    at += n;
    max -= n;
  }
  // end_ stays where it is; the total offered is recorded so that commit can clamp to it.
  room_ = static_cast<std::size_t>(at - end_);
  return count;
}

void SendBuffer::commit(std::size_t n) {
  end_ += std::min(n, room_);
  room_ = 0;
  // Chunks added for room that was not used go back.
  while (!chunks_.empty() && base_ + (chunks_.size() - 1) * kChunkSize >= end_) {
    if (held() > 0 && spares_.size() < kMaxSpares) spares_.push_back(std::move(chunks_.back()));
    chunks_.pop_back();
  }
  if (held() == 0) spares_.clear();
}

std::size_t SendBuffer::unsent_pieces(std::span<ngtcp2_vec> out) const {
  std::size_t count = 0;
  std::uint64_t at = sent_;
  // Pieces stop at chunk ends, and no chunk is added here, since every byte below end_ is already
  // in a chunk.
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
  // The acknowledged prefix moves to the end of the range, clamped to end_; a range ending at or
  // below it changes nothing.
  if (upto <= acked_) return;
  acked_ = upto;
  // Example: with base_ 0 and acked_ 150000, two chunks are freed and base_ becomes 131072.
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
  room_ = 0;
  // Later writes continue at the same stream offset, in a new chunk.
  base_ = acked_ = sent_ = end_;
}

}  // namespace wendrel::p2p::detail
