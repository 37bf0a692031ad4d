// The window's own small files, per user, in the folder `Wendrel` of the user's program data
// (LocalAppData; when there is none, the user's private folder `Wendrel-{user id}` in the
// system's temporary folder): the remembered tab `window-tab` and the window log `window.log`,
// both written without following links. And the folder that "Open log folder" opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace wendrel::page {

// LocalAppData/Wendrel; when the user has no data folder, the user's private folder in the
// temporary folder (see platform::private_temp_folder). None when no such folder can be had.
std::optional<std::filesystem::path> user_folder();

// `window-tab` in the user folder: "status", "link" or "service". None without a user folder.
std::optional<std::filesystem::path> window_tab_path();
// Writes the tab there; failures are ignored.
void remember_tab(std::string_view tab);

// The window-log switch: set each time the facts are gathered to whether the service's logging
// marker is a file. It starts off, so nothing is logged before the first gathering.
void set_window_log(bool on);
bool window_log_enabled();

// Appends "<Unix time in ms> <text>" to `window.log` in the user folder while the switch is on.
// A log grown past 256 KiB is deleted first, so it starts again empty. Errors are ignored.
void window_log(std::string_view text);
// The same into `file` at `now_ms`, whatever the switch says. A link at `file` is not followed.
void append_window_log(const std::filesystem::path& file, std::string_view text,
                       std::uint64_t now_ms);

inline constexpr std::uintmax_t kWindowLogLimit = 262144;

// The whole milliseconds since `since`, as the window log writes them.
long long elapsed_ms(std::chrono::steady_clock::time_point since);

// The folder that "Open log folder" opens: `logs` in the state folder when that is a folder,
// else the state folder itself.
std::filesystem::path log_folder(const std::filesystem::path& state_folder);

}  // namespace wendrel::page
