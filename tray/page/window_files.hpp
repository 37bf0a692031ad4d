// Stand-in until the window's own files land: the window log with its switch, and the
// remembered tab, in the user's data folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace wendrel::page {

// The user's folder of the window program: $XDG_DATA_HOME (else ~/.local/share) / Wendrel.
std::filesystem::path window_user_folder();
std::filesystem::path window_tab_path();
void set_window_log_switch(bool on);
void window_log(std::string_view text);

}  // namespace wendrel::page
