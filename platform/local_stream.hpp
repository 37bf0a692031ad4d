// A client's connection to a local stream socket (the link pipe), with the id of the process
// that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::platform {

// Errors carry the system's text ("{message} (os error {number})"); a connection that the peer
// closed or reset has the kind ConnectionReset.
class LocalStream {
 public:
  // Takes over a connected socket descriptor.
  explicit LocalStream(int fd) : fd_(fd) {}
  LocalStream(LocalStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream();

  // Connects to the socket at `path`. A server that has already hung up on the connection (it
  // turns clients away while it serves another one) fails like a busy server.
  static Result<LocalStream> connect(const std::filesystem::path& path);

  // The process id of the server, from the peer credentials taken when it listened.
  Result<std::uint32_t> peer_process_id() const;
  // A second handle on the same connection.
  Result<LocalStream> duplicate() const;
  // Writes every byte; interrupted writes are repeated, a write that takes nothing fails.
  Result<void> write_all(std::string_view bytes) const;
  // Reads what is there, at most `size` bytes, waiting for at least one; 0 at the end.
  Result<std::size_t> read_some(char* data, std::size_t size) const;

 private:
  int fd_;
};

}  // namespace wendrel::platform
