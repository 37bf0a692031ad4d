// The program's logging set-up: the line form, the rotating log file and the file-logging
// switch. Loggers and events with fields are in support/log.hpp.
//
// An event is one line: "<UTC time with microseconds>Z <LEVEL> <message> name=value ...", with
// the level right-aligned to five characters and neither target nor colour. Control characters
// in the message or in a field value are written escaped ("\n", "\x1b"), so an event never
// spans two lines.
//
// Before `init_logging` the loggers of `logger` write nothing (a `Capture` still sees their
// events). `init_logging` gives every logger, those that exist already and those made later
// (also by spdlog's own registry, from the default logger's sinks), the program's one sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/log.hpp"

namespace wendrel::log {

// ---- Set-up ---------------------------------------------------------------------------------

// The log file "wendrel-agent.log" in `folder` (the state folder).
std::filesystem::path log_file_path(const std::filesystem::path& folder);

// Sets up logging for the process, once; never fails.
// - The file-logging switch is on when the log file's folder holds an entry "logging-on" that
//   exists and is not a folder, off otherwise (also when it cannot be examined).
// - The level comes from WENDREL_LOG (`level_from_env`); the transport's network-report target
//   "wendrel_p2p::netreport", and every target that begins with it, passes only errors.
// - Lines go to the rotating file at `log_path` while the switch is on, and to standard error
//   when `console` is set.
// A later call changes only the switch. Call it before other threads log: the loggers that
// exist already get the program's sink here.
void init_logging(const std::filesystem::path& log_path, bool console);

// Switches file logging on or off at run time, at once. On: sets the switch, then logs the info
// event "log file turned on"; off: logs "log file turned off", then clears the switch, so both
// lines reach the file. The caller writes the `logging-on` marker before switching on and
// removes it after switching off.
void set_file_logging(bool on);

// The file-logging switch as it stands.
bool file_logging();

// The level for a value of WENDREL_LOG, compared exactly: "debug", "warn", "error"; anything
// else, and null (unset), gives info.
spdlog::level::level_enum level_from_env(const char* value);

// One line of the log for an event at `time` and `level` whose message with its fields is
// `text`: "2026-03-01T08:15:02.123456Z  INFO text\n". Control characters in `text` are escaped.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view text);

// ---- The rotating file ----------------------------------------------------------------------

// The log file writer: appends whole lines to `path`, and when a line would take the file past
// `max_bytes` moves it to "<path>.1" first (".1" to ".2", ".2" to ".3", the oldest dropped).
// The file is opened at the first line and stays open; the size is kept in memory. One mutex
// covers opening, rotating and writing, so lines never interleave and a line is never split
// between two files.
class RotatingLog {
 public:
  static constexpr std::uint64_t default_max_bytes = 1048576;
  static constexpr std::uint64_t default_keep = 3;

  explicit RotatingLog(std::filesystem::path path, std::uint64_t max_bytes = default_max_bytes,
                       std::uint64_t keep = default_keep);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes one formatted line: to standard error when `console` is set, then to the file when
  // the file-logging switch is on. Failures drop the line and are not reported; a failed
  // rotation leaves the file closed and is tried again at the next line.
  void write(std::string_view line, bool console);

  const std::filesystem::path& path() const { return path_; }
  // The name of older file `n` (1 is the newest): the path with ".<n>" appended.
  std::filesystem::path older(std::uint64_t n) const;

 private:
  enum class Step { Done, Retry, Drop };
  Step open_file();
  Step rotate();
  Step append(std::string_view line);
  void close_file();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::uint64_t keep_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace wendrel::log
