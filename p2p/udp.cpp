/*
 * Runs the endpoint's UDP socket on Linux with batched system calls. open sets the socket's
 * options, checks whether the kernel takes UDP_SEGMENT (GSO) and UDP_GRO, and splits one anonymous
 * mapping into kReceiveSlots receive slots of kReceiveSize bytes each. send tries a single GSO
 * sendmsg when the data spans more than one segment, and otherwise hands the data to send_each,
 * which sends batches of up to kMaxBatch datagrams per sendmmsg. receive fills every slot with one
 * recvmmsg, and received(i) reads slot i until the next receive. gso_ is atomic because any send
 * may switch it off.
 */
#include "p2p/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "p2p/log.hpp"

#ifndef SOL_UDP
// The UDP protocol number: the option level that UDP_SEGMENT and UDP_GRO need.
#define SOL_UDP 17
#endif

namespace wendrel::p2p::detail {
namespace {

// Receive buffers: room for a whole GRO batch each, in one mapping.
constexpr std::size_t kReceiveSize = 65536;
// receive compares a lone datagram's length against this, and a release keeps this much of the
// mapping in place.
constexpr std::size_t kPage = 4096;
// Receive calls in a row that each took one datagram of at most a page: the burst that filled
// the buffers is over, and their pages go back to the system.
constexpr int kQuietBeforeRelease = 64;

// The setsockopt result is dropped, so a failed option leaves the kernel's default in place.
template <class T>
void set_option(int fd, int level, int name, T value) {
  // Best effort: a kernel without the option still moves packets.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Only a full send buffer counts as transient; send reports WouldBlock for it, and any other error
// drops the datagram instead.
bool transient_send_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

// A slot is one receive message: its buffer in the mapping, its sender's address, and control room
// for one int, the GRO segment size.
struct UdpSocket::Slot {
  std::uint8_t* bytes = nullptr;  // kReceiveSize bytes of rx_room_
  sockaddr_storage from{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
};

UdpSocket::UdpSocket(const Strand& strand) : socket_(strand) {}

// The mapping exists only after a successful mmap in open; the Asio socket closes itself.
UdpSocket::~UdpSocket() {
  if (rx_room_ != nullptr) ::munmap(rx_room_, kReceiveSlots * kReceiveSize);
}

// Opening an AF_INET6 socket and closing it at once is the whole test.
bool UdpSocket::ipv6_available() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Result<void> UdpSocket::open(const asio::ip::udp::endpoint& local, int buffer_size) {
  std::error_code ec;
  socket_.open(local.protocol(), ec);
  if (ec) return fail(Error::from_code(ec));
  v6_ = local.address().is_v6();
  int fd = socket_.native_handle();
  // With IPV6_V6ONLY off, IPv4 peers reach the IPv6 socket as mapped addresses.
  if (v6_) set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  set_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_size);
  set_option(fd, SOL_SOCKET, SO_SNDBUF, buffer_size);
  // QUIC finds the path MTU itself: packets carry "don't fragment" but the kernel's own path MTU
  // guess does not refuse them.
  set_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
  if (v6_) set_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
  socket_.bind(local, ec);
  if (ec) {
    Error error = Error::from_code(ec);
    socket_.close(ec);
    return fail(std::move(error));
  }
  socket_.non_blocking(true, ec);
  if (ec) {
    Error error = Error::from_code(ec);
    socket_.close(ec);
    return fail(std::move(error));
  }

  int segment = 0;
  socklen_t length = sizeof segment;
  // A successful read of UDP_SEGMENT shows that the kernel knows the option.
  gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0);
  int on = 1;
  // When GRO is on, received looks for the kernel's segment size in each message's control data.
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;

  // The mapping is made only once, so a reopen after close reuses it; the slot pointers are set
  // again on each open.
  if (rx_room_ == nullptr) {
    void* room = ::mmap(nullptr, kReceiveSlots * kReceiveSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
      Error error = Error::from_code(std::error_code(errno, std::system_category()));
      socket_.close(ec);
      return fail(std::move(error));
    }
    rx_room_ = static_cast<std::uint8_t*>(room);
  }
  slots_.resize(kReceiveSlots);
  rx_messages_.resize(kReceiveSlots);
  rx_iovecs_.resize(kReceiveSlots);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i].bytes = rx_room_ + i * kReceiveSize;
  logger()->debug("udp socket {}:{} (gso {}, gro {})", local_endpoint().address().to_string(),
                  local_endpoint().port(), gso_.load(), gro_);
  return {};
}

void UdpSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::ip::udp::endpoint UdpSocket::local_endpoint() const {
  std::error_code ec;
  auto local = socket_.local_endpoint(ec);
  return ec ? asio::ip::udp::endpoint() : local;
}

// Sends all of `data` in one sendmsg; the UDP_SEGMENT header has the kernel cut it into datagrams
// of `segment` bytes, with the size narrowed to 16 bits. EINTR is retried, and any other errno
// comes back in `error`.
bool UdpSocket::send_gso(const Address& to, std::span<const std::uint8_t> data, std::size_t segment,
                         int& error) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.get());
  message.msg_namelen = to.length;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(header), &size, sizeof size);
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, 0);
  } while (n < 0 && errno == EINTR);
  error = n < 0 ? errno : 0;
  return n >= 0;
}

