/*
 * Reports a path's owner, not following links, as an identifier through sid_of_uid, and treats an
 * effective uid of 0 as elevated.
 */
#include "platform/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/fd_access.hpp"

namespace wendrel::platform {

Result<std::string> owner_sid(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(detail::last_error());
  return sid_of_uid(st.st_uid);
}

bool is_elevated() {
  return ::geteuid() == 0;
}

}  // namespace wendrel::platform
