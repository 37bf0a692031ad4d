/*
 * Gives the host's node name from uname, or none when the call fails, the name is empty or it is
 * not UTF-8.
 */
#include "platform/computer_name.hpp"

#include <sys/utsname.h>

#include "support/text.hpp"

namespace wendrel::platform {

std::optional<std::string> computer_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  std::string name(names.nodename);
  if (name.empty() || !is_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace wendrel::platform
