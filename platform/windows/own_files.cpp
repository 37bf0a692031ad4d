// The user's own folders and files on Windows. The user's temporary folder and application data
// are the user's alone (their access lists admit the user, the administrators and the system),
// and what is made inside inherits that; so a folder is the user's when it is a plain folder, not
// a link to somewhere else, and a file when it is a plain file with one name.
#include "platform/own_files.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

using win32::Handle;
using win32::last_error;

namespace {

bool plain_folder(const std::filesystem::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The file at `path` opened for reading and writing (made when missing), or an invalid handle with
// the thread's last error set. Anything but a plain file with one name is removed and replaced.
Handle open_plain_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (file.valid()) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(file.get(), &info) &&
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
              0 &&
          info.nNumberOfLinks == 1) {
        return file;
      }
    } else if (const DWORD code = GetLastError(); code != ERROR_ACCESS_DENIED) {
      return Handle();
    }
    file.reset();
    if (!DeleteFileW(path.c_str()) && !RemoveDirectoryW(path.c_str()) &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Handle();
    }
  }
  SetLastError(ERROR_ALREADY_EXISTS);  // something keeps coming back in its place
  return Handle();
}

}  // namespace

bool is_own_private_folder(const std::filesystem::path& dir) {
  return plain_folder(dir);
}

bool make_private_folder(const std::filesystem::path& dir) {
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  return is_own_private_folder(dir);
}

std::optional<std::filesystem::path> private_temp_folder(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = temp / win32::wide(name);
  if (make_private_folder(dir)) return dir;
  return std::nullopt;
}

int open_own_file(const std::filesystem::path& path) {
  Handle file = open_plain_file(path);
  if (!file.valid()) {
    errno = EACCES;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_RDWR | _O_BINARY);
  if (fd >= 0) file.release();
  return fd;
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes,
                            OwnWrite how) {
  Handle file = open_plain_file(path);
  if (!file.valid()) return fail(last_error());
  const bool placed = how == OwnWrite::Append
                          ? SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END) != 0
                          : SetEndOfFile(file.get()) != 0;
  if (!placed) return fail(last_error());
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      return fail(last_error());
    }
    done += written;
  }
  return {};
}

}  // namespace wendrel::platform
