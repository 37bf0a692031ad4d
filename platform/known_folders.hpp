// The system's known folders.
//
// On this platform ProgramData is /var/lib, Program Files is /opt and the user's LocalAppData
// is the XDG data folder. A test machine can move
// both below one folder with the environment variable WENDREL_SYSTEM_ROOT (read at each call):
// ProgramData is then {root}/var/lib and Program Files {root}/opt, for this process and for the
// services the service manager starts from it.
#pragma once

#include <filesystem>
#include <optional>

#include "support/result.hpp"

namespace wendrel::platform {

enum class KnownFolder {
  ProgramData,   // machine-wide program data: /var/lib
  ProgramFiles,  // installed programs: /opt
  // The user's own program data: $XDG_DATA_HOME when it is an absolute path, else
  // $HOME/.local/share; none without either.
  LocalAppData,
};

// The known folder's path, or none when the system has no path for it.
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

// The path taken for ProgramData when the system has none.
std::filesystem::path program_data_fallback();

// The path of the running program's file.
Result<std::filesystem::path> current_executable_path();

namespace testing {
// Tests only: ProgramData becomes `root`; an empty path makes it unavailable; none restores the
// system's folder.
void set_program_data_root(std::optional<std::filesystem::path> root);
}  // namespace testing

}  // namespace wendrel::platform
