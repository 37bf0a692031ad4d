// The service manager's wire forms: one JSON object a line, on the manager's socket (a program
// asking the manager) and on a service's control channel (the manager and the service's
// dispatcher). Shared by the client functions, the dispatcher and the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"
#include "support/json.hpp"

namespace wendrel::platform::scm {

// The longest line either side accepts; a longer one ends the conversation.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Set by the manager in a service's environment: the number of the control channel's descriptor,
// and the service account as "uid:gid" (so the service knows which account is LOCAL SERVICE).
inline constexpr std::string_view kChannelVariable = "WENDREL_SCM_CHANNEL";
inline constexpr std::string_view kServiceAccountVariable = "WENDREL_SCM_SERVICE_ACCOUNT";

// The manager's socket: WENDREL_SCM_SOCKET when set and not empty, else the default.
std::string socket_path();

// Collects bytes and hands out complete lines (without the line break).
class LineBuffer {
 public:
  // Appends bytes; false once a line has grown beyond kMaxLine.
  bool append(const char* data, std::size_t size);
  // The next complete line, if one is there.
  std::optional<std::string> next_line();

 private:
  std::string data_;
  std::size_t open_length_ = 0;  // bytes of the line not yet ended
};

// Writes all of `bytes` to the blocking socket `fd` without raising SIGPIPE. False when the peer
// is gone or on any other failure.
bool send_all(int fd, std::string_view bytes);

// Reads from the blocking socket `fd` until `buffer` holds a complete line; none at the end of
// the stream, on a read error or on an over-long line.
std::optional<std::string> read_line(int fd, LineBuffer& buffer);

// The value as one line with its line break; none when a text in it is not UTF-8.
std::optional<std::string> to_line(const Json& value);

// Parses one line into an object; none when it is not a JSON object.
std::optional<Json> parse_object(std::string_view line);

Json status_to_json(const ServiceStatus& status);
std::optional<ServiceStatus> status_from_json(const Json& value);

Json config_to_json(const ServiceConfig& config);
std::optional<ServiceConfig> config_from_json(const Json& value);

Json failure_actions_to_json(const FailureActions& actions);
std::optional<FailureActions> failure_actions_from_json(const Json& value);

// Member readers of an object that give none when the member is absent or of another type.
std::optional<std::uint32_t> member_u32(const Json& object, std::string_view name);
std::optional<std::uint64_t> member_u64(const Json& object, std::string_view name);
std::optional<std::string> member_text(const Json& object, std::string_view name);
std::optional<bool> member_bool(const Json& object, std::string_view name);

}  // namespace wendrel::platform::scm
