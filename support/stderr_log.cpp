/*
 * Writes each event that the program sink passes to standard error as one line, a UTC stamp to the
 * second, then the level name, the logger's target and the text with its fields; `log_to_stderr`
 * builds that output and hands it to `install_output`.
 */
#include "support/stderr_log.hpp"

#include <chrono>
#include <cstdio>

namespace wendrel::log {

void StderrOutput::write(const spdlog::details::log_msg& msg, std::string_view text) {
  using namespace std::chrono;
  // The time is cut into whole days and the seconds left over; 90061 seconds after the epoch, for
  // example, give day 1970-01-02 and 01:01:01.
  const auto second = floor<seconds>(msg.time);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  const auto level = spdlog::level::to_string_view(msg.level);
  // The stamp is built outside the lock, and only the print itself is held to one thread at a
  // time.
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s %.*s %.*s: %.*s\n", stamp, static_cast<int>(level.size()), level.data(),
               static_cast<int>(msg.logger_name.size()), msg.logger_name.data(),
               static_cast<int>(text.size()), text.data());
}

void log_to_stderr(spdlog::level::level_enum level) {
  // Never freed: threads may log until the process ends.
  auto* output = new StderrOutput(level);
  // A second install is refused and keeps nothing, so that output is deleted here.
  if (!install_output(output)) delete output;
}

}  // namespace wendrel::log
