/*
 * Asks the running service, over its local link pipe, to remove one agent's binding. It checks the
 * id, writes one JSON request line, reads one answer line through a WindowConnection and prints a
 * confirmation on success. The answer is judged in a fixed order: a true "ok" wins, then a
 * "message" string, then an "error" string, then a generic refusal.
 */
#include <ostream>

#include "control/commands.hpp"
#include "control/window_connection.hpp"
#include "platform/link_pipe.hpp"
#include "runtime/binding_files.hpp"
#include "support/json.hpp"

namespace wendrel {

Result<void> unlink_link(std::string_view agent, std::ostream& out,
                         const std::filesystem::path& pipe) {
  if (!is_agent_id(agent)) return fail(Error("not an agent id: " + std::string(agent)));
  // The pipe is opened only when the service serves it: a listener of any other user gets
  // nothing.
  auto connection = platform::connect_link_pipe(pipe);
  if (!connection) return connection.failure();
  Json request = Json::object();
  request["agent_id"] = std::string(agent);
  request["method"] = "remove";
  request["v"] = 1;
  if (auto written = connection->write_all(request.dump() + "\n"); !written) {
    return written.failure();
  }
  WindowConnection window = WindowConnection::over(*connection);
  auto line = window.read_line();
  if (!line) return std::move(line).failure();
  // A stream that ended before any byte yields no line, which becomes empty text here so that the
  // busy case below can catch it.
  const std::string text = *line ? std::string((*line)->expose()) : std::string();
  auto answer = parse_json(text);
  if (!answer) {
    if (text.empty()) {
      // The service turns a client away without a word while another conversation runs.
      return fail(std::move(answer).error().context(
          "the service answered nothing (it may be busy with another request; try again)"));
    }
    return answer.failure();
  }
  // Looks up a member only when the answer is an object, so an array or number answer falls
  // through every check to "the service refused".
  const auto member = [&answer](const char* name) -> const Json* {
    if (!answer->is_object()) return nullptr;
    const auto it = answer->find(name);
    return it == answer->end() ? nullptr : &*it;
  };
  if (const Json* ok = member("ok"); ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    out << "Removed " << agent << " from this computer.\n";
    return {};
  }
  if (const Json* message = member("message"); message != nullptr && message->is_string()) {
    return fail(Error(message->get<std::string>()));
  }
  if (const Json* error = member("error"); error != nullptr && error->is_string()) {
    return fail(Error(error->get<std::string>()));
  }
  return fail(Error("the service refused"));
}

}  // namespace wendrel
