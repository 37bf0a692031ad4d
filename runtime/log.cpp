#include "runtime/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <spdlog/sinks/sink.h>

#include "platform/access.hpp"
#include "platform/files.hpp"

namespace wendrel::log {
namespace {

// This module's own events ("log file turned on").
constexpr std::string_view own_target = "wendrel_agent::log";

constexpr std::string_view marker_name = "logging-on";
constexpr std::string_view log_file_name = "wendrel-agent.log";

// The file-logging switch, read on every line without a lock.
std::atomic<bool> file_switch{false};

// What `init_logging` settles, once per process. Never freed: threads may log until the end.
class Setup final : public LogOutput {
 public:
  Setup(const std::filesystem::path& log_path, bool console, spdlog::level::level_enum level)
      : writer_(log_path), console_(console), level_(level) {}

  spdlog::level::level_enum level() const override { return level_; }
  void write(const spdlog::details::log_msg& msg, std::string_view text) override {
    writer_.write(format_line(msg.time, msg.level, text), console_);
  }

 private:
  RotatingLog writer_;
  bool console_;
  spdlog::level::level_enum level_;
};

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

std::filesystem::path log_file_path(const std::filesystem::path& folder) {
  return folder / log_file_name;
}

void init_logging(const std::filesystem::path& log_path, bool console) {
  const std::filesystem::path parent = log_path.parent_path();
  file_switch.store(marker_present(parent.empty() ? std::filesystem::path(".") : parent));
  // A later call changes only the switch.
  auto setup =
      std::make_unique<Setup>(log_path, console, level_from_env(std::getenv("WENDREL_LOG")));
  if (install_output(setup.get())) static_cast<void>(setup.release());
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
  std::filesystem::path name = path_;
  name += "." + std::to_string(n);
  return name;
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
  std::FILE* file = platform::open_append(path_);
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

}  // namespace wendrel::log
