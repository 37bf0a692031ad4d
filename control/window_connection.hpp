// One link conversation's two ends: a reader with an 8192-byte buffer, from which lines are read,
// and a writer that writes every line unbuffered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/link_pipe.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel {

// The longest line a client may send, without its "\n".
inline constexpr std::size_t kWindowLineLimit = 16384;

class WindowConnection {
 public:
  // Reads some bytes (0: the end of the stream).
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  // Writes every byte.
  using WriteFn = std::function<Result<void>(std::string_view)>;

  WindowConnection(ReadFn read, WriteFn write);
  // Both ends on one pipe connection, which the caller keeps open while this is used.
  static WindowConnection over(const platform::PipeConnection& connection);
  ~WindowConnection();
  WindowConnection(const WindowConnection&) = delete;
  WindowConnection& operator=(const WindowConnection&) = delete;

  // One line: the bytes up to and with the first "\n", or up to the end of the stream; bytes
  // after the "\n" stay for the next call. None when the stream ended before any byte.
  // Errors: "read from the Wendrel window" over the system's error; "the Wendrel window sent a
  // line longer than 16384 bytes"; "the Wendrel window sent text that is not UTF-8". The line
  // may carry a password: it is a secret, and the buffer is wiped as it is used.
  Result<std::optional<SecretString>> read_line();

  // Writes all of `bytes`. Error: "write to the Wendrel window" over the system's error.
  Result<void> write(std::string_view bytes);

 private:
  ReadFn read_;
  WriteFn write_;
  SecretBytes buffer_{8192};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

// `WindowConnection::read_line`, under the name the protocol gives it.
inline Result<std::optional<SecretString>> read_window_line(WindowConnection& connection) {
  return connection.read_line();
}

}  // namespace wendrel
