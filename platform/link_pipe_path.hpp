// Where the link pipe between the window program and the service lives.
#pragma once

#include <filesystem>

namespace wendrel::platform {

// The link pipe's Unix socket: "run/Wendrel/Wendrel-service.sock" below the system root (the
// environment variable WENDREL_SYSTEM_ROOT when set, read at each call; else "/"). Only root and
// the service's account may write its folder.
std::filesystem::path link_pipe_path();

}  // namespace wendrel::platform
