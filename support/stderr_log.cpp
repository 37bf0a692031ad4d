#include "support/stderr_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace wendrel::log {

void StderrOutput::write(const spdlog::details::log_msg& msg, std::string_view text) {
  const auto seconds = std::chrono::system_clock::to_time_t(msg.time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const auto level = spdlog::level::to_string_view(msg.level);
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s %.*s %.*s: %.*s\n", stamp, static_cast<int>(level.size()), level.data(),
               static_cast<int>(msg.logger_name.size()), msg.logger_name.data(),
               static_cast<int>(text.size()), text.data());
}

void log_to_stderr(spdlog::level::level_enum level) {
  // Never freed: threads may log until the process ends.
  auto* output = new StderrOutput(level);
  if (!install_output(output)) delete output;
}

}  // namespace wendrel::log
