// What the service writes back on the link pipe: one compact JSON object a line, members in
// ascending byte order of their names. Every conversation ends with one line of type "done".
#pragma once

#include "control/window_connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel {

// Writes `value` as one compact line. Error: "write to the Wendrel window" over the system's.
Result<void> write_reply(WindowConnection& connection, const Json& value);

// The failure line of `error` ({error, message, ok: false, type: "done"}): an enrolment failure's
// reply code and message, "bad_request" with the text of a refused request line, else "failed"
// with the whole error chain.
Json error_reply(const Error& error);

// The final line's "ok" when it is a boolean, else false; its "error" when it is a text.
bool reply_ok(const Json& line);

}  // namespace wendrel
