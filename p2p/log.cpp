/*
 * Hands out the transport's two named loggers, each made on its first call and reused afterwards.
 */
#include "p2p/log.hpp"

#include "support/log.hpp"

namespace wendrel::p2p {

std::shared_ptr<spdlog::logger> logger() {
  // A function-local static is initialized once, even when threads call at the same time.
  static const auto made = log::logger("wendrel_p2p");
  return made;
}

std::shared_ptr<spdlog::logger> netreport_logger() {
  static const auto made = log::logger("wendrel_p2p::netreport");
  return made;
}

}  // namespace wendrel::p2p
