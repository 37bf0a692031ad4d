/*
 * Carries the Unix-socket "link pipe" between the Wendrel service and its clients. The socket sits
 * in a folder under ProgramData that check_link_pipe_folder creates or repairs so it belongs to
 * the service's account, and remove_link_pipe_folder takes down. PipeListener::create replaces a
 * stale socket but refuses a live one, binds it, opens it to every user and listens without
 * blocking, so try_accept can poll. Clients call connect_link_pipe, which connects and then checks
 * through SO_PEERCRED that the server runs as root or as the service's account. PipeConnection
 * wraps a connected descriptor for reads, whole writes and peer credentials.
 */
#include "platform/link_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/fd_access.hpp"
#include "platform/path_text.hpp"

namespace wendrel::platform {
namespace {

using detail::error_of;
using detail::last_error;

// The path must fit sun_path with its terminating NUL, so with Linux's 108-byte field at most 107
// characters are accepted; an empty path is rejected as well.
Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return fail(Error("the pipe path is too long: " + path_text(path), ErrorKind::InvalidInput));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int new_socket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Whether something listens at `path` now.
bool listener_alive(const sockaddr_un& address) {
  // Only a connect that succeeds counts as alive; a refusal, any other error, or a socket that
  // cannot be made counts as dead. The probe connection is closed at once.
  const int fd = new_socket();
  if (fd < 0) return false;
  const bool alive =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return alive;
}

std::uint32_t session_of(pid_t pid) {
  // getsid fails with -1, for example when the process has already ended, and that becomes 0.
  const pid_t session = ::getsid(pid);
  return session > 0 ? static_cast<std::uint32_t>(session) : 0;
}

// The error of a pipe nobody answers at, with what to do.
Error unanswered_pipe(const std::filesystem::path& path, const Error& cause) {
  // Keeps the cause's kind so callers can still tell the failure apart.
  return Error("the Wendrel service does not answer at " + path_text(path) + " (" +
                   cause.display() +
                   "); start it with `wendrel start`, and if it runs already, give it back its "
                   "pipe folder as root: `sudo wendrel install --start`",
               cause.kind());
}

}  // namespace

std::filesystem::path link_pipe_folder() {
  const auto data = known_folder_path(KnownFolder::ProgramData);
  // With the default ProgramData this gives "/var/lib/Wendrel-pipe".
  return data.value_or(program_data_fallback()) / "Wendrel-pipe";
}

std::filesystem::path link_pipe_path() {
  return link_pipe_folder() / "Wendrel-service";
}

// The current descriptor is closed first.
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Returns 0 at end of stream and retries EINTR; ECONNRESET keeps its message but gets the
// ConnectionReset kind.
Result<std::size_t> PipeConnection::read(std::span<char> into) const {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    const int code = errno;
    Error error = error_of(code);
    if (code == ECONNRESET) return fail(Error(error.message(), ErrorKind::ConnectionReset));
    return fail(std::move(error));
  }
}

Result<void> PipeConnection::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(Error("the pipe accepted no bytes", ErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void PipeConnection::shutdown() const {
  // Ends both directions while keeping the descriptor open; a read blocked on it then returns end
  // of stream.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PipeConnection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PeerCredentials PipeConnection::peer() const {
  PeerCredentials peer;
  ucred cred{};
  socklen_t size = sizeof(cred);
  // On failure `known` stays false and the other fields keep their defaults.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
    return peer;
  }
  peer.known = true;
  peer.pid = cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  // The session is looked up by the peer's pid, and is 0 when the kernel gave no pid or the lookup
  // fails.
  peer.session = cred.pid > 0 ? session_of(cred.pid) : 0;
  return peer;
}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PipeListener::~PipeListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PipeListener> PipeListener::create(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::move(address).failure();

  struct stat st {};
  // lstat rather than stat, so a link at the path is refused as not a socket instead of being
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(Error(path_text(path) + " is not a socket", ErrorKind::PermissionDenied));
    }
    // First instance only: a live server keeps its pipe; a socket left by a server that ended
    // is ours to replace.
    if (listener_alive(*address)) return fail(error_of(EADDRINUSE));
    // ENOENT is accepted because the stale socket may have been removed meanwhile.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error());
  } else if (errno != ENOENT) {
    return fail(last_error());
  }

  // Non-blocking so that try_accept can poll.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_error());
  // The listener owns fd from here, so every early return closes it.
  PipeListener listener(fd, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return fail(last_error());
  }
  // Every local user may connect; the folder keeps everyone else from replacing it.
  if (::chmod(path.c_str(), 0666) != 0) return fail(last_error());
  // At most 16 pending connections wait in the queue.
  if (::listen(fd, 16) != 0) return fail(last_error());
  return listener;
}

Result<std::optional<PipeConnection>> PipeListener::try_accept() const {
  for (;;) {
    // Accepted sockets do not inherit the listener's O_NONBLOCK, so connections block.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<PipeConnection>(PipeConnection(fd));
    // ECONNABORTED means a client gave up before being accepted, so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // No pending client gives an empty optional, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<PipeConnection>();
    return fail(last_error());
  }
}

