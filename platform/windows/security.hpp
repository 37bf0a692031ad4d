// Security descriptors and the `icacls` command, for the Windows platform code and its tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access.hpp"
#include "support/result.hpp"

namespace wendrel::platform::win32 {

// The state folder's descriptor: owner Administrators; a protected list, inherited by files and
// subfolders, that allows SYSTEM and Administrators everything, LOCAL SERVICE modify and Users
// read and execute. The same grants `icacls` gives the folder for Access::StateDir.
inline constexpr std::string_view kStateDirSddl =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)(A;OICI;0x1200a9;;;BU)";

// Creates one folder with the descriptor `sddl` in place from the start.
Result<void> create_directory_with_sddl(const std::filesystem::path& dir, std::string_view sddl);

// The owner and access list of the file or folder at `path` as SDDL text.
Result<std::string> descriptor_sddl(const std::filesystem::path& path);

// Runs `icacls` with `arguments`, without a window, with empty input; its output is captured.
// A run that ends with a code other than 0 fails with icacls's output (decoded as UTF-8, invalid
// sequences replaced) as the error's text.
Result<void> run_icacls(const std::vector<std::wstring>& arguments);

// Applies the fixed list `access` to `path` with `icacls` (links are the caller's concern).
Result<void> apply_access(const std::filesystem::path& path, Access access);

// One command line for CreateProcessW in which every argument reads back as itself.
std::wstring command_line(const std::vector<std::wstring>& arguments);

}  // namespace wendrel::platform::win32
