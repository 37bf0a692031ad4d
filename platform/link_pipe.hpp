// The link pipe between the service and its local clients (the window program, the elevated
// `unlink`): one stream connection per conversation, one conversation at a time.
//
// On Windows the pipe is the named pipe "\\.\pipe\Wendrel-service": one instance, created first
// by the service with a descriptor that denies network logons and lets only SYSTEM, LOCAL
// SERVICE, Administrators and interactive users in; the system itself refuses a second client
// while one is connected.
//
// On Linux the pipe is a Unix stream socket at a fixed path, in a folder that only root and the
// service's account can write, so nothing an ordinary user creates can take its place. Every
// local user may connect (the socket is 0666); peer credentials tell each side who the other is.
// Writes never raise SIGPIPE. Clients that connect while a conversation runs are turned away by
// the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::platform {

// The name the pipe goes by in messages.
inline constexpr std::string_view kLinkPipeName = "\\\\.\\pipe\\Wendrel-service";

// The folder of the pipe: "Wendrel-pipe" in the ProgramData known folder on Linux; the system's
// pipe namespace "\\.\pipe" on Windows.
std::filesystem::path link_pipe_folder();
// The pipe itself: "Wendrel-service" in that folder.
std::filesystem::path link_pipe_path();

// Who is at the other end of a connection, as the system tells it.
struct PeerCredentials {
  std::uint32_t pid = 0;      // 0 when it cannot be told
  std::uint32_t uid = 0;      // Linux only
  std::uint32_t gid = 0;      // Linux only
  std::uint32_t session = 0;  // the process's session id; 0 when it cannot be told
  bool known = false;         // false: the system did not say who it is (every field 0)
};

// An event that stays set once set; the pipe's waits end when one they watch is set. Any thread
// may set it.
class PipeEvent {
 public:
  PipeEvent();
  ~PipeEvent();
  PipeEvent(const PipeEvent&) = delete;
  PipeEvent& operator=(const PipeEvent&) = delete;

  // False when the system gave no event: it can then never be waited for.
  bool valid() const;
  void set() const;
  bool is_set() const;
  // Waits up to `time` for the event; whether it is set.
  bool wait(std::chrono::milliseconds time) const;

  std::intptr_t native() const { return native_; }

 private:
  std::intptr_t native_;
};

// One end of a connection; closed when released.
class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(std::intptr_t native) : native_(native) {}
  PipeConnection(PipeConnection&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection() { close(); }

  bool is_open() const { return native_ != -1; }

  // Reads at most `into.size()` bytes, blocking until some arrive; 0 at the end of the stream.
  // Error: the system's (kind ConnectionReset for a reset connection).
  Result<std::size_t> read(std::span<char> into) const;
  // Writes every byte, blocking while the peer does not read. Error: the system's.
  Result<void> write_all(std::string_view bytes) const;
  // Cuts the connection: a read or write blocked on it, in any thread, fails or ends. Safe to
  // call from another thread while the connection is in use.
  void shutdown() const;
  // The server's end of a conversation: waits until the client has read what was written, then
  // disconnects it, so the pipe can take the next client. May block while the client does not
  // read; `shutdown` from another thread ends the wait. The connection stays open.
  void finish() const;
  void close();

  // The process at the other end: for the server the client, for a client the server.
  PeerCredentials peer() const;
  // The server's test of its client: whether it is an elevated administrator of this computer
  // (a member of Administrators whose token is not filtered; on Linux: root). Only after the
  // client has written to the connection.
  bool client_is_admin() const;

 private:
  std::intptr_t native_ = -1;
};

// The server's end: the pipe created once, taking one client after another.
class PipeListener {
 public:
  PipeListener() = default;
  PipeListener(PipeListener&& other) noexcept;
  PipeListener& operator=(PipeListener&& other) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // Creates the pipe at `path` as its first and only instance. When any process has a pipe of
  // that name already: the system's error (Windows: access denied; Linux: "Address already in
  // use"; the folder is checked by the caller with `check_link_pipe_folder`). On Linux a socket
  // file nobody listens on any more is replaced, and any other file at the path is refused
  // ("{path} is not a socket").
  static Result<PipeListener> create(const std::filesystem::path& path);

  // Waits for the next client; none once `stop` is set. Error: the system's (the caller pauses
  // and waits again).
  Result<std::optional<PipeConnection>> accept(const PipeEvent& stop) const;
  // Waits up to `time` while a conversation runs, until one of `events` is set (true then). A
  // client that connects meanwhile is turned away at once, unless `hold_clients` says so when it
  // comes (then it waits for its turn).
  bool wait_during_conversation(std::initializer_list<const PipeEvent*> events,
                                std::chrono::milliseconds time,
                                const std::function<bool()>& hold_clients) const;

 private:
  PipeListener(std::intptr_t native, std::filesystem::path path)
      : native_(native), path_(std::move(path)) {}
  std::intptr_t native_ = -1;
  std::filesystem::path path_;
};

// Makes sure the pipe's folder exists, belongs to the service's account (mode 0755) and that only
// root and the service's account can write it: creates it when missing (only root can); refuses
// a folder that is a link, is owned by another account, or that others may write; root gives a
// folder of its own to the service's account, the service repairs the mode of its own folder and
// names the command that gives it back a folder it does not own ("{folder} belongs to user {uid},
// not to the service's account, ... `sudo wendrel install --start`"). Windows: nothing to do (the
// pipe's own descriptor and its first-instance creation guard it).
Result<void> check_link_pipe_folder(const std::filesystem::path& folder);

// Takes the pipe's folder away from the service's account once the service is removed: the
// socket and the folder are deleted; a folder that still holds something else becomes root's,
// written by no one else. A missing folder is fine; anything else at the path is left alone.
// Errors: the system's under "remove {folder}". Windows: nothing to remove (the pipe namespace is
// the system's).
Result<void> remove_link_pipe_folder(const std::filesystem::path& folder);

// Whether a pipe server running as `uid` is the service: root or the service's account
// (`service_account`, which the caller takes from the service manager first). Who owns the pipe's
// folder says nothing: a user can make a folder of its own anywhere it may write. Linux only:
// Windows knows the service by its process (`connect_link_pipe`).
bool is_link_pipe_server(std::uint32_t uid);

// Opens the pipe at `path` without asking who serves it: the caller checks `peer()` before it
// writes anything. Errors: when no pipe is there or nothing listens on it, "the Wendrel service
// does not answer at {path} ({system error}); start it with `wendrel start`, and if it runs
// already, give it back its pipe folder as root: `sudo wendrel install --start`"; else the
// system's.
Result<PipeConnection> connect_pipe(const std::filesystem::path& path);

// Opens the pipe at `path` and checks that the process serving it is the service: on Windows the
// running service "Wendrel"'s process, on Linux a process of root or the service's account
// (`is_link_pipe_server`). Errors: those of `connect_pipe`; "the process serving the link pipe is
// not the service (user {uid})" when another user serves it.
Result<PipeConnection> connect_link_pipe(const std::filesystem::path& path);

}  // namespace wendrel::platform
