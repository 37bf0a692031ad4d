// The built-in portal of the program built for the end-to-end tests: the test names it in
// WENDREL_TEST_DEFAULT_PORTAL, since an elevated run ignores WENDREL_PORTAL and the tests run as
// root. The shipped program has its portal from the build.
#include <cstdlib>

#include "runtime/binding_files.hpp"

namespace wendrel {

std::string_view default_portal_url() {
  const char* url = std::getenv("WENDREL_TEST_DEFAULT_PORTAL");
  return url != nullptr ? url : "http://127.0.0.1:9";
}

}  // namespace wendrel
