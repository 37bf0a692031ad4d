#include "platform/loopback_listener.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

SOCKET socket_of(NativeHandle handle) {
  return static_cast<SOCKET>(handle);
}

// Timeouts map to ErrorKind::TimedOut with the code in the text, e.g. WSAETIMEDOUT gives "... (os
// error 10060)"; other codes go through the generic mapping.
Error socket_error(int code) {
  if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) {
    return Error(
        win32::message_of(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")",
        ErrorKind::TimedOut);
  }
  return win32::error_of(static_cast<DWORD>(code));
}

Error last_socket_error() {
  return socket_error(::WSAGetLastError());
}

// Winsock is started once for the process and stays up.
bool sockets_started() {
  // The result is computed once and remembered, so a failed start makes every later bind fail too.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

TcpConnection::~TcpConnection() {
  if (fd_ != kNoHandle) ::closesocket(socket_of(fd_));
}

Result<std::size_t> TcpConnection::read_some(char* data, std::size_t size,
                                             std::chrono::milliseconds wait) const {
  // At least 1 ms, because an SO_RCVTIMEO of 0 means waiting forever.
  const auto bounded = std::max(wait, std::chrono::milliseconds(1));
  const DWORD timeout = static_cast<DWORD>(bounded.count());
  if (::setsockopt(socket_of(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0) {
    return fail(last_socket_error());
  }
  // recv takes an int, so a larger buffer is filled only in part, up to 1 GiB per call.
  const int length = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int got = ::recv(socket_of(fd_), data, length, 0);
  // A return of 0 means the peer closed the connection.
  if (got >= 0) return static_cast<std::size_t>(got);
  return fail(last_socket_error());
}

void TcpConnection::write_quietly(std::string_view bytes) const {
  while (!bytes.empty()) {
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int sent = ::send(socket_of(fd_), bytes.data(), length, 0);
    // Errors and zero-byte sends end the loop silently, and the remaining bytes are dropped.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ != kNoHandle) ::closesocket(socket_of(fd_));
}

Result<LoopbackListener> LoopbackListener::bind() {
  if (!sockets_started()) return fail(last_socket_error());
  const SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return fail(last_socket_error());
  // The listener owns the socket from here, so every early return below closes it through the
  // destructor.
  LoopbackListener listener(static_cast<NativeHandle>(raw), 0);
  // No other program may bind the same port while this one listens.
  BOOL exclusive = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  u_long non_blocking = 1;
  // Non-blocking, so try_accept returns at once when no client waits.
  if (::ioctlsocket(raw, static_cast<long>(FIONBIO), &non_blocking) != 0)
    return fail(last_socket_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads the chosen port back, e.g. 52314.
  address.sin_port = 0;
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(raw, 16) != 0) {
    return fail(last_socket_error());
  }
  int size = sizeof address;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(last_socket_error());
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Result<std::optional<TcpConnection>> LoopbackListener::try_accept() const {
  for (;;) {
    const SOCKET accepted = ::accept(socket_of(fd_), nullptr, nullptr);
    if (accepted != INVALID_SOCKET) {
      // An accepted socket takes the listener's non-blocking mode; reads here block.
      u_long blocking = 0;
      ::ioctlsocket(accepted, static_cast<long>(FIONBIO), &blocking);
      return std::optional<TcpConnection>(TcpConnection(static_cast<NativeHandle>(accepted)));
    }
    const int code = ::WSAGetLastError();
    // No pending client gives an empty optional, not an error.
    if (code == WSAEWOULDBLOCK) return std::optional<TcpConnection>();
    // An interrupted call or a client that reset before being accepted is retried.
    if (code != WSAEINTR && code != WSAECONNRESET) return fail(socket_error(code));
  }
}

}  // namespace wendrel::platform
