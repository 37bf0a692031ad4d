#include "support/log.hpp"

#include <atomic>
#include <utility>

#include <spdlog/sinks/sink.h>

namespace wendrel::log {
namespace {

// The transport's network-report target; it and every target under it pass only errors.
constexpr std::string_view netreport_target = "wendrel_p2p::netreport";

bool is_netreport(std::string_view target) {
  return target.starts_with(netreport_target);
}

// The installed output: a plain global (not a member of the sink, which spdlog's registry frees
// at exit), so it stays reachable for as long as the process runs.
std::atomic<LogOutput*> installed_output{nullptr};

// The one sink every logger of the program writes through. The line form is fixed, so the
// pattern and formatter that spdlog hands down are ignored.
class ProgramSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (is_netreport(target) && msg.level < spdlog::level::err) return;
    LogOutput* output = installed_output.load(std::memory_order_acquire);
    if (output != nullptr && msg.level < output->level()) return;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (capturing_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> hold(capture_mutex_);
      if (capture_ != nullptr)
        capture_->record({std::string(target), msg.level, std::string(text)});
    }
    if (output != nullptr) output->write(msg, text);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  LogOutput* output() const { return installed_output.load(std::memory_order_acquire); }
  void install(LogOutput* output) { installed_output.store(output, std::memory_order_release); }

  void set_capture(Capture* capture) {
    std::lock_guard<std::mutex> hold(capture_mutex_);
    capture_ = capture;
    capturing_.store(capture != nullptr, std::memory_order_release);
  }

 private:
  std::atomic<bool> capturing_{false};
  std::mutex capture_mutex_;
  Capture* capture_ = nullptr;
};

const std::shared_ptr<ProgramSink>& program_sink() {
  static const auto sink = std::make_shared<ProgramSink>();
  return sink;
}

// Held while loggers are made and while the set-up hands the sink to every logger.
std::mutex& setup_mutex() {
  static std::mutex lock;
  return lock;
}

// The level a logger of `target` gets: errors for the network report, else the program's level
// (debug before the set-up, so that a Capture sees everything).
spdlog::level::level_enum level_for(std::string_view target, const LogOutput* output) {
  if (is_netreport(target)) return spdlog::level::err;
  return output != nullptr ? output->level() : spdlog::level::debug;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  std::lock_guard<std::mutex> hold(setup_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, program_sink());
  made->set_level(level_for(name, program_sink()->output()));
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code that does not take our lock (the transport's loggers).
    if (auto existing = spdlog::get(name)) return existing;
  }
  return made;
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const Field& field : fields) {
    out.push_back(' ');
    out += field.name;
    out.push_back('=');
    out += field.value;
  }
  return out;
}

void event(const std::shared_ptr<spdlog::logger>& to, spdlog::level::level_enum level,
           std::string_view message, std::initializer_list<Field> fields) {
  if (!to || !to->should_log(level)) return;
  const std::string text = with_fields(message, fields);
  to->log(spdlog::source_loc{}, level, spdlog::string_view_t(text.data(), text.size()));
}

bool install_output(LogOutput* output) {
  std::lock_guard<std::mutex> hold(setup_mutex());
  if (program_sink()->output() != nullptr) return false;
  program_sink()->install(output);

  // The default logger's sinks and level are what loggers made later from it get (the
  // transport makes its loggers that way); every logger made so far is given the sink here.
  auto fallback = std::make_shared<spdlog::logger>("", program_sink());
  fallback->set_level(output->level());
  spdlog::set_default_logger(fallback);
  const std::shared_ptr<spdlog::sinks::sink> sink = program_sink();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& each) {
    each->sinks().assign(1, sink);
    each->set_level(level_for(each->name(), output));
  });
  return true;
}

// ---- Capture --------------------------------------------------------------------------------

Capture::Capture() {
  program_sink()->set_capture(this);
}

Capture::~Capture() {
  program_sink()->set_capture(nullptr);
}

std::vector<Capture::Event> Capture::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

std::vector<std::string> Capture::texts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const Event& each : events_)
    out.push_back(each.text);
  return out;
}

void Capture::record(Event event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace wendrel::log
