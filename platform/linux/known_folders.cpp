#include "platform/known_folders.hpp"

#include <mutex>
#include <utility>

namespace wendrel::platform {
namespace {

struct Redirect {
  std::mutex mutex;
  std::optional<std::filesystem::path> program_data;  // set by tests only
};

Redirect& redirect() {
  static Redirect r;
  return r;
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ProgramData: {
      Redirect& r = redirect();
      const std::lock_guard lock(r.mutex);
      if (r.program_data) {
        if (r.program_data->empty()) return std::nullopt;
        return *r.program_data;
      }
      return std::filesystem::path("/var/lib");
    }
  }
  return std::nullopt;
}

std::filesystem::path program_data_fallback() {
  return "/var/lib";
}

namespace testing {
void set_program_data_root(std::optional<std::filesystem::path> root) {
  Redirect& r = redirect();
  const std::lock_guard lock(r.mutex);
  r.program_data = std::move(root);
}
}  // namespace testing

}  // namespace wendrel::platform
