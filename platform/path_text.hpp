// Paths as text.
#pragma once

#include <filesystem>
#include <string>

namespace wendrel::platform {

// The path as UTF-8 text for messages; sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path's last component as UTF-8 text; empty when it has none or it is not valid UTF-8.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace wendrel::platform
