#include "platform/loopback_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/socket_errors.hpp"

namespace wendrel::platform {

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> TcpConnection::read_some(char* data, std::size_t size,
                                             std::chrono::milliseconds wait) const {
  // A zero SO_RCVTIMEO means wait forever, so the wait is at least 1 ms; 2500 ms becomes tv_sec 2
  // and tv_usec 500000. When the timeout expires, recv fails with EAGAIN.
  const auto bounded = std::max(wait, std::chrono::milliseconds(1));
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(bounded.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((bounded.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return fail(socket_error(errno));
  }
  const ssize_t got = ::recv(fd_, data, size, 0);
  // 0 means the peer closed the connection.
  if (got >= 0) return static_cast<std::size_t>(got);
  // An interrupted read counts as one that timed out: the caller tries again.
  if (errno == EINTR) return fail(socket_error(EAGAIN));
  return fail(socket_error(errno));
}

// Stops without a word at the first error or zero-byte send, so part of the bytes may already have
// been sent.
void TcpConnection::write_quietly(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LoopbackListener> LoopbackListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(socket_error(errno));
  // The listener owns fd from here, so every early return closes it; the port stays 0 until it is
  // known.
  LoopbackListener listener(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    return fail(socket_error(errno));
  }
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(socket_error(errno));
  }
  // Converted from network to host byte order.
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Result<std::optional<TcpConnection>> LoopbackListener::try_accept() const {
  for (;;) {
    // Without SOCK_NONBLOCK the accepted connection blocks, whatever the listener does.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<TcpConnection>(TcpConnection(fd));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConnection>();
    // EINTR and ECONNABORTED, a client that gave up before being accepted, both lead to another
    // try.
    if (errno != EINTR && errno != ECONNABORTED) return fail(socket_error(errno));
  }
}

}  // namespace wendrel::platform
