// Stand-in until the page assets land: a page that shows its state, then reports "ready" and,
// two frames later, "painted".
#pragma once

#include <string_view>

namespace wendrel::page {

std::string_view index_template();
std::string_view app_css();
std::string_view app_js();

}  // namespace wendrel::page
