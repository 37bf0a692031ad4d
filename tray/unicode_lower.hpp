// Lower-casing of UTF-8 text over the whole of Unicode, for sorting names as people read them:
// GLib's on Linux, the system's invariant-locale mapping on Windows (win32/unicode_lower.cpp).
#pragma once

#include <string>

namespace wendrel::tray {

// `text` lower-cased; text that is not UTF-8 comes back unchanged.
std::string unicode_lower(const std::string& text);

}  // namespace wendrel::tray
