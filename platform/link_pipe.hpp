// The link pipe between the service and its local clients (the window program, the elevated
// `unlink`): one stream connection per conversation.
//
// On this platform the pipe is a Unix stream socket at a fixed path, in a folder that only root
// and the service's account can write, so nothing an ordinary user creates can take its place.
// Every local user may connect (the socket is 0666); peer credentials tell each side who the
// other is. Writes never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::platform {

// The name the pipe goes by in messages.
inline constexpr std::string_view kLinkPipeName = "\\\\.\\pipe\\Wendrel-service";

// The folder of the pipe: "Wendrel-pipe" in the ProgramData known folder.
std::filesystem::path link_pipe_folder();
// The pipe itself: "Wendrel-service" in that folder.
std::filesystem::path link_pipe_path();

// Who is at the other end of a connection, as the system tells it when the connection was made.
struct PeerCredentials {
  std::uint32_t pid = 0;  // 0 when it cannot be told
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t session = 0;  // the process's session id; 0 when it cannot be told
  bool known = false;         // false: the system did not say (every field 0)
};

// One end of a connection; closed when released.
class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(int fd) : fd_(fd) {}
  PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads at most `into.size()` bytes, blocking until some arrive; 0 at the end of the stream.
  // Error: the system's (kind ConnectionReset for a reset connection).
  Result<std::size_t> read(std::span<char> into) const;
  // Writes every byte, blocking while the peer does not read. Error: the system's.
  Result<void> write_all(std::string_view bytes) const;
  // Ends both directions at once: a read or write blocked on this connection, in any thread,
  // fails or ends. Safe to call from another thread while the connection is in use.
  void shutdown() const;
  void close();

  // The credentials of the process at the other end.
  PeerCredentials peer() const;

 private:
  int fd_ = -1;
};

// The listening end at a path.
class PipeListener {
 public:
  PipeListener() = default;
  PipeListener(PipeListener&& other) noexcept;
  PipeListener& operator=(PipeListener&& other) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // Listens at `path` as the first and only instance (the folder is checked by the caller,
  // `check_link_pipe_folder`). A live listener at the path already: the system's "Address already
  // in use". A socket file nobody listens on any more is replaced; any other file at the path is
  // refused ("{path} is not a socket").
  static Result<PipeListener> create(const std::filesystem::path& path);

  int fd() const { return fd_; }
  // The next client waiting, or none when no client waits now (the listener never blocks).
  // Error: the system's (EMFILE, ...).
  Result<std::optional<PipeConnection>> try_accept() const;

 private:
  explicit PipeListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Makes sure the pipe's folder exists, belongs to the service's account (mode 0755) and that only
// root and the service's account can write it: creates it when missing (only root can); refuses
// a folder that is a link, is owned by another account, or that others may write; root gives a
// folder of its own to the service's account, the service repairs the mode of its own folder and
// names the command that gives it back a folder it does not own ("{folder} belongs to user {uid},
// not to the service's account, ... `sudo wendrel install --start`").
Result<void> check_link_pipe_folder(const std::filesystem::path& folder);

// Takes the pipe's folder away from the service's account once the service is removed: the
// socket and the folder are deleted; a folder that still holds something else becomes root's,
// written by no one else. A missing folder is fine; anything else at the path is left alone.
// Errors: the system's under "remove {folder}".
Result<void> remove_link_pipe_folder(const std::filesystem::path& folder);

// Whether a pipe server running as `uid` is the service: root or the service's account
// (`service_account`, which the caller takes from the service manager first). Who owns the pipe's
// folder says nothing: a user can make a folder of its own anywhere it may write.
bool is_link_pipe_server(std::uint32_t uid);

// Opens the pipe at `path` without asking who serves it: the caller checks `peer()` before it
// writes anything. Errors: when no pipe is there or nothing listens on it, "the Wendrel service
// does not answer at {path} ({system error}); start it with `wendrel start`, and if it runs
// already, give it back its pipe folder as root: `sudo wendrel install --start`"; else the
// system's.
Result<PipeConnection> connect_pipe(const std::filesystem::path& path);

// Opens the pipe at `path` and checks that the process serving it is the service
// (`is_link_pipe_server`). Errors: those of `connect_pipe`; "the process serving the link pipe is
// not the service (user {uid})" when another user serves it.
Result<PipeConnection> connect_link_pipe(const std::filesystem::path& path);

}  // namespace wendrel::platform
