// wendrel-descriptor PATH: prints the owner and access list of PATH as SDDL, for the tests that
// look at the state folder from outside the program.
#include <cstdio>

#include "platform/arguments.hpp"
#include "platform/windows/security.hpp"

int main(int argc, char** argv) {
  const auto args = wendrel::platform::program_arguments(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: wendrel-descriptor PATH\n");
    return 2;
  }
  auto sddl = wendrel::platform::win32::descriptor_sddl(std::filesystem::u8path(args[1]));
  if (!sddl) {
    std::fprintf(stderr, "%s\n", sddl.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", sddl->c_str());
  return 0;
}
