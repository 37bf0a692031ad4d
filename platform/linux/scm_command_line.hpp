// Splitting a service's stored command line into the program and its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrel::platform::scm {

// Splits `line` the way a Windows program reads its command line: the program is a double-quoted
// path or a path up to the first blank; then blank-separated arguments, where double quotes group
// blanks, "" inside quotes is one quote, and backslashes are literal except before a quote
// (2n backslashes and a quote: n backslashes, the quote groups; 2n+1: n backslashes and a literal
// quote). An empty or blank line gives no words.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace wendrel::platform::scm
