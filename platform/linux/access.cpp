#include "platform/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/identity.hpp"
#include "platform/linux/fd_access.hpp"

namespace wendrel::platform {
namespace detail {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Removes one extended access list; a file system without such lists has none to remove.
Result<void> remove_acl(int fd, const char* name) {
  if (::fremovexattr(fd, name) == 0) return {};
  const int code = errno;
  if (code == ENODATA || code == ENOTSUP || code == EOPNOTSUPP) return {};
  return fail(error_of(code));
}

Result<void> remove_acls(int fd, bool directory) {
  if (auto r = remove_acl(fd, kAccessAcl); !r) return r;
  if (directory) return remove_acl(fd, kDefaultAcl);
  return {};
}

Result<void> set_owner(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) != 0) return fail(last_error());
  return {};
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail(last_error());
  return {};
}

// The group the service reads and writes through; only an elevated process can hand files to it.
gid_t target_group(const struct stat& st, const Account& service) {
  return is_elevated() ? service.gid : st.st_gid;
}

// Whether the service, running as its own account, reaches the file through its group.
bool service_group(gid_t gid, const Account& service) {
  return service.uid != 0 && gid == service.gid;
}

}  // namespace

Error error_of(int code) {
  return Error::from_code(std::error_code(code, std::system_category()));
}

Error last_error() {
  return error_of(errno);
}

Result<void> change_access_fd(int fd, Access access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) return fail(error_of(EINVAL));
  const Account service = service_account();
  const uid_t keep_uid = static_cast<uid_t>(-1);
  const gid_t group = target_group(st, service);
  const bool shared = service_group(group, service);

  switch (access) {
    case Access::OwnerAdministrators:
      return set_owner(fd, 0, static_cast<gid_t>(-1));

    case Access::Secret: {
      // Narrow first, so that no step on the way grants more than the final access: only the
      // owner while the group changes, then the service's group gets its read right.
      if (auto r = set_mode(fd, S_IRUSR | S_IWUSR); !r) return r;
      if (auto r = remove_acls(fd, directory); !r) return r;
      if (auto r = set_owner(fd, is_elevated() ? 0 : keep_uid, group); !r) return r;
      if (!shared) return {};
      return set_mode(fd, S_IRUSR | S_IWUSR | S_IRGRP);
    }

    case Access::StateDir:
    case Access::Inherited: {
      if (auto r = remove_acls(fd, directory); !r) return r;
      const uid_t owner = (access == Access::StateDir && is_elevated()) ? 0 : keep_uid;
      if (auto r = set_owner(fd, owner, group); !r) return r;
      // 0664 for a file, 0775 for a folder; without the service's group 0644 and 0755. The
      // service changes a file through its group (it appends to its log in place).
      mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
      if (shared) mode |= S_IWGRP;
      if (directory) mode |= S_IXUSR | S_IXGRP | S_IXOTH;
      return set_mode(fd, mode);
    }
  }
  return fail(error_of(EINVAL));
}

}  // namespace detail

Result<void> change_access(const std::filesystem::path& path, Access access) {
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a planted pipe from blocking the open, and the
  // type check then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(detail::last_error());
  Result<void> result = detail::change_access_fd(fd, access);
  ::close(fd);
  return result;
}

}  // namespace wendrel::platform