// Makes sure the folder exists, is a real folder, cannot be written by accounts other than root
// and the service's, and ends owned by the service's account with mode 0755. Only root can create
// a missing folder. A folder owned by root:root with mode 0775 passes the trust check but is not
// right, so root hands it to the service.
Result<void> check_link_pipe_folder(const std::filesystem::path& folder) {
  const Account service = service_account();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(last_error().context("inspect " + path_text(folder)));
    if (::geteuid() != 0) {
      return fail(error_of(ENOENT).context(
          "the pipe folder " + path_text(folder) +
          " is missing and only root can make it (run `wendrel install` as root)"));
    }
    // EEXIST is accepted because the folder may have been made meanwhile; the fresh folder is then
    // checked like an existing one.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(last_error().context("create " + path_text(folder)));
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(last_error().context("open " + path_text(folder)));
    // Works through a descriptor opened with O_NOFOLLOW, so a link swapped in is never followed.
    const bool owned = ::fchown(fd, service.uid, service.gid) == 0 && ::fchmod(fd, 0755) == 0;
    // If fchown fails, fchmod is skipped, so errno still holds fchown's error; it is used only
    // when owned is false.
    const Error error = last_error();
    ::close(fd);
    if (!owned) return fail(error.context("give " + path_text(folder) + " to the service"));
    if (::lstat(folder.c_str(), &st) != 0) return fail(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error(path_text(folder) + " is not a folder", ErrorKind::PermissionDenied));
  }
  const bool owner_trusted = st.st_uid == 0 || (service.uid != 0 && st.st_uid == service.uid);
  // The service's uid and gid count only when nonzero, so an unknown account adds nothing beyond
  // root.
  const bool group_trusted = st.st_gid == 0 || (service.gid != 0 && st.st_gid == service.gid);
  if (!owner_trusted || (st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && !group_trusted)) {
    return fail(
        Error(path_text(folder) + " may be written by accounts other than root and the service's",
              ErrorKind::PermissionDenied));
  }
  const bool right =
      st.st_uid == service.uid && st.st_gid == service.gid && (st.st_mode & 07777) == 0755;
  if (right) return {};
  // A folder root holds (left by an install that could not ask the service manager for the
  // service's account) or one with another mode: root gives it to the service, the service
  // repairs the mode of its own; the service cannot take root's, and says what does.
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) {
    // Only the owner or root may change a folder's mode, so a non-root process cannot fix one it
    // does not own.
    return fail(Error(path_text(folder) + " belongs to user " + std::to_string(st.st_uid) +
                          ", not to the service's account, so the service cannot make its pipe "
                          "there; give it back as root: `sudo wendrel install --start`",
                      ErrorKind::PermissionDenied));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_error().context("open " + path_text(folder)));
  // A non-root caller skips the chown and only sets the mode: a service-owned folder with mode
  // 0700 becomes 0755.
  const bool owned =
      (::geteuid() != 0 || ::fchown(fd, service.uid, service.gid) == 0) && ::fchmod(fd, 0755) == 0;
  const Error error = last_error();
  ::close(fd);
  if (!owned) return fail(error.context("give " + path_text(folder) + " to the service"));
  return {};
}

// A missing path, or one that is not a folder, counts as success and is left alone. Only a socket
// at the service's socket name is removed. If other entries remain, the folder is given back to
// root:root with mode 0755 instead of being removed.
Result<void> remove_link_pipe_folder(const std::filesystem::path& folder) {
  const std::string context = "remove " + path_text(folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_error().context(context));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  const std::filesystem::path socket = folder / link_pipe_path().filename();
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(socket.c_str()) != 0) {
    return fail(last_error().context(context));
  }
  if (::rmdir(folder.c_str()) == 0) return {};
  // POSIX lets rmdir on a non-empty folder fail with either ENOTEMPTY or EEXIST.
  if (errno != ENOTEMPTY && errno != EEXIST) return fail(last_error().context(context));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_error().context(context));
  const bool given_back = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0755) == 0;
  const Error error = last_error();
  ::close(fd);
  if (!given_back) return fail(error.context(context));
  return {};
}

bool is_link_pipe_server(std::uint32_t uid) {
  // Root always counts; a service uid of 0 adds nothing beyond that.
  if (uid == 0) return true;
  const Account service = service_account();
  return service.uid != 0 && uid == service.uid;
}

Result<PipeConnection> connect_pipe(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::move(address).failure();
  const int fd = new_socket();
  if (fd < 0) return fail(last_error());
  PipeConnection connection(fd);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) break;
    if (errno == EINTR) continue;
    const int code = errno;
    // No pipe, or a socket nobody listens on: the service does not run or could not make it.
    if (code == ENOENT || code == ECONNREFUSED) return fail(unanswered_pipe(path, error_of(code)));
    return fail(error_of(code));
  }
  return connection;
}

// A peer whose credentials cannot be read is refused like a foreign one; the connection is then
// closed by its destructor.
Result<PipeConnection> connect_link_pipe(const std::filesystem::path& path) {
  auto connection = connect_pipe(path);
  if (!connection) return connection;
  const PeerCredentials peer = connection->peer();
  if (!peer.known || !is_link_pipe_server(peer.uid)) {
    return fail(Error("the process serving the link pipe is not the service (user " +
                          std::to_string(peer.uid) + ")",
                      ErrorKind::PermissionDenied));
  }
  return connection;
}

}  // namespace wendrel::platform
