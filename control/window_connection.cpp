/*
 * Reads lines over any pair of read and write functions, and `over` binds both to one pipe
 * connection it does not own. `read_line` refills the fixed buffer only when `begin_` equals
 * `end_`, then copies up to the next newline into a growing string. It wipes each consumed span of
 * the buffer and leaves any following bytes between `begin_` and `end_` for the next call.
 */
#include "control/window_connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace wendrel {

WindowConnection::WindowConnection(ReadFn read, WriteFn write)
    : read_(std::move(read)), write_(std::move(write)) {}

WindowConnection::~WindowConnection() = default;

WindowConnection WindowConnection::over(const platform::PipeConnection& connection) {
  const platform::PipeConnection* pipe = &connection;
  return WindowConnection([pipe](std::span<char> into) { return pipe->read(into); },
                          [pipe](std::string_view bytes) { return pipe->write_all(bytes); });
}

Result<std::optional<SecretString>> WindowConnection::read_line() {
  // The line grows in a secret text; at most the limit plus one byte is taken.
  std::string line;
  line.reserve(kWindowLineLimit + 1);
  const auto wiped_failure = [&line](Error error) {
    wipe_memory(line.data(), line.size());
    return fail(std::move(error));
  };
  bool ended = false;
  for (;;) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      auto chars = std::span<char>(reinterpret_cast<char*>(buffer_.data()), buffer_.size());
      auto got = read_(chars);
      if (!got)
        return wiped_failure(std::move(got).error().context("read from the Wendrel window"));
      if (*got == 0) {
        ended = true;
        break;
      }
      end_ = *got;
    }
    const char* data = reinterpret_cast<const char*>(buffer_.data());
    // Takes at most kWindowLineLimit + 1 bytes in total: a 16384-byte line plus its newline fits
    // exactly, while a 16385th byte without a newline marks an overlong line.
    const std::size_t room = kWindowLineLimit + 1 - line.size();
    const std::size_t available = std::min(end_ - begin_, room);
    const char* start = data + begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                : available;
    line.append(start, take);
    wipe_memory(buffer_.data() + begin_, take);
    begin_ += take;
    if (newline || line.size() > kWindowLineLimit) break;
  }
  // An empty line is possible only when the stream ended first, so back() below always has a byte
  // to read.
  if (line.empty() && ended) return std::optional<SecretString>();
  if (line.back() != '\n' && line.size() > kWindowLineLimit) {
    return wiped_failure(Error("the Wendrel window sent a line longer than " +
                               std::to_string(kWindowLineLimit) + " bytes"));
  }
  // Checked only after the whole line is collected, so a multibyte character split across two
  // reads is not rejected.
  if (!is_utf8(line)) return wiped_failure(Error("the Wendrel window sent text that is not UTF-8"));
  return std::optional<SecretString>(SecretString(std::move(line)));
}

Result<void> WindowConnection::write(std::string_view bytes) {
  auto written = write_(bytes);
  if (!written) return fail(std::move(written).error().context("write to the Wendrel window"));
  return {};
}

}  // namespace wendrel
