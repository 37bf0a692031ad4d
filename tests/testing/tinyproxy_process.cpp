/*
 * Starts tinyproxy on a free loopback port from a configuration written into the test's folder,
 * and reads what it forwarded from its standard output. When the process exits before it logs that
 * it accepts connections, start tries again with a new port. Request lines are cut out of the
 * whole log each time they are asked for, so reading, counting and waiting share one parser
 * (request_lines) and one matcher (count_holding). The object keeps no state beyond the child
 * process and its port.
 */
#include "tests/testing/tinyproxy_process.hpp"

#include <fstream>
#include <utility>

namespace wendrel::testing {
namespace {

// Counts ports, not waits: each try uses up one free port, and only a tinyproxy that exited before
// it listened leads to another try.
constexpr int kPortAttempts = 5;
// What tinyproxy logs once it listens, and before each request line.
constexpr std::string_view kListening = "Accepting connections";
constexpr std::string_view kRequestMark = "]: Request (file descriptor ";

std::vector<std::string> request_lines(const std::string& log) {
  std::vector<std::string> found;
  std::size_t start = 0;
  for (;;) {
    const auto end = log.find('\n', start);
    if (end == std::string::npos) break;
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    const auto mark = line.find(kRequestMark);
    if (mark == std::string_view::npos) continue;
    // The search starts at the mark, so the "): " found is the one closing the descriptor number
    // and not one earlier in the line.
    const auto text = line.find("): ", mark);
    if (text == std::string_view::npos) continue;
    found.emplace_back(line.substr(text + 3));
  }
  return found;
}

// A plain substring test: an empty needle matches every line.
std::size_t count_holding(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t count = 0;
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Truncating lets each retry replace the last try's port in the same file; extra lines come after
// the base ones.
Result<void> write_config(const std::filesystem::path& path, std::uint16_t port,
                          const std::vector<std::string>& extra) {
  std::ofstream out(path, std::ios::trunc);
  out << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Allow 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 50\n"
      << "LogLevel Info\n";
  for (const auto& line : extra)
    out << line << "\n";
  // Closing before the check makes a failed final flush count as a write failure too.
  out.close();
  if (!out) return fail(Error("cannot write " + path.string()));
  return {};
}

}  // namespace

bool tinyproxy_available() {
  return find_program("tinyproxy").has_value();
}

Result<std::unique_ptr<TinyProxyProcess>> TinyProxyProcess::start(
    const std::filesystem::path& dir, const std::vector<std::string>& extra_config,
    std::chrono::milliseconds bound) {
  const auto config = dir / "tinyproxy.conf";
  std::string last_failure = "no attempt";
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = free_tcp_port();
    // A missing port, an unwritable file or a failed launch ends start at once without another
    // try.
    if (!port) return std::move(port).failure();
    auto written = write_config(config, *port, extra_config);
    if (!written) return std::move(written).failure();

    // Run as root it keeps the current user (and says it should have been given one).
    ChildOptions options;
    options.program = "tinyproxy";
    options.args = {"-d", "-c", config.string()};
    auto process = ChildProcess::start(std::move(options));
    if (!process) return std::move(process).failure();
    // Waits for the listening text on standard output for at most `bound`; the process stays owned
    // by the new object.
    if ((*process)->wait_for_output(Stream::Out, kListening, bound)) {
      std::unique_ptr<TinyProxyProcess> proxy(new TinyProxyProcess());
      proxy->process_ = std::move(*process);
      proxy->port_ = *port;
      return proxy;
    }
    // Both streams of this try are kept, so the final error shows what the last tinyproxy said.
    last_failure = (*process)->output(Stream::Out) + (*process)->output(Stream::Err);
    // A port taken in between makes it exit; one that runs without listening is given up.
    if (!(*process)->wait_exit(bound)) break;
  }
  // Reached after all five tries exited early, or at once when one kept running without listening.
  return fail(Error("tinyproxy did not start: " + last_failure));
}

std::string TinyProxyProcess::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxyProcess::log() const {
  return process_->output(Stream::Out);
}

std::vector<std::string> TinyProxyProcess::requests() const {
  return request_lines(log());
}

std::size_t TinyProxyProcess::count_requests(std::string_view needle) const {
  return count_holding(requests(), needle);
}

// The predicate parses the whole output each time, so requests logged before the call count toward
// `count`.
bool TinyProxyProcess::wait_for_requests(std::string_view needle, std::size_t count,
                                         std::chrono::milliseconds bound) {
  return process_->wait_for_output(
      Stream::Out,
      [needle, count](std::string_view text) {
        // The view is copied into a string because request_lines takes one.
        return count_holding(request_lines(std::string(text)), needle) >= count;
      },
      bound);
}

}  // namespace wendrel::testing
