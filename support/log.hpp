// Named loggers and events with fields, shared by every module.
//
// Every module logs through a named spdlog logger, its log target:
//
//   auto lg = log::logger("wendrel_agent::files");
//   log::warn(lg, "cannot read state.json", {{"binding", agent_id}, {"error", err}});
//   lg->info("binding {} removed", agent_id);  // plain spdlog calls work too
//
// All loggers write through one program sink. It applies the program's level and lets the
// transport's network-report target ("wendrel_p2p::netreport" and the targets under it) pass only
// errors. Where the lines go is the program's choice: until an output is installed
// (`install_output`, done by the program's logging set-up) they go nowhere, though a `Capture`
// still sees them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/error.hpp"

namespace wendrel::log {

// The logger of one log target ("wendrel_agent::files", "wendrel::dns"), made on first use and
// kept in spdlog's registry; the same object for the same name. It writes through the program's
// sink at the program's level. Thread-safe; it takes a lock, so a module keeps its logger (a
// function-local static) rather than asking on every event.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// ---- Events with fields -------------------------------------------------------------------

// One name=value field of an event. The value is formatted with fmt ("{}") when the field is
// made: text, numbers, bools, anything with a fmt formatter; an `Error` shows its whole chain
// ("context: cause"), a path its plain text. The name must outlive the call (a literal).
struct Field {
  template <class T>
  Field(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}
  Field(std::string_view field_name, const Error& field_value)
      : name(field_name), value(field_value.display()) {}
  Field(std::string_view field_name, const std::filesystem::path& field_value)
      : name(field_name), value(field_value.string()) {}

  std::string_view name;
  std::string value;
};

// "message name=value name=value": the message, then each field after a single blank.
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

// Logs `message` with `fields` at `level` through `to`. The message is taken as it is (no "{}"
// formatting). The fields are formatted by the caller even when the level is off; guard costly
// debug fields with `to->should_log(spdlog::level::debug)`.
void event(const std::shared_ptr<spdlog::logger>& to, spdlog::level::level_enum level,
           std::string_view message, std::initializer_list<Field> fields = {});

inline void error(const std::shared_ptr<spdlog::logger>& to, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(to, spdlog::level::err, message, fields);
}
inline void warn(const std::shared_ptr<spdlog::logger>& to, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(to, spdlog::level::warn, message, fields);
}
inline void info(const std::shared_ptr<spdlog::logger>& to, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(to, spdlog::level::info, message, fields);
}
inline void debug(const std::shared_ptr<spdlog::logger>& to, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(to, spdlog::level::debug, message, fields);
}

// ---- Output -----------------------------------------------------------------------------------

// Where the program sink sends the events its filter passes.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Events below this level are dropped.
  virtual spdlog::level::level_enum level() const = 0;
  // One event; `text` is its message with its fields. Called from any thread.
  virtual void write(const spdlog::details::log_msg& msg, std::string_view text) = 0;
};

// Installs `output` for the rest of the process (it is never freed: threads may log until the
// end) and hands the program sink, at the output's level, to every logger made so far and to the
// default logger, from which loggers made elsewhere take their sinks. False, with nothing
// changed, when an output is installed already.
bool install_output(LogOutput* output);

// ---- For tests ------------------------------------------------------------------------------

// While a Capture lives, every event that the program's filter passes is also recorded here,
// before or after `init_logging` (before it, the loggers of `logger` pass debug and above).
// One Capture at a time; events come from any thread.
class Capture {
 public:
  struct Event {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;  // the message with its fields, as in the line
  };

  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The texts of the events, in order.
  std::vector<std::string> texts() const;

  void record(Event event);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace wendrel::log
