// The program's command line.
#pragma once

#include <string>
#include <vector>

namespace wendrel::platform {

// The program's arguments, its own name first, as UTF-8 texts; on Windows taken from the wide
// command line (argv holds the legacy code page's texts there), and the console is switched to
// show UTF-8 output.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace wendrel::platform
