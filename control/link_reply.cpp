/*
 * Turns reply objects into lines on the pipe. write_reply sends one object as a compact line and
 * then wipes the buffer. error_reply builds the final failure line from whichever error detail is
 * attached. reply_ok reads the success flag of a final line.
 */
#include "control/link_reply.hpp"

#include "control/enroll_error.hpp"
#include "control/link_request.hpp"

namespace wendrel {

Result<void> write_reply(WindowConnection& connection, const Json& value) {
  // An indent of -1 gives one line with no breaks, and bytes that are not valid UTF-8 are replaced
  // instead of making the dump throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  auto written = connection.write(text);
  wipe_memory(text.data(), text.size());
  return written;
}

Json error_reply(const Error& error) {
  Json line = Json::object();
  if (const auto enroll = enroll_error_of(error)) {
    line["error"] = enroll->reply_code();
    line["message"] = enroll->reply_message();
  } else if (const auto request = request_error_of(error)) {
    line["error"] = "bad_request";
    line["message"] = request->text();
  } else {
    line["error"] = "failed";
    line["message"] = error.display();
  }
  line["ok"] = false;
  line["type"] = "done";
  return line;
}

bool reply_ok(const Json& line) {
  if (!line.is_object()) return false;
  const auto it = line.find("ok");
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace wendrel
