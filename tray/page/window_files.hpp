// The window's own small files, per user, in the folder `Wendrel` of the user's program data
// (LocalAppData; the system's temporary folder when there is none): the remembered tab
// `window-tab` and the window log `window.log`. And the folder that "Open log folder" opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace wendrel::page {

// LocalAppData/Wendrel, or the temporary folder's Wendrel when the user has no data folder.
std::filesystem::path user_folder();

// `window-tab` in the user folder: "status", "link" or "service".
std::filesystem::path window_tab_path();

// The window-log switch: set each time the facts are gathered to whether the service's logging
// marker is a file. It starts off, so nothing is logged before the first gathering.
void set_window_log(bool on);
bool window_log_enabled();

// Appends "<Unix time in ms> <text>" to `window.log` in the user folder while the switch is on.
// A log grown past 256 KiB is deleted first, so it starts again empty. Errors are ignored.
void window_log(std::string_view text);
// The same into `file` at `now_ms`, whatever the switch says.
void append_window_log(const std::filesystem::path& file, std::string_view text,
                       std::uint64_t now_ms);

inline constexpr std::uintmax_t kWindowLogLimit = 262144;

// The whole milliseconds since `since`, as the window log writes them.
long long elapsed_ms(std::chrono::steady_clock::time_point since);

// The folder that "Open log folder" opens: `logs` in the state folder when that is a folder,
// else the state folder itself.
std::filesystem::path log_folder(const std::filesystem::path& state_folder);

}  // namespace wendrel::page
