// The page files built into the program (tray/assets, embedded at build time).
#pragma once

#include <string_view>

namespace wendrel::page {

// `index.html` as written, with its one "<!--boot-->" comment where the window puts the boot
// data. Never served as it is: the responder serves the filled copy.
std::string_view index_template();
// `app.css`, the stylesheet.
std::string_view app_css();
// `app.js`, the page's script.
std::string_view app_js();

}  // namespace wendrel::page
