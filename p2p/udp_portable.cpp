// The endpoint's UDP socket where the system has no batched calls: one datagram per send and per
// receive, through the plain socket calls on Asio's socket.
#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#include "p2p/log.hpp"
#include "p2p/udp.hpp"

namespace wendrel::p2p::detail {
namespace {

// Room for any datagram; a larger one is cut and dropped.
constexpr std::size_t kReceiveSize = 65536;

int last_socket_error() {
#if defined(_WIN32)
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

bool would_block(int error) {
#if defined(_WIN32)
  return error == WSAEWOULDBLOCK;
#else
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

}  // namespace

struct UdpSocket::Slot {
  std::uint8_t* bytes = nullptr;  // kReceiveSize bytes of rx_room_
  sockaddr_storage from{};
  socklen_t from_length = 0;
  std::size_t length = 0;
  bool truncated = false;
};

UdpSocket::UdpSocket(const Strand& strand) : socket_(strand) {}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::ipv6_available() {
  asio::io_context context;
  asio::ip::udp::socket probe(context);
  std::error_code ec;
  probe.open(asio::ip::udp::v6(), ec);
  return !ec;
}

Result<void> UdpSocket::open(const asio::ip::udp::endpoint& local, int buffer_size) {
  std::error_code ec;
  socket_.open(local.protocol(), ec);
  if (ec) return fail(Error::from_code(ec));
  v6_ = local.address().is_v6();
  std::error_code ignored;
  // Best effort: a system without the option still moves packets.
  if (v6_) socket_.set_option(asio::ip::v6_only(false), ignored);
  socket_.set_option(asio::socket_base::receive_buffer_size(buffer_size), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(buffer_size), ignored);
#if defined(_WIN32)
  // A port-unreachable message for an earlier send must not fail the next receive: QUIC has its
  // own timers for a peer that went away.
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(socket_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                   &returned, nullptr, nullptr);
#endif
  socket_.bind(local, ec);
  if (ec) {
    Error error = Error::from_code(ec);
    socket_.close(ignored);
    return fail(std::move(error));
  }
  socket_.non_blocking(true, ec);
  if (ec) {
    Error error = Error::from_code(ec);
    socket_.close(ignored);
    return fail(std::move(error));
  }
  if (rx_room_.empty()) rx_room_.resize(kReceiveSlots * kReceiveSize);
  slots_.resize(kReceiveSlots);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i].bytes = rx_room_.data() + i * kReceiveSize;
  logger()->debug("udp socket {}:{}", local_endpoint().address().to_string(),
                  local_endpoint().port());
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

bool UdpSocket::send_gso(const Address&, std::span<const std::uint8_t>, std::size_t, int& error) {
  error = 0;
  return false;
}

UdpSocket::SendResult UdpSocket::send_each(const Address& to, std::span<const std::uint8_t> data,
                                           std::size_t segment, std::size_t& sent) {
  while (sent < data.size()) {
    const std::size_t n = std::min(segment, data.size() - sent);
    const auto* bytes = reinterpret_cast<const char*>(data.data() + sent);
    const auto result =
        ::sendto(socket_.native_handle(), bytes, static_cast<int>(n), 0, to.get(), to.length);
    if (result < 0) {
      const int error = last_socket_error();
      if (would_block(error)) return SendResult::WouldBlock;
      // The datagram is refused (unreachable, too large...): drop it, go on.
    }
    sent += n;
  }
  return SendResult::Done;
}

UdpSocket::SendResult UdpSocket::send(const Address& to, std::span<const std::uint8_t> data,
                                      std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (data.empty()) return SendResult::Done;
  return send_each(to, data, segment, sent);
}

std::size_t UdpSocket::receive() {
  std::size_t count = 0;
  while (count < slots_.size()) {
    Slot& slot = slots_[count];
    slot.from_length = sizeof slot.from;
    const auto got = ::recvfrom(socket_.native_handle(), reinterpret_cast<char*>(slot.bytes),
                                static_cast<int>(kReceiveSize), 0,
                                reinterpret_cast<sockaddr*>(&slot.from), &slot.from_length);
    if (got >= 0) {
      slot.length = static_cast<std::size_t>(got);
      slot.truncated = false;
      ++count;
      continue;
    }
    const int error = last_socket_error();
#if defined(_WIN32)
    if (error == WSAEMSGSIZE) {
      slot.length = 0;
      slot.truncated = true;  // larger than any datagram we take: dropped
      ++count;
      continue;
    }
    // A port-unreachable report that slipped through: nothing was received.
    if (error == WSAECONNRESET) continue;
#endif
    (void)error;
    break;
  }
  return count;
}

UdpSocket::Received UdpSocket::received(std::size_t i) const {
  const Slot& slot = slots_[i];
  Received out{reinterpret_cast<const sockaddr*>(&slot.from), slot.from_length,
               std::span<const std::uint8_t>(slot.bytes, slot.length), slot.length};
  if (slot.truncated) out.bytes = {};
  return out;
}

}  // namespace wendrel::p2p::detail
