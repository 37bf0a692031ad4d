/*
 * Keeps the window's per-user files: the remembered tab and the window log under user_folder,
 * along with the switch that gates logging and the choice of log folder. window_log checks the
 * switch, finds the user folder and hands the line to append_window_log. That call first removes a
 * regular file grown past kWindowLogLimit, then appends one line stamped with the Unix time in
 * milliseconds. Write failures are dropped throughout.
 */
#include "tray/page/window_files.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/own_files.hpp"

namespace wendrel::page {
namespace {

// Written and read on the event-loop thread only; atomic so that a stray reader is harmless.
std::atomic<bool> g_window_log{false};

// A wall clock set before the epoch gives 0, not a wrapped unsigned value.
std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// LocalAppData is used whenever it is known; the private temporary folder is only the fallback.
std::optional<std::filesystem::path> user_folder() {
  if (auto data = platform::known_folder_path(platform::KnownFolder::LocalAppData)) {
    return *data / "Wendrel";
  }
  // The temporary folder is everybody's: only a folder of the user's own will do.
  return platform::private_temp_folder("Wendrel");
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

std::optional<std::filesystem::path> window_tab_path() {
  auto folder = user_folder();
  if (!folder) return std::nullopt;
  return *folder / "window-tab";
}

void remember_tab(std::string_view tab) {
  const auto path = window_tab_path();
  if (!path) return;
  std::error_code error;
  // A folder that cannot be created is ignored here; the write that follows then fails quietly as
  // well.
  std::filesystem::create_directories(path->parent_path(), error);
  (void)platform::write_own_file(*path, tab, platform::OwnWrite::Replace);
}

void set_window_log(bool on) {
  g_window_log.store(on, std::memory_order_relaxed);
}

bool window_log_enabled() {
  return g_window_log.load(std::memory_order_relaxed);
}

void window_log(std::string_view text) {
  if (!window_log_enabled()) return;
  if (const auto folder = user_folder())
    append_window_log(*folder / "window.log", text, unix_now_ms());
}

void append_window_log(const std::filesystem::path& file, std::string_view text,
                       std::uint64_t now_ms) {
  std::error_code ec;
  // symlink_status does not follow a link, so only a real file past the limit is deleted; a file
  // of 262145 bytes is removed, one of 262144 is kept.
  const auto status = std::filesystem::symlink_status(file, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kWindowLogLimit) std::filesystem::remove(file, ec);
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string line = std::to_string(now_ms);
  line += ' ';
  line += text;
  line += '\n';
  (void)platform::write_own_file(file, line, platform::OwnWrite::Append);
}

std::filesystem::path log_folder(const std::filesystem::path& state_folder) {
  std::error_code ec;
  const std::filesystem::path logs = state_folder / "logs";
  // A failed check counts as not a folder, so the state folder itself is opened instead.
  if (std::filesystem::is_directory(logs, ec)) return logs;
  return state_folder;
}

}  // namespace wendrel::page
