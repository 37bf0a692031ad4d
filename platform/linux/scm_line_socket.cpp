/*
 * Handles the ownership and non-blocking I/O of LineSocket. queue appends a serialized line to the
 * outgoing text, flush sends as much as the socket takes, and fill adds one received chunk to the
 * buffer that next_line splits.
 */
#include "platform/linux/scm_line_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wendrel::platform::scm {

// The source is left at -1, so its destructor does not close the descriptor now owned here.
LineSocket::LineSocket(LineSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)), out_(std::move(other.out_)) {}

LineSocket& LineSocket::operator=(LineSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
  }
  return *this;
}

void LineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
}

bool LineSocket::queue(const Json& value) {
  auto line = to_line(value);
  if (!line) return false;
  out_ += *line;
  return true;
}

bool LineSocket::flush() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error rather than SIGPIPE; a partial send removes
    // only the bytes sent and loops.
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket is no failure: the rest stays queued for a later flush.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    out_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

LineSocket::Read LineSocket::fill() {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Nothing : Read::Closed;
    }
    if (n == 0) return Read::Closed;
    // One recv per call; a chunk that pushes a line past kMaxLine is reported as Closed.
    return in_.append(chunk, static_cast<std::size_t>(n)) ? Read::Data : Read::Closed;
  }
}

}  // namespace wendrel::platform::scm
