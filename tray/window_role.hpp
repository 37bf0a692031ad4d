// The window role as the program's entry starts it. The window program and the desktop's
// libraries it needs (the toolkit, the web view, the tray icon, toasts, PNG) live in a module of
// their own beside the program, loaded only here: the command line and the service start without
// them, also on a machine that has no desktop.
#pragma once

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace wendrel::tray {

// The module's file name, beside the program's own file.
inline constexpr const char* kWindowModuleName = "wendrel-window.so";
// Its one C entry: runs the window program (showing the window at once when `open_at_start` is
// not 0) and returns the process's exit code.
inline constexpr const char* kWindowEntryName = "wendrel_window_main";
using WindowEntry = int (*)(int open_at_start);

// The Debian packages the window needs besides the program.
inline constexpr const char* kWindowPackages =
    "libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 libpng16-16 "
    "fonts-dejavu-core";

// What a person reads when the module at `module` could not be loaded for `why`: what is missing
// and what to install.
std::string window_missing_text(const std::filesystem::path& module, const Error& why);

// Loads the window module beside the program and runs its entry; when it cannot be loaded, says
// so on standard error and returns 1.
int run_window_role(bool open_at_start);

}  // namespace wendrel::tray
