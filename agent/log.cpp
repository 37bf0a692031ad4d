#include "agent/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <spdlog/sinks/sink.h>

#include "platform/access.hpp"

namespace wendrel::log {
namespace {

// The transport's network-report target; it and every target under it pass only errors.
constexpr std::string_view netreport_target = "wendrel_p2p::netreport";
// This module's own events ("log file turned on").
constexpr std::string_view own_target = "wendrel_agent::log";

constexpr std::string_view marker_name = "logging-on";
constexpr std::string_view log_file_name = "wendrel-agent.log";

// The file-logging switch, read on every line without a lock.
std::atomic<bool> file_switch{false};

bool is_netreport(std::string_view target) {
  return target.starts_with(netreport_target);
}

// What `init_logging` settles, once per process. Never freed: threads may log until the end.
struct Setup {
  Setup(const std::filesystem::path& log_path, bool console_copy, spdlog::level::level_enum lvl)
      : writer(log_path), console(console_copy), level(lvl) {}

  RotatingLog writer;
  bool console;
  spdlog::level::level_enum level;
};

// Where the set-up is kept: a plain global (not a member of the sink, which spdlog's registry
// frees at exit), so the set-up stays reachable for as long as the process runs.
std::atomic<Setup*> installed_setup{nullptr};

// The one sink every logger of the program writes through. The line form is fixed, so the
// pattern and formatter that spdlog hands down are ignored.
class ProgramSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (is_netreport(target) && msg.level < spdlog::level::err) return;
    Setup* setup = installed_setup.load(std::memory_order_acquire);
    if (setup != nullptr && msg.level < setup->level) return;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (capturing_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> hold(capture_mutex_);
      if (capture_ != nullptr)
        capture_->record({std::string(target), msg.level, std::string(text)});
    }
    if (setup == nullptr) return;
    setup->writer.write(format_line(msg.time, msg.level, text), setup->console);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  Setup* setup() const { return installed_setup.load(std::memory_order_acquire); }
  void install(Setup* setup) { installed_setup.store(setup, std::memory_order_release); }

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
spdlog::level::level_enum level_for(std::string_view target, const Setup* setup) {
  if (is_netreport(target)) return spdlog::level::err;
  return setup != nullptr ? setup->level : spdlog::level::debug;
}

// Whether `folder` holds the `logging-on` marker: an entry that exists and is not a folder.
bool marker_present(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::status(folder / marker_name, ec);
  if (ec) return false;
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

// Appends `text` with every control character escaped, so an event stays on its line and no
// terminal escape code reaches the console or the file.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  std::lock_guard<std::mutex> hold(setup_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, program_sink());
  made->set_level(level_for(name, program_sink()->setup()));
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

std::filesystem::path log_file_path(const std::filesystem::path& folder) {
  return folder / log_file_name;
}

void init_logging(const std::filesystem::path& log_path, bool console) {
  const std::filesystem::path parent = log_path.parent_path();
  file_switch.store(marker_present(parent.empty() ? std::filesystem::path(".") : parent));

  std::lock_guard<std::mutex> hold(setup_mutex());
  if (program_sink()->setup() != nullptr) return;  // set up already: only the switch changes
  auto* setup = new Setup(log_path, console, level_from_env(std::getenv("WENDREL_LOG")));
  program_sink()->install(setup);

  // The default logger's sinks and level are what loggers made later from it get (the
  // transport makes its loggers that way); every logger made so far is given the sink here.
  auto fallback = std::make_shared<spdlog::logger>("", program_sink());
  fallback->set_level(setup->level);
  spdlog::set_default_logger(fallback);
  const std::shared_ptr<spdlog::sinks::sink> sink = program_sink();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& each) {
    each->sinks().assign(1, sink);
    each->set_level(level_for(each->name(), setup));
  });
}

void set_file_logging(bool on) {
  if (on) {
    file_switch.store(true);
    info(logger(own_target), "log file turned on");
  } else {
    info(logger(own_target), "log file turned off");
    file_switch.store(false);
  }
}

bool file_logging() {
  return file_switch.load();
}

spdlog::level::level_enum level_from_env(const char* value) {
  if (value == nullptr) return spdlog::level::info;
  const std::string_view text(value);
  if (text == "debug") return spdlog::level::debug;
  if (text == "warn") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  return spdlog::level::info;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view text) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{micros - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                  clock.subseconds().count(), level_text(level));
  append_escaped(out, text);
  out.push_back('\n');
  return out;
}

// ---- RotatingLog ----------------------------------------------------------------------------

RotatingLog::RotatingLog(std::filesystem::path path, std::uint64_t max_bytes, std::uint64_t keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

RotatingLog::~RotatingLog() {
  close_file();
}

std::filesystem::path RotatingLog::older(std::uint64_t n) const {
  return std::filesystem::path(path_.native() + "." + std::to_string(n));
}

void RotatingLog::write(std::string_view line, bool console) {
  if (console) {
    // One call, so the stream's lock keeps the line whole; a missing console is no fault.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  }
  if (!file_switch.load()) return;

  std::lock_guard<std::mutex> hold(mutex_);
  for (;;) {
    Step step = open_file();
    if (step == Step::Retry) continue;
    if (step == Step::Drop) return;
    if (size_ != 0 && size_ + line.size() > max_bytes_) {
      step = rotate();
      if (step == Step::Retry) continue;
      if (step == Step::Drop) return;
    }
    step = append(line);
    if (step != Step::Retry) return;
  }
}

RotatingLog::Step RotatingLog::open_file() {
  if (file_ != nullptr) return Step::Done;
  std::error_code ec;
  const bool existed = std::filesystem::exists(path_, ec);
  errno = 0;
  // Appending, created when missing, not inherited by child processes ("e").
  std::FILE* file = std::fopen(path_.c_str(), "abe");
  if (file == nullptr) return errno == EINTR ? Step::Retry : Step::Drop;
  // Unbuffered: each line is handed to the system at once, with its length known.
  std::setvbuf(file, nullptr, _IONBF, 0);
  size_ = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (end > 0) size_ = static_cast<std::uint64_t>(end);
  }
  // A new file gets what the state folder gives its files, whatever the process's umask.
  if (!existed) static_cast<void>(platform::change_access(path_, platform::Access::Inherited));
  file_ = file;
  return Step::Done;
}

RotatingLog::Step RotatingLog::rotate() {
  close_file();
  std::error_code ec;
  if (keep_ == 0) {
    std::filesystem::remove(path_, ec);
  } else {
    // Missing older files are no obstacle: these failures are ignored.
    std::filesystem::remove(older(keep_), ec);
    for (std::uint64_t n = keep_ - 1; n >= 1; --n)
      std::filesystem::rename(older(n), older(n + 1), ec);
    ec.clear();
    std::filesystem::rename(path_, older(1), ec);
  }
  if (ec) return ec == std::errc::interrupted ? Step::Retry : Step::Drop;
  return open_file();
}

RotatingLog::Step RotatingLog::append(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    errno = 0;
    const std::size_t wrote = std::fwrite(line.data() + done, 1, line.size() - done, file_);
    done += wrote;
    size_ += wrote;
    if (done == line.size()) break;
    const bool interrupted = errno == EINTR;
    std::clearerr(file_);
    // Interrupted: go on with the rest of the line rather than write its start twice.
    if (!interrupted) return Step::Drop;
  }
  return Step::Done;
}

void RotatingLog::close_file() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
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
