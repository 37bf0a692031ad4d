#include "p2p/log.hpp"

#include <mutex>

namespace wendrel::p2p {
namespace {

// Got from spdlog's registry, or made there with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> named_logger(const char* name) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (auto existing = spdlog::get(name)) return existing;
  auto fallback = spdlog::default_logger();
  std::shared_ptr<spdlog::logger> made;
  if (fallback) {
    made =
        std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
    made->set_level(fallback->level());
  } else {
    made = std::make_shared<spdlog::logger>(name);
  }
  spdlog::register_logger(made);
  return made;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  return named_logger("wendrel_p2p");
}

std::shared_ptr<spdlog::logger> netreport_logger() {
  return named_logger("wendrel_p2p::netreport");
}

}  // namespace wendrel::p2p
