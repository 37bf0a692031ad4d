// The transport's loggers (support/log.hpp); the program sink passes only errors of the network
// report.
#pragma once

#include <spdlog/spdlog.h>
#include <memory>

namespace wendrel::p2p {

// "wendrel_p2p": everything of the transport but the network report.
std::shared_ptr<spdlog::logger> logger();
// "wendrel_p2p::netreport": relay latency checks.
std::shared_ptr<spdlog::logger> netreport_logger();

}  // namespace wendrel::p2p
