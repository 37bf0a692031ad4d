// The built-in portal, set by the build. It is alone in its file so that a program built for
// tests can link its own in place of this one.
#include "runtime/binding_files.hpp"

#ifndef WENDREL_DEFAULT_PORTAL_URL
#error "WENDREL_DEFAULT_PORTAL_URL is set by the build (agent/CMakeLists.txt)"
#endif

namespace wendrel {

std::string_view default_portal_url() {
  return WENDREL_DEFAULT_PORTAL_URL;
}

}  // namespace wendrel
