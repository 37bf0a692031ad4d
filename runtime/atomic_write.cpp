#include "runtime/atomic_write.hpp"

#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/texts.hpp"

namespace wendrel {
namespace {

// The folder that holds `path`; "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

// The error of an access change, in the platform's words.
Error access_error(const std::filesystem::path& path, const Error& cause) {
  return Error(platform::access_change_failed(platform::path_text(path), cause.display()),
               cause.kind());
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  // A dot that starts the name does not begin an extension.
  std::string tmp_name =
      (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot) + ".tmp";
  return target.parent_path() / tmp_name;
}

Result<void> apply_access(const std::filesystem::path& path, platform::Access access) {
  if (auto r = platform::change_access(path, access); !r)
    return fail(access_error(path, r.error()));
  return {};
}

Result<void> restrict_file(const std::filesystem::path& file) {
  return apply_access(file, platform::Access::Secret);
}

Result<void> restrict_state_dir(const std::filesystem::path& dir) {
  return apply_access(dir, platform::Access::StateDir);
}

Result<void> ensure_state_dir(const std::filesystem::path& dir) {
  const auto before = platform::metadata(dir);
  const bool existed = before.ok() && before->type == platform::FileType::Directory;
  if (auto r = platform::create_directories(dir); !r) {
    return fail(std::move(r).error().context("create " + platform::path_text(dir)));
  }
  if (existed) return {};
  if (auto r = restrict_state_dir(dir); !r) {
    return fail(std::move(r).error().context("restrict the state directory"));
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes, FileKind kind) {
  const std::filesystem::path tmp = temporary_path(target);
  const bool secret = kind == FileKind::Secret;

  // A leftover of an earlier failed write; if it cannot go, the create below fails.
  (void)platform::remove_file(tmp);

  // A secret file starts readable by its creator alone and gets its final owner and access before
  // the first byte is written, so no one can open it early and read the key later.
  auto created = platform::NewFile::create(
      tmp, secret ? platform::Access::Secret : platform::Access::Inherited);
  if (!created) return created.failure();
  platform::NewFile file = std::move(created).value();

  if (secret) {
    if (auto r = file.change_access(platform::Access::Secret); !r) {
      (void)file.close();
      (void)platform::remove_file(tmp);
      return fail(access_error(tmp, r.error()));
    }
  }
  if (auto r = file.write_all(bytes); !r) return r;
  if (auto r = file.sync(); !r) return r;
  if (auto r = file.close(); !r) return r;
  if (auto r = platform::rename_replace(tmp, target); !r) return r;
  // The rename itself reaches the disk only with the folder; without this a power loss could
  // bring back the old file, or no file, after a write that reported success.
  return platform::sync_directory(folder_of(target));
}

}  // namespace wendrel
