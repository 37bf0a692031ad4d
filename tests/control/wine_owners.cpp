// Linked into the tests' build of the Windows program only: with WENDREL_TEST_WINE_OWNERS set,
// the files of the user who runs wine count as the Administrators' (wine keeps no owners, so the
// state folder's trust check could never pass there).
#include <cstdlib>

#include "platform/windows/security.hpp"

namespace {

const bool g_counted = [] {
  const bool on = std::getenv("WENDREL_TEST_WINE_OWNERS") != nullptr;
  wendrel::platform::win32::testing::count_own_files_as_administrators(on);
  return on;
}();

}  // namespace
