/*
 * Opens a URL with the desktop's default handler through GIO and turns a failed launch into an
 * Error.
 */
#include "platform/open_url.hpp"

#include <gio/gio.h>

namespace wendrel::platform {

Result<void> open_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == FALSE) {
    // GLib's message is copied into text before the GError is freed; a fixed text stands in when
    // there is none.
    std::string text =
        error != nullptr && error->message != nullptr ? error->message : "no handler for the URL";
    if (error != nullptr) g_error_free(error);
    return fail(Error(std::move(text)));
  }
  return {};
}

}  // namespace wendrel::platform
