// The endpoint's UDP socket: batched sends (one UDP GSO call where the kernel has it, else one
// sendmmsg) and batched receives (recvmmsg into reused buffers, with UDP GRO where available) on
// Linux; one datagram per call elsewhere (udp_portable.cpp).
// Sends may come from several threads at once (each connection sends from its own strand);
// receives, open and close come from one strand.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/signal.hpp"
#include "support/result.hpp"

struct mmsghdr;
struct iovec;

namespace wendrel::p2p::detail {

class UdpSocket {
 public:
  // Datagrams one send call takes at most; a batch stays below 64 KiB.
  static constexpr std::size_t kMaxBatch = 44;
  static constexpr std::size_t kMaxPacket = 1452;
  // Messages one receive call takes at most.
  static constexpr std::size_t kReceiveSlots = 16;

  explicit UdpSocket(const Strand& strand);
  // Whether the host can open IPv6 sockets at all.
  static bool ipv6_available();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens a socket bound to `local` (an IPv6 one takes IPv4 too) with buffers of
  // `buffer_size` bytes asked for.
  Result<void> open(const asio::ip::udp::endpoint& local, int buffer_size);
  void close();
  bool is_open() const { return socket_.is_open(); }
  bool is_v6() const { return v6_; }
  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::socket& socket() { return socket_; }

  enum class SendResult { Done, WouldBlock };
  // Sends `data` to `to` as datagrams of `segment` bytes (the last may be shorter). Datagrams
  // the network refuses are dropped, as UDP does; QUIC recovers. On WouldBlock, `sent` tells
  // how many bytes went out (whole datagrams).
  SendResult send(const Address& to, std::span<const std::uint8_t> data, std::size_t segment,
                  std::size_t& sent);

  struct Received {
    const sockaddr* from;
    socklen_t from_length;
    std::span<const std::uint8_t> bytes;
    // The size of each datagram in `bytes` when the kernel coalesced several (GRO); the last
    // may be shorter.
    std::size_t segment;
  };
  // Reads what is waiting, up to one batch; gives how many messages came (0: none waiting).
  // They stay valid until the next call.
  std::size_t receive();
  Received received(std::size_t i) const;

 private:
  bool send_gso(const Address& to, std::span<const std::uint8_t> data, std::size_t segment,
                int& error);
  SendResult send_each(const Address& to, std::span<const std::uint8_t> data, std::size_t segment,
                       std::size_t& sent);

  asio::ip::udp::socket socket_;
  bool v6_ = false;
  std::atomic<bool> gso_{false};
  bool gro_ = false;

  struct Slot;
  std::vector<Slot> slots_;
#if defined(_WIN32)
  // One datagram per call: the system has no batched receive or send.
  std::vector<std::uint8_t> rx_room_;  // the slots' buffers
#else
  std::uint8_t* rx_room_ = nullptr;  // the slots' buffers, one mapping
  bool rx_spread_ = false;           // a receive since the last release wrote past the first page
  int quiet_receives_ = 0;
  std::vector<mmsghdr> rx_messages_;
  std::vector<iovec> rx_iovecs_;
#endif
};

}  // namespace wendrel::p2p::detail
