#include "tray/pipe_client.hpp"

#include <algorithm>
#include <span>

#include "support/text.hpp"
#include "tray/service_answers.hpp"

namespace wendrel::tray {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kOpenWait = 15s;
constexpr std::chrono::milliseconds kOpenRetry = 200ms;
constexpr std::size_t kReadChunk = 8192;

SecretString cancel_line() {
  return SecretString(std::string("{\"cancel\":true}\n"));
}

struct Failed {
  std::string code;
  std::string message;
  bool opened = false;  // the pipe was opened and checked before it failed
};

// A conversation's connection with the service's first answer to the request.
struct Sent {
  LinkPipe pipe;
  LineReader reader;
  Result<std::optional<std::string>> first;
};

// Opens the pipe, writes the request and reads the service's first line. A service that turns a
// client away while it serves another one closes the connection without reading the request:
// the write then fails with a broken pipe, or the first read with a reset (unread bytes were
// dropped). Nothing was read, so that is tried again like a busy pipe, within the same 15 s;
// the request is kept (and wiped) until the service has read it.
Result<Sent, Failed> send_request(SecretString& request, const WorkerSystem& system) {
  const auto deadline = system.clock->now() + kOpenWait;
  for (;;) {
    auto pipe = open_link_pipe(system);
    if (!pipe) {
      if (pipe.error().not_installed) return fail(Failed{"service_missing", ""});
      return fail(Failed{"failed", pipe.error().message});
    }
    auto written = pipe->write_all(request.expose());
    LineReader reader;
    std::optional<Result<std::optional<std::string>>> first;
    if (written) first.emplace(reader.read_line(*pipe));
    const Error* refused = !written ? &written.error() : !*first ? &first->error() : nullptr;
    if (refused != nullptr && refused->kind() == ErrorKind::ConnectionReset &&
        system.clock->now() < deadline) {
      system.clock->sleep(kOpenRetry);
      continue;
    }
    request = SecretString();
    if (!written) return fail(Failed{"failed", written.error().display(), true});
    return Sent{std::move(*pipe), std::move(reader), std::move(*first)};
  }
}

// The conversation after the busy message; a failure, or none when it ended normally (or the
// event loop has gone).
std::optional<Failed> converse(SecretString& request, int language, WorkerEvents& events,
                               const AnswerReceiver& answers, const WorkerSystem& system) {
  auto sent = send_request(request, system);
  if (!sent) return std::move(sent).error();
  auto line = std::move(sent->first);
  for (;;) {
    if (!line) return Failed{"failed", line.error().display()};
    if (!*line) {
      return Failed{"failed", "the Wendrel service ended the conversation without an answer"};
    }
    auto value = parse_json(trim_white_space(**line));
    if (!value) return Failed{"failed", "the Wendrel service sent something that is not JSON"};
    if (!events.page_message(service_message_to_page(language, *value))) return std::nullopt;
    const auto type = value->is_object() ? value->find("type") : value->end();
    const bool question = value->is_object() && type != value->end() && type->is_string() &&
                          type->get_ref<const std::string&>() == "ask";
    if (!question) return std::nullopt;
    SecretString answer = answers.receive().value_or(cancel_line());
    auto written = sent->pipe.write_all(answer.expose());
    if (!written) return Failed{"failed", written.error().display()};
    if (!events.page_message(busy_message(language))) return std::nullopt;
    line = sent->reader.read_line(sent->pipe);
  }
}

}  // namespace

ServiceResult<LinkPipe> open_link_pipe(const WorkerSystem& system) {
  if (!service_pid(system)) {
    auto started = start_service_and_wait(system);
    if (!started) return std::move(started).failure();
  }
  const auto deadline = system.clock->now() + kOpenWait;
  std::optional<LinkPipe> pipe;
  for (;;) {
    auto connected = platform::connect_pipe(system.link_pipe);
    if (connected) {
      pipe.emplace(std::move(*connected));
      break;
    }
    if (system.clock->now() >= deadline) {
      return fail(ServiceFailure::Message(connected.error().display()));
    }
    system.clock->sleep(kOpenRetry);
  }
  // The server's process id as the system recorded it when the server began to listen (0 when
  // the system cannot tell); nothing is written before it is found to be the service's.
  const std::uint32_t server = pipe->peer().pid;
  auto service = service_pid(system);
  if (!service) return std::move(service).failure();
  if (server == 0 || server != *service) {
    return fail(ServiceFailure::Message("the link pipe is served by process " +
                                        std::to_string(server) + ", not by the Wendrel service (" +
                                        std::to_string(*service) + ")"));
  }
  return std::move(*pipe);
}

Result<std::optional<std::string>> LineReader::read_line(const LinkPipe& pipe) {
  for (;;) {
    // Bytes before `scanned_` are known to hold no line break.
    const std::size_t end = buffer_.find('\n', std::max(start_, scanned_));
    scanned_ = buffer_.size();
    if (end != std::string::npos || (ended_ && start_ < buffer_.size())) {
      const std::size_t stop = end == std::string::npos ? buffer_.size() : end + 1;
      std::string line = buffer_.substr(start_, stop - start_);
      start_ = stop;
      scanned_ = start_;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
        scanned_ = 0;
      }
      if (!is_utf8(line)) {
        return fail(Error("stream did not contain valid UTF-8", ErrorKind::InvalidData));
      }
      return std::optional<std::string>(std::move(line));
    }
    if (ended_) return std::optional<std::string>();
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const std::size_t have = buffer_.size();
    buffer_.resize(have + kReadChunk);
    auto got = pipe.read(std::span<char>(buffer_.data() + have, kReadChunk));
    if (!got) {
      buffer_.resize(have);
      return std::move(got).failure();
    }
    buffer_.resize(have + *got);
    if (*got == 0) ended_ = true;
  }
}

void set_logging(std::shared_ptr<WorkerEvents> events, bool on, WorkerSystem system) {
  SecretString line(std::string("{\"method\":\"logging\",\"on\":") + (on ? "true" : "false") +
                    ",\"v\":1}\n");
  bool opened = true;
  {
    // An answer, or none, is ignored; only a pipe that never opened leaves the view as it is.
    auto sent = send_request(line, system);
    opened = sent || sent.error().opened;
  }
  if (opened) events->refresh();
}

void run_conversation(SecretString request, int language, std::shared_ptr<WorkerEvents> events,
                      AnswerReceiver answers, WorkerSystem system) {
  if (events->page_message(busy_message(language))) {
    const auto failed = converse(request, language, *events, answers, system);
    request = SecretString();
    if (failed) events->page_message(enrol_error_message(language, failed->code, failed->message));
  }
  events->conversation_ended();
}

}  // namespace wendrel::tray
