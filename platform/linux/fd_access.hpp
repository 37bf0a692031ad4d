// Shared by the Linux files and access code: access changes made on an open descriptor.
#pragma once

#include <system_error>

#include "platform/access.hpp"
#include "support/result.hpp"

namespace wendrel::platform::detail {

// The system's last error (errno) as an Error.
Error last_error();
Error error_of(int code);

// Applies `access` to the open file or folder `fd`; anything else is refused.
Result<void> change_access_fd(int fd, Access access);

}  // namespace wendrel::platform::detail