// Picks up at `sent`. For example, 3000 bytes with segment 1452 build datagrams of 1452, 1452 and
// 96 bytes. sendmmsg may take fewer than `count`, so `sent` grows only by the ones taken and the
// next pass rebuilds the batch from there.
UdpSocket::SendResult UdpSocket::send_each(const Address& to, std::span<const std::uint8_t> data,
                                           std::size_t segment, std::size_t& sent) {
  std::array<mmsghdr, kMaxBatch> tx_messages{};
  std::array<iovec, kMaxBatch> tx_iovecs{};
  while (sent < data.size()) {
    unsigned count = 0;
    std::size_t at = sent;
    while (at < data.size() && count < kMaxBatch) {
      std::size_t n = std::min(segment, data.size() - at);
      tx_iovecs[count] = iovec{const_cast<std::uint8_t*>(data.data() + at), n};
      msghdr& message = tx_messages[count].msg_hdr;
      message = msghdr{};
      message.msg_name = const_cast<sockaddr*>(to.get());
      message.msg_namelen = to.length;
      message.msg_iov = &tx_iovecs[count];
      message.msg_iovlen = 1;
      ++count;
      at += n;
    }
    int n;
    do {
      n = ::sendmmsg(socket_.native_handle(), tx_messages.data(), count, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (transient_send_error(errno)) return SendResult::WouldBlock;
      // The first datagram is refused (unreachable, too large...): drop it, go on.
      sent += std::min(segment, data.size() - sent);
      continue;
    }
    for (int i = 0; i < n; ++i)
      sent += tx_iovecs[static_cast<std::size_t>(i)].iov_len;
  }
  return SendResult::Done;
}

UdpSocket::SendResult UdpSocket::send(const Address& to, std::span<const std::uint8_t> data,
                                      std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (data.empty()) return SendResult::Done;
  // GSO is tried only when there is more than one datagram; a single datagram goes through
  // send_each.
  if (gso_.load(std::memory_order_relaxed) && data.size() > segment) {
    int error = 0;
    if (send_gso(to, data, segment, error)) {
      sent = data.size();
      return SendResult::Done;
    }
    if (transient_send_error(error)) return SendResult::WouldBlock;
    // EIO switches GSO off for every later send, from any thread.
    if (error == EIO) {
      // The device cannot segment for us; send datagram by datagram from now on.
      logger()->debug("udp gso refused by the device; sending datagrams one by one");
      gso_.store(false, std::memory_order_relaxed);
    }
    // Anything else (a path MTU below the segment size, for one) goes one by one this time.
  }
  // After a failed GSO call nothing was sent, so send_each starts from zero.
  return send_each(to, data, segment, sent);
}

std::size_t UdpSocket::receive() {
  // The headers are rebuilt on every call because recvmmsg overwrites msg_namelen, msg_controllen,
  // msg_flags and msg_len.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    rx_iovecs_[i] = iovec{slots_[i].bytes, kReceiveSize};
    msghdr& message = rx_messages_[i].msg_hdr;
    message = msghdr{};
    message.msg_name = &slots_[i].from;
    message.msg_namelen = sizeof slots_[i].from;
    message.msg_iov = &rx_iovecs_[i];
    message.msg_iovlen = 1;
    if (gro_) {
      message.msg_control = slots_[i].control.data();
      message.msg_controllen = slots_[i].control.size();
    }
    rx_messages_[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(socket_.native_handle(), rx_messages_.data(),
                   static_cast<unsigned>(rx_messages_.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An error, EAGAIN included, and an empty read both give 0.
  if (n <= 0) return 0;
  // A GRO batch or several messages set rx_spread_. After that, 64 receives in a row of one
  // datagram no longer than a page each give back all of the mapping past its first page. The
  // freed pages return as zeros on their next write.
  if (n == 1 && rx_messages_[0].msg_len <= kPage) {
    // Past the first page nothing of this datagram lies: the rest may go back once quiet.
    if (rx_spread_ && ++quiet_receives_ >= kQuietBeforeRelease) {
      (void)::madvise(rx_room_ + kPage, kReceiveSlots * kReceiveSize - kPage, MADV_DONTNEED);
      rx_spread_ = false;
    }
  } else {
    rx_spread_ = true;
    quiet_receives_ = 0;
  }
  return static_cast<std::size_t>(n);
}

UdpSocket::Received UdpSocket::received(std::size_t i) const {
  const msghdr& message = rx_messages_[i].msg_hdr;
  std::size_t length = rx_messages_[i].msg_len;
  Received out{reinterpret_cast<const sockaddr*>(&slots_[i].from), message.msg_namelen,
               std::span<const std::uint8_t>(slots_[i].bytes, length), length};
  // A datagram larger than the slot comes back with empty bytes, so the caller drops it.
  if (message.msg_flags & MSG_TRUNC) {
    out.bytes = {};  // larger than any datagram we take: dropped
    return out;
  }
  // Without a GRO header, segment stays the whole length: one datagram. With one, for example, a
  // 4100-byte message with segment 1200 holds three 1200-byte datagrams and one of 500.
  if (gro_) {
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
      if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
        if (segment > 0) out.segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return out;
}

}  // namespace wendrel::p2p::detail
