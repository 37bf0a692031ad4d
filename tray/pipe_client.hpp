// The window program's side of the link pipe: opening it (starting the service first when it
// does not run, and making sure that the service's own process serves it before anything is
// written), the conversation of one enrolment or removal with the service's questions routed to
// the page and the page's answers back, and the one-shot logging switch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/link_pipe.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"
#include "tray/answer_channel.hpp"
#include "tray/service_control.hpp"
#include "tray/worker_events.hpp"
#include "tray/worker_system.hpp"

namespace wendrel::tray {

// One open connection to the link pipe; the conversation reads and writes on it in turn.
using LinkPipe = platform::PipeConnection;

// Opens the link pipe: asks for the service's process id (starting the service and waiting up
// to 20 s for it when that fails), then tries to connect every 200 ms for up to 15 s (while the
// service creates its pipe, or another conversation holds it), and accepts the connection only
// when its server is the service's process: "the link pipe is served by process {}, not by the
// Wendrel service ({})" otherwise.
ServiceResult<LinkPipe> open_link_pipe(const WorkerSystem& system);

// Reads the service's lines through an 8 KiB buffer. A line is everything up to and including
// the next "\n", or up to the end of the stream; it has no length limit and must be UTF-8.
class LineReader {
 public:
  // The next line read from `pipe` (always the same connection); none at the end of the stream
  // before any byte of it.
  Result<std::optional<std::string>> read_line(const LinkPipe& pipe);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// The logging switch: writes {"method":"logging","on":…,"v":1} (again on a new connection while
// the service turns it away), reads one answer and ignores it, then asks for a refresh. Failures
// end it silently.
void set_logging(std::shared_ptr<WorkerEvents> events, bool on, WorkerSystem system);

// One conversation: posts the busy message, opens the pipe, writes `request` (and wipes it right
// after the write), then turns every line of the service into a page message. After a question
// it writes the next answer from `answers`, or {"cancel":true} when the channel closes. Failures
// end in one failed enrolment message; `conversation_ended` is posted on every path as the last
// act.
void run_conversation(SecretString request, int language, std::shared_ptr<WorkerEvents> events,
                      AnswerReceiver answers, WorkerSystem system);

}  // namespace wendrel::tray
