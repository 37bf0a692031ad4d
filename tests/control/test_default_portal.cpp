// The built-in portal of the program built for the end-to-end tests: the test names it in
// WENDREL_TEST_DEFAULT_PORTAL, since an elevated run ignores WENDREL_PORTAL and the tests run as
// root. A service started by the service manager gets only WENDREL_SYSTEM_ROOT from its
// environment: it reads the portal from the file "test-default-portal" in that root. The shipped
// program has its portal from the build.
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/binding_files.hpp"

namespace wendrel {

std::string_view default_portal_url() {
  const char* url = std::getenv("WENDREL_TEST_DEFAULT_PORTAL");
  if (url != nullptr) return url;
  static const std::string from_root = [] {
    const char* root = std::getenv("WENDREL_SYSTEM_ROOT");
    std::string text;
    if (root != nullptr) {
      std::ifstream in(std::string(root) + "/test-default-portal");
      std::getline(in, text);
    }
    return text;
  }();
  if (from_root.empty()) return "http://127.0.0.1:9";
  return from_root;
}

}  // namespace wendrel
