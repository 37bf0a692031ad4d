/*
 * LocalStream owns one connected Unix stream socket: connect makes it, duplicate gives a second
 * descriptor for the same connection, and reads and writes retry on EINTR and map errno through
 * socket_error. Move assignment closes the current descriptor before taking the other's.
 */
#include "platform/local_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/socket_errors.hpp"

namespace wendrel::platform {

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LocalStream::~LocalStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its terminating NUL in sun_path.
  if (text.size() >= sizeof address.sun_path) return fail(socket_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  LocalStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (stream.fd_ < 0) return fail(socket_error(errno));
  int connected = 0;
  do {
    connected = ::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return fail(socket_error(errno));
  // A non-blocking peek consumes nothing: zero bytes means the server already closed the
  // connection, reported as EBUSY, while EAGAIN means it is open with nothing to read yet, which
  // is accepted.
  char peek = 0;
  const ssize_t got = ::recv(stream.fd_, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return fail(socket_error(EBUSY));
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(socket_error(errno));
  return stream;
}

Result<std::uint32_t> LocalStream::peer_process_id() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(socket_error(errno));
  }
  return static_cast<std::uint32_t>(credentials.pid);
}

Result<LocalStream> LocalStream::duplicate() const {
  // The copy is the lowest free descriptor, close-on-exec, and refers to the same connection;
  // closing one leaves the other open.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(socket_error(errno));
  return LocalStream(copy);
}

Result<void> LocalStream::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(socket_error(errno));
    }
    if (sent == 0) return fail(Error("failed to write whole buffer", ErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Returns 0 at end of stream.
Result<std::size_t> LocalStream::read_some(char* data, std::size_t size) const {
  for (;;) {
    const ssize_t got = ::read(fd_, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(socket_error(errno));
  }
}

}  // namespace wendrel::platform
