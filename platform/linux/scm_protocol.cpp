/*
 * Provides the line protocol the daemon and its clients share. It covers the socket path, a buffer
 * that splits a stream into newline-ended lines with a bound on line length, blocking send and
 * read helpers, and conversions between JSON objects and statuses, configurations and failure
 * actions. Each member reader accepts a value only when it has the expected JSON kind. Each
 * from_json gives none when any member is missing or has the wrong kind.
 */
#include "platform/linux/scm_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

namespace wendrel::platform::scm {

std::string socket_path() {
  const std::string variable(kServiceManagerSocketVariable);
  const char* value = std::getenv(variable.c_str());
  // An empty variable counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return std::string(kDefaultServiceManagerSocket);
}

// open_length_ counts bytes since the last newline across calls, so a line split over several
// chunks is bounded as a whole. With kMaxLine bytes already pending, one more byte that is not a
// newline fails, and none of that chunk is kept.
bool LineBuffer::append(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      open_length_ = 0;
    } else if (++open_length_ > kMaxLine) {
      return false;
    }
  }
  data_.append(data, size);
  return true;
}

// Gives the text before the first newline, without the newline, and drops both from the buffer; an
// empty line gives an empty string, while a partial line gives none and waits.
std::optional<std::string> LineBuffer::next_line() {
  const auto end = data_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = data_.substr(0, end);
  data_.erase(0, end + 1);
  return line;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Blocking send that retries on EINTR and sends again after partial writes; any other error is
    // failure.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lines already buffered are returned before anything more is read; the end of the stream, an
// error or an over-long line gives none.
std::optional<std::string> read_line(int fd, LineBuffer& buffer) {
  for (;;) {
    if (auto line = buffer.next_line()) return line;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (!buffer.append(chunk, static_cast<std::size_t>(n))) return std::nullopt;
  }
}

std::optional<std::string> to_line(const Json& value) {
  try {
    std::string line = value.dump();
    // The newline is what LineBuffer splits on at the other end.
    line.push_back('\n');
    return line;
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

std::optional<Json> parse_object(std::string_view line) {
  auto parsed = parse_json(line);
  // Only objects pass; valid JSON that is an array, number or string gives none.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::uint64_t> member_u64(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) {
    // A signed integer passes only when it is 0; negative numbers and floats give none.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == 0) return 0;
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

std::optional<std::uint32_t> member_u32(const Json& object, std::string_view name) {
  const auto n = member_u64(object, name);
  // Values above 32 bits are rejected, not truncated.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> member_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> member_bool(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Json status_to_json(const ServiceStatus& status) {
  // These member names are the ones status_from_json reads back.
  return Json{{"type", status.service_type},
              {"state", status.current_state},
              {"accepted", status.controls_accepted},
              {"exit", status.win32_exit_code},
              {"specific_exit", status.service_specific_exit_code},
              {"checkpoint", status.checkpoint},
              {"wait_hint", status.wait_hint}};
}

std::optional<ServiceStatus> status_from_json(const Json& value) {
  const auto type = member_u32(value, "type");
  const auto state = member_u32(value, "state");
  const auto accepted = member_u32(value, "accepted");
  const auto exit = member_u32(value, "exit");
  const auto specific = member_u32(value, "specific_exit");
  const auto checkpoint = member_u32(value, "checkpoint");
  const auto wait_hint = member_u32(value, "wait_hint");
  // All seven members must be present and fit in 32 bits.
  if (!type || !state || !accepted || !exit || !specific || !checkpoint || !wait_hint) {
    return std::nullopt;
  }
  ServiceStatus status;
  status.service_type = *type;
  status.current_state = *state;
  status.controls_accepted = *accepted;
  status.win32_exit_code = *exit;
  status.service_specific_exit_code = *specific;
  status.checkpoint = *checkpoint;
  status.wait_hint = *wait_hint;
  return status;
}

Json config_to_json(const ServiceConfig& config) {
  return Json{{"service_type", config.service_type},
              {"start_type", config.start_type},
              {"error_control", config.error_control},
              {"binary_path", config.binary_path},
              {"account", config.account},
              {"display_name", config.display_name}};
}

std::optional<ServiceConfig> config_from_json(const Json& value) {
  const auto type = member_u32(value, "service_type");
  const auto start = member_u32(value, "start_type");
  const auto error_control = member_u32(value, "error_control");
  auto binary_path = member_text(value, "binary_path");
  auto account = member_text(value, "account");
  auto display_name = member_text(value, "display_name");
  if (!type || !start || !error_control || !binary_path || !account || !display_name) {
    return std::nullopt;
  }
  ServiceConfig config;
  config.service_type = *type;
  config.start_type = *start;
  config.error_control = *error_control;
  config.binary_path = std::move(*binary_path);
  config.account = std::move(*account);
  config.display_name = std::move(*display_name);
  return config;
}

Json failure_actions_to_json(const FailureActions& actions) {
  Json list = Json::array();
  for (const auto& action : actions.actions) {
    list.push_back(
        Json{{"type", static_cast<std::uint32_t>(action.type)}, {"delay_ms", action.delay_ms}});
  }
  return Json{{"reset_period_s", actions.reset_period_s}, {"actions", std::move(list)}};
}

std::optional<FailureActions> failure_actions_from_json(const Json& value) {
  const auto reset = member_u32(value, "reset_period_s");
  if (!reset) return std::nullopt;
  // reset is none for a non-object, so find only runs on objects.
  const auto it = value.find("actions");
  if (it == value.end() || !it->is_array()) return std::nullopt;
  FailureActions actions;
  actions.reset_period_s = *reset;
  for (const auto& element : *it) {
    const auto type = member_u32(element, "type");
    const auto delay = member_u32(element, "delay_ms");
    // Type numbers above RunCommand's are rejected before the cast, and one bad element rejects
    // the whole value; an empty array gives no actions.
    if (!type || !delay || *type > static_cast<std::uint32_t>(FailureActionType::RunCommand)) {
      return std::nullopt;
    }
    actions.actions.push_back(FailureAction{static_cast<FailureActionType>(*type), *delay});
  }
  return actions;
}

}  // namespace wendrel::platform::scm
