// The built-in portal of the program built for the end-to-end tests: the test names it in
// WENDREL_TEST_DEFAULT_PORTAL, since an elevated run ignores WENDREL_PORTAL and the tests run as
// root. A service started by the service manager does not get the test's environment: it reads
// the portal from the file "test-default-portal" in the root that WENDREL_SYSTEM_ROOT names
// (the Linux manager passes that variable on), else, on Windows, in the ProgramData known
// folder. The shipped program has its portal from the build.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/known_folders.hpp"
#include "runtime/binding_files.hpp"

namespace wendrel {

std::string_view default_portal_url() {
  const char* url = std::getenv("WENDREL_TEST_DEFAULT_PORTAL");
  if (url != nullptr) return url;
  static const std::string from_file = [] {
    const char* root = std::getenv("WENDREL_SYSTEM_ROOT");
    std::filesystem::path file;
    if (root != nullptr) {
      file = std::filesystem::path(root) / "test-default-portal";
    }
#ifdef _WIN32
    else if (auto data = platform::known_folder_path(platform::KnownFolder::ProgramData)) {
      file = *data / "test-default-portal";
    }
#endif
    std::string text;
    if (!file.empty()) {
      std::ifstream in(file);
      std::getline(in, text);
    }
    return text;
  }();
  if (from_file.empty()) return "http://127.0.0.1:9";
  return from_file;
}

}  // namespace wendrel
