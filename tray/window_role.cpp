#include "tray/window_role.hpp"

#include <iostream>

#include "platform/known_folders.hpp"
#include "platform/shared_module.hpp"

// gcc says it builds with AddressSanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define WENDREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WENDREL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(WENDREL_ADDRESS_SANITIZER)
// A sanitizer build: the leak checker's own tracking of the thread-local blocks that libraries
// loaded at run time allocate on first use faults while it stops the threads at exit, once the
// window module's libraries are in; without that tracking those blocks are heap memory to it like
// any other, still scanned.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

namespace wendrel::tray {

std::string window_missing_text(const std::filesystem::path& module, const Error& why) {
  const std::string install = std::string("sudo apt-get install ") + kWindowPackages;
  if (why.kind() == ErrorKind::NotFound) {
    return "Wendrel: the window is not installed: " + module.string() +
           " is missing. Install it beside the program (scripts/install.sh does) with the "
           "packages it needs: " +
           install + "\n";
  }
  return "Wendrel: the window cannot start: " + why.display() +
         "\nIt needs these packages: " + install + "\n";
}

int run_window_role(bool open_at_start) {
  auto program = platform::current_executable_path();
  if (!program) {
    std::cerr << "Wendrel: cannot find the program's own file: " << program.error().display()
              << '\n';
    return 1;
  }
  const std::filesystem::path module = program->parent_path() / kWindowModuleName;
  auto entry = platform::load_module_function(module, kWindowEntryName);
  if (!entry) {
    std::cerr << window_missing_text(module, entry.error()) << std::flush;
    return 1;
  }
  return reinterpret_cast<WindowEntry>(*entry)(open_at_start ? 1 : 0);
}

}  // namespace wendrel::tray
