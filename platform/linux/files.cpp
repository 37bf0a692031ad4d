/*
 * Wraps POSIX file calls into Result-returning helpers for metadata, directory listing and
 * creation, renames, removal, folder flushing and whole-file reads, plus NewFile, a move-only
 * owner of a freshly created file's descriptor. Where cleanup such as closedir, rmdir or unlink
 * follows a failure, the errno is captured first so the reported error is the original one. A
 * NewFile is made by create, then written with write_all, flushed with sync and closed; the
 * destructor closes it if the caller did not. Fd and NewFile both use -1 for "no descriptor", and
 * every close path checks it.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/fd_access.hpp"

namespace wendrel::platform {
namespace {

using detail::error_of;
using detail::last_error;

// Keeps only the permission, setuid, setgid and sticky bits (07777) of st_mode, since the file
// type goes into m.type; Link can only come from an lstat result, because stat follows links.
Metadata to_metadata(const struct stat& st) {
  Metadata m;
  if (S_ISREG(st.st_mode)) {
    m.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.type = FileType::Link;
  } else {
    m.type = FileType::Other;
  }
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mode = st.st_mode & 07777u;
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

// Follows symbolic links, so a link to a folder counts as a folder; any stat failure counts as not
// a folder.
bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // Takes ownership of fd; a negative value is held but never closed, and copying is deleted so
  // the descriptor is closed exactly once.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Follows symbolic links and describes their target; link_metadata below describes the link
// itself.
Result<Metadata> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  return to_metadata(st);
}

Result<Metadata> link_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
  return to_metadata(st);
}

// Any stat failure gives false, not only ENOENT, and a dangling link reports false because stat
// follows it.
bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns bare entry names without the dir prefix, in the order readdir gives them.
Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return fail(last_error());
  std::vector<std::filesystem::path> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and only a
    // nonzero value afterwards marks a failure.
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int code = errno;
      ::closedir(stream);
      if (code != 0) return fail(error_of(code));
      return names;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
}

// Creates missing parents first, each with mode 0755 narrowed by the umask; a folder already there
// returns success at once. For "a/b/c" where only "a" exists, the call recurses into "a/b", which
// finds "a", makes "a/b", and then "a/b/c" is made.
Result<void> create_directories(const std::filesystem::path& dir) {
  if (names_directory(dir)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // "a/b/" names the folder "a/b".
  if (!dir.has_filename() && !parent.empty() && parent != dir)
    return platform::create_directories(parent);
  // A parent that is there but no folder makes the mkdir below fail with "Not a directory".
  if (!parent.empty() && parent != dir && !platform::exists(parent)) {
    if (auto r = platform::create_directories(parent); !r) return r;
  }
  // The recursion ends at a parent that exists or at a root, whose parent_path is itself.
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  const int code = errno;
  // Made meanwhile by someone else, or a trailing separator named the folder just made.
  if (code == EEXIST && names_directory(dir)) return {};
  return fail(error_of(code));
}

// Not recursive, and fails with EEXIST on a folder already there without touching it; every later
// failure removes the folder it just made.
Result<void> create_directory(const std::filesystem::path& dir, Access access) {
  // Only the owner can reach the folder until its access is in place.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(last_error());
  // O_NOFOLLOW makes the open fail if the path was swapped for a link after mkdir, so access is
  // never changed on a link's target.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error error = last_error();
    ::rmdir(dir.c_str());
    return fail(std::move(error));
  }
  Result<void> result = detail::change_access_fd(fd, access);
  ::close(fd);
  if (!result) ::rmdir(dir.c_str());
  return result;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return {};
}

// RENAME_NOREPLACE makes the call fail with EEXIST rather than overwrite an existing `to`.
Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_error());
  }
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_error());
  return {};
}

Result<void> remove_directory(const std::filesystem::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return fail(last_error());
  return {};
}

// Makes entries created or renamed inside the folder durable.
Result<void> sync_directory(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_error());
  if (::fsync(fd.get()) != 0) {
    const int code = errno;
    // A file system that cannot flush a folder has nothing to flush.
    if (code == EINVAL) return {};
    return fail(error_of(code));
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal; reading goes in 16
  // KiB chunks until a zero-length read, retrying on EINTR.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(last_error());
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return content;
    content.insert(content.end(), buffer, buffer + n);
  }
}

std::FILE* open_append(const std::filesystem::path& path) {
  // "a" appends, "b" changes nothing on POSIX and "e" sets close-on-exec; returns null on failure,
  // and the caller must fclose the stream.
  return std::fopen(path.c_str(), "abe");
}

Result<NewFile> NewFile::create(const std::filesystem::path& path, Access access) {
  // A secret file gets 0600 and skips the fchmod below, because the umask can only remove bits;
  // any other file gets 0644.
  const bool secret = access == Access::Secret;
  const mode_t mode = secret ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  // O_EXCL fails if anything already exists at the path, including a dangling link.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return fail(last_error());
  NewFile file(fd);
  // The process's file mode mask may have taken bits away; an ordinary file is readable by all
  // whatever the mask.
  if (!secret && ::fchmod(fd, mode) != 0) {
    // Captured before close and unlink so the chmod error is reported, and the half-made file is
    // removed.
    Error error = last_error();
    (void)file.close();
    ::unlink(path.c_str());
    return fail(std::move(error));
  }
  return file;
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The current descriptor is closed first and any close error is dropped.
NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Close errors are lost here; a caller that needs them calls close itself.
NewFile::~NewFile() {
  (void)close();
}

Result<void> NewFile::change_access(Access access) {
  // EBADF once the file is closed or moved from.
  if (fd_ < 0) return fail(error_of(EBADF));
  return detail::change_access_fd(fd_, access);
}

// Loops until every byte is written: for 10000 bytes where write returns 4096, the subspan leaves
// 5904 for the next call. A zero-byte write is reported as WriteZero rather than looped on
// forever.
Result<void> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(error_of(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(Error("failed to write whole buffer", ErrorKind::WriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> NewFile::sync() {
  if (fd_ < 0) return fail(error_of(EBADF));
  if (::fsync(fd_) != 0) return fail(last_error());
  return {};
}

// Calling it again after the descriptor is gone succeeds with nothing to do, and EINTR is not
// reported as a failure.
Result<void> NewFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error; it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_error());
  return {};
}

}  // namespace wendrel::platform
