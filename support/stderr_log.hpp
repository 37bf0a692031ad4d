// A log output for small programs: every line to standard error as time, level, target, text.
#pragma once

#include <mutex>
#include <string_view>

#include "support/log.hpp"

namespace wendrel::log {

class StderrOutput final : public LogOutput {
 public:
  explicit StderrOutput(spdlog::level::level_enum level) : level_(level) {}
  spdlog::level::level_enum level() const override { return level_; }
  void write(const spdlog::details::log_msg& msg, std::string_view text) override;

 private:
  spdlog::level::level_enum level_;
  std::mutex mutex_;
};

// Installs a StderrOutput at `level` for the rest of the process (see install_output).
void log_to_stderr(spdlog::level::level_enum level);

}  // namespace wendrel::log
