// A non-blocking socket that carries one JSON object a line both ways, for the daemon's poll
// loop: reads collect into lines, writes queue until the socket takes them.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/scm_protocol.hpp"
#include "support/json.hpp"

namespace wendrel::platform::scm {

class LineSocket {
 public:
  LineSocket() = default;
  explicit LineSocket(int fd) : fd_(fd) {}
  LineSocket(LineSocket&& other) noexcept;
  LineSocket& operator=(LineSocket&& other) noexcept;
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  ~LineSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  bool has_output() const { return !out_.empty(); }

  void close();
  // Queues one line; false when a text in it is not UTF-8.
  bool queue(const Json& value);
  // Writes what the socket takes now; false when the peer is gone.
  bool flush();

  enum class Read { Data, Nothing, Closed };
  // Reads one chunk of what has arrived: Closed at the end of the stream, on an error or on an
  // over-long line.
  Read fill();
  std::optional<std::string> next_line() { return in_.next_line(); }

 private:
  int fd_ = -1;
  LineBuffer in_;
  std::string out_;
};

}  // namespace wendrel::platform::scm
