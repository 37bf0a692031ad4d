// The errors of the socket calls of the platform layer.
#pragma once

#include <cerrno>

#include "platform/os_error.hpp"
#include "support/error.hpp"

namespace wendrel::platform {

// The system's text for `error`; a peer that closed or reset the connection gives the kind
// ConnectionReset, a wait that ran out TimedOut.
inline Error socket_error(int error) {
  ErrorKind kind = ErrorKind::Other;
  if (error == EPIPE || error == ECONNRESET) kind = ErrorKind::ConnectionReset;
  if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) kind = ErrorKind::TimedOut;
  return Error(os_error_text(error), kind);
}

}  // namespace wendrel::platform
