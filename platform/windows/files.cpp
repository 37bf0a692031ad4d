/*
 * Windows versions of the file operations: metadata with and without following links, folder
 * listing and creation, renames, removal, reading, appending, and NewFile, a write handle made
 * only where nothing exists yet. Access lists come from win32::apply_access after creation, except
 * for the state folder and secret files, which get a descriptor at creation. NewFile owns its
 * handle: the destructor and move assignment close it, and each other method fails with
 * ERROR_INVALID_HANDLE once it is gone.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "platform/windows/security.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

using win32::error_of;
using win32::Handle;
using win32::last_error;

// A secret file is born with its final list, protected from what the folder hands down, so no one
// can open it while it is still empty and read the secret through that handle later.
constexpr std::string_view kSecretFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x130089;;;LS)";

// The reparse bit is checked first, so a link to a folder is typed Link, not Directory; only a
// Regular file gets a size, the other types keep Metadata's default.
Metadata to_metadata(DWORD attributes, std::uint64_t size) {
  Metadata m;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    m.type = FileType::Link;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    m.type = FileType::Directory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    m.type = FileType::Other;
  } else {
    m.type = FileType::Regular;
    m.size = size;
  }
  return m;
}

// Any failure to read the metadata counts as not a folder, so callers go on and meet the real
// error when they create.
bool names_directory(const std::filesystem::path& path) {
  auto m = platform::metadata(path);
  return m.ok() && m->type == FileType::Directory;
}

HANDLE native(NativeHandle handle) {
  return win32::from_native(handle);
}

}  // namespace

Result<Metadata> metadata(const std::filesystem::path& path) {
  // Opening the path follows links to what they name; the attributes alone need no access right.
  const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fail(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_error());
  // The two 32-bit halves joined: high 1 and low 5 give 4294967301 bytes.
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // The handle was opened on the link's target, so the bit is cleared and this result is never
  // typed Link; only link_metadata reports links.
  return to_metadata(info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT}, size);
}

Result<Metadata> link_metadata(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Reads the entry at the path itself, without following a link it holds.
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return fail(last_error());
  }
  const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return to_metadata(data.dwFileAttributes, size);
}

bool exists(const std::filesystem::path& path) {
  // Follows links, so a link whose target is gone counts as not existing.
  return platform::metadata(path).ok();
}

Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW entry{};
  // The pattern "dir\*" matches every entry; FindExInfoBasic leaves out the short names.
  const std::filesystem::path pattern = dir / L"*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return fail(last_error());
  std::vector<std::filesystem::path> names;
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
    if (!::FindNextFileW(search, &entry)) {
      const DWORD code = ::GetLastError();
      ::FindClose(search);
      // The names come in the order the file system gives them.
      if (code != ERROR_NO_MORE_FILES) return fail(error_of(code));
      return names;
    }
  }
}

// Creates from the top down by recursion: with only "a" there, "a\b\c" first makes "a\b", then
// "a\b\c".
Result<void> create_directories(const std::filesystem::path& dir) {
  if (names_directory(dir)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // "a\b\" names the folder "a\b".
  if (!dir.has_filename() && !parent.empty() && parent != dir) {
    return platform::create_directories(parent);
  }
  if (!parent.empty() && parent != dir && !platform::exists(parent)) {
    if (auto r = platform::create_directories(parent); !r) return r;
  }
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  const DWORD code = ::GetLastError();
  // Made meanwhile by someone else.
  if (code == ERROR_ALREADY_EXISTS && names_directory(dir)) return {};
  return fail(error_of(code));
}

Result<void> create_directory(const std::filesystem::path& dir, Access access) {
  if (access == Access::StateDir) {
    // The state folder gets its list at creation; any other value is made with the inherited list
    // and then set by icacls.
    return win32::create_directory_with_sddl(dir, win32::kStateDirSddl);
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) return fail(last_error());
  Result<void> result = win32::apply_access(dir, access);
  // A folder whose list could not be set is removed again, and a failed removal is ignored so the
  // icacls error is what returns.
  if (!result) ::RemoveDirectoryW(dir.c_str());
  return result;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the rename is on the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error());
  }
  return {};
}

Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING, an existing target makes the move fail.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(last_error());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A link to a folder is itself removed as a folder; its target stays.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!::RemoveDirectoryW(path.c_str())) return fail(last_error());
    return {};
  }
  // A link to a file and a plain file both end here; a link is removed, not its target.
  if (!::DeleteFileW(path.c_str())) return fail(last_error());
  return {};
}

Result<void> remove_directory(const std::filesystem::path& dir) {
  // Fails unless the folder is empty.
  if (!::RemoveDirectoryW(dir.c_str())) return fail(last_error());
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  // The file system journals its folders, and renames are written through (rename_replace), so
  // there is nothing left to flush; the folder must still be there.
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
  return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(last_error());
  std::vector<std::uint8_t> content;
  // Reads in 16 KiB steps until ReadFile gives zero bytes, the end of the file; the sharing lets
  // others write or delete meanwhile.
  std::uint8_t buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return fail(last_error());
    if (got == 0) return content;
    content.insert(content.end(), buffer, buffer + got);
  }
}

std::FILE* open_append(const std::filesystem::path& path) {
  // "N": the handle is not inherited.
  return ::_wfopen(path.c_str(), L"abN");
}

Result<NewFile> NewFile::create(const std::filesystem::path& path, Access access) {
  // Frees the descriptor on return; CreateFileW needs it only for the call.
  win32::LocalMemory<void> descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Any other Access value gets the folder's inherited list; change_access can set one afterwards.
  if (access == Access::Secret) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            win32::wide(kSecretFileSddl).c_str(), SDDL_REVISION_1, descriptor.out(), nullptr)) {
      return fail(last_error());
    }
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  // Never through a link: one at the path counts as something already there.
  HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // CREATE_NEW fails when anything is already at the path, a link included.
  if (file == INVALID_HANDLE_VALUE) return fail(last_error());
  return NewFile(win32::to_native(file), path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoHandle)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  (void)close();
}

Result<void> NewFile::change_access(Access access) {
  if (fd_ == kNoHandle) return fail(error_of(ERROR_INVALID_HANDLE));
  // Works on the path, not the handle, but only while the handle is still open.
  return win32::apply_access(path_, access);
}

Result<void> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ == kNoHandle) return fail(error_of(ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    // At most 1 GiB a call, so the size always fits a DWORD: a 3 GiB buffer takes three calls, and
    // a short write moves on by what was written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(native(fd_), bytes.data(), chunk, &written, nullptr)) {
      return fail(last_error());
    }
    // A write of zero bytes would otherwise loop forever.
    if (written == 0) return fail(Error("failed to write whole buffer", ErrorKind::WriteZero));
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> NewFile::sync() {
  if (fd_ == kNoHandle) return fail(error_of(ERROR_INVALID_HANDLE));
  // Waits until the file's data is on the disk.
  if (!::FlushFileBuffers(native(fd_))) return fail(last_error());
  return {};
}

Result<void> NewFile::close() {
  if (fd_ == kNoHandle) return {};
  // fd_ is cleared before CloseHandle, so a failed close is never tried again and a later close
  // returns success.
  const HANDLE file = native(std::exchange(fd_, kNoHandle));
  if (!::CloseHandle(file)) return fail(last_error());
  return {};
}

}  // namespace wendrel::platform
