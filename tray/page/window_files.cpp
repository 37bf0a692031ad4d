// Stand-in until the window's own files land.
#include "tray/page/window_files.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace wendrel::page {
namespace {
bool g_window_log = false;
}

std::filesystem::path window_user_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "Wendrel";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "Wendrel";
  }
  std::error_code error;
  return std::filesystem::temp_directory_path(error) / "Wendrel";
}

std::filesystem::path window_tab_path() {
  return window_user_folder() / "window-tab";
}

void set_window_log_switch(bool on) {
  g_window_log = on;
}

void window_log(std::string_view text) {
  if (!g_window_log) return;
  std::error_code error;
  std::filesystem::create_directories(window_user_folder(), error);
  std::ofstream out(window_user_folder() / "window.log", std::ios::app);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  out << ms << ' ' << text << '\n';
}

}  // namespace wendrel::page
