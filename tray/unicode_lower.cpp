/*
 * Lower-cases UTF-8 text through GLib.
 */
#include "tray/unicode_lower.hpp"

#include <glib.h>

namespace wendrel::tray {

std::string unicode_lower(const std::string& text) {
  // Invalid UTF-8, and a null GLib result, give back the input unchanged.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) return text;
  gchar* lower = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = lower != nullptr ? lower : text;
  g_free(lower);
  return result;
}

}  // namespace wendrel::tray
