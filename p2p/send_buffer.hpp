// The bytes a stream's send half holds: written by the program and either not yet handed to
// QUIC or not yet acknowledged by the peer. QUIC keeps pointers into the handed-over part until
// the peer acknowledges it, so the bytes live in fixed chunks that never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace wendrel::p2p::detail {

class SendBuffer {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Bytes held: written and not yet acknowledged.
  std::size_t held() const { return static_cast<std::size_t>(end_ - acked_); }
  // Bytes written but not yet handed to QUIC.
  std::size_t unsent() const { return static_cast<std::size_t>(end_ - sent_); }

  void append(std::span<const std::uint8_t> bytes);
  // Room for up to `max` more bytes after the written ones, as up to `out.size()` pieces in
  // order (chunks are added as needed); gives how many. The program fills them from the start
  // and commits what it wrote; room not committed is offered again next time.
  std::size_t room(std::size_t max, std::span<std::span<std::uint8_t>> out);
  void commit(std::size_t n);
  // Describes the unsent bytes as up to `out.size()` pieces; gives how many.
  std::size_t unsent_pieces(std::span<ngtcp2_vec> out) const;
  // QUIC took `n` more bytes.
  void mark_sent(std::size_t n);
  // The peer acknowledged [offset, offset + length); chunks wholly below the acknowledged prefix
  // are freed.
  void acknowledge(std::uint64_t offset, std::uint64_t length);
  // Frees everything (after QUIC has let go of the stream).
  void clear();

 private:
  // Chunks whose bytes were acknowledged, kept for the next writes while the stream is busy so
  // that a steady transfer does not allocate and free a chunk for every 64 KiB; given back once
  // nothing is held.
  static constexpr std::size_t kMaxSpares = 4;

  // The chunk that holds stream offset `at`, added when `at` lies at the end of the last one.
  std::uint8_t* chunk_at(std::uint64_t at);

  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;  // may reach past end_ (room offered)
  std::size_t room_ = 0;  // bytes offered by room() and not yet committed
  std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
  std::uint64_t base_ = 0;   // stream offset of chunks_.front()
  std::uint64_t acked_ = 0;  // everything below is acknowledged
  std::uint64_t sent_ = 0;   // everything below was handed to QUIC
  std::uint64_t end_ = 0;    // everything below was written
};

}  // namespace wendrel::p2p::detail
