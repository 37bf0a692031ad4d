// The system's socket types and calls (sockaddr, getaddrinfo, poll...), for the code that works
// below Asio's sockets. Asio's own header brings in the right system headers on each platform.
#pragma once

#include <asio/detail/socket_types.hpp>

namespace wendrel::p2p::detail {

#if defined(_WIN32)
using PollFd = WSAPOLLFD;
inline int poll_sockets(PollFd* fds, unsigned long count, int timeout_ms) {
  return ::WSAPoll(fds, count, timeout_ms);
}
#else
using PollFd = pollfd;
inline int poll_sockets(PollFd* fds, unsigned long count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}
#endif

}  // namespace wendrel::p2p::detail
