// The system's known folders.
#pragma once

#include <filesystem>
#include <optional>

namespace wendrel::platform {

enum class KnownFolder {
  ProgramData,  // machine-wide program data: /var/lib
};

// The known folder's path, or none when the system has no path for it.
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

// The path taken for ProgramData when the system has none.
std::filesystem::path program_data_fallback();

namespace testing {
// Tests only: ProgramData becomes `root`; an empty path makes it unavailable; none restores the
// system's folder.
void set_program_data_root(std::optional<std::filesystem::path> root);
}  // namespace testing

}  // namespace wendrel::platform
