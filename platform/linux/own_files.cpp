/*
 * Creates and opens files and folders that only the effective user owns and can reach, refusing
 * symlinks, foreign owners and open modes. private_temp_folder makes a per-user folder under the
 * temp directory through make_private_folder, which accepts a folder only after
 * is_own_private_folder approves it. write_own_file goes through open_own_file, which keeps only a
 * regular, singly linked file with no group or other bits; anything else at the path is unlinked
 * and the open tried once more.
 */
#include "platform/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace wendrel::platform {

bool is_own_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a symlink, so a link at dir is not a directory here; any stat error
  // answers false.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Group and other write bits (022) must be clear; read and execute for others are allowed.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool make_private_folder(const std::filesystem::path& dir) {
  // An existing folder is accepted only if the check below finds it owned and private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_own_private_folder(dir);
}

std::optional<std::filesystem::path> private_temp_folder(std::string_view name) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // e.g. name "app" for euid 1000 gives "app-1000" under the temp directory.
  const std::string base = std::string(name) + "-" + std::to_string(::geteuid());
  if (make_private_folder(temp / base)) return temp / base;

  // The name is taken: one folder of a new name for the rest of this process.
  static std::mutex mutex;
  static std::optional<std::filesystem::path> made;
  const std::lock_guard lock(mutex);
  // The folder made earlier is reused only while it sits under the same temp directory and is
  // still private.
  if (made && made->parent_path() == temp && is_own_private_folder(*made)) return made;
  const std::string pattern = (temp / (base + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp fills in the XXXXXX in the buffer and creates the folder with mode 0700.
  if (::mkdtemp(buffer.data()) == nullptr) return std::nullopt;
  made = std::filesystem::path(buffer.data());
  return made;
}

int open_own_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symlink fail with ELOOP; mode 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      // st_nlink == 1 refuses a hard link to a file that lives elsewhere too.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          st.st_nlink == 1 && (st.st_mode & 077) == 0) {
        return fd;
      }
      ::close(fd);
    } else if (errno != ELOOP && errno != EACCES && errno != EPERM && errno != EISDIR &&
               errno != ENXIO && errno != EWOULDBLOCK) {
      // Errors a wrong kind of entry at the path can give fall through to the unlink; every other
      // error ends the call.
      return -1;
    }
    // The rejected entry is removed so the second attempt creates a fresh file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;  // something keeps coming back in its place
  return -1;
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes,
                            OwnWrite how) {
  const int fd = open_own_file(path);
  if (fd < 0) return fail(Error::from_code(std::error_code(errno, std::generic_category())));
  const bool placed =
      how == OwnWrite::Append ? ::lseek(fd, 0, SEEK_END) >= 0 : ::ftruncate(fd, 0) == 0;
  int error = placed ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return fail(Error::from_code(std::error_code(error, std::generic_category())));
  return {};
}

}  // namespace wendrel::platform
