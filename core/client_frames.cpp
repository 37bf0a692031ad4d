/*
 * Builds the client's `Open` frame and reads the agent's reply body. encode_open_frame wraps the
 * JSON body from encode_open_body in a 4-byte length prefix. parse_reply turns a reply body into
 * an OpenReply by reading it as JSON, opening it as a record and taking its `ok` and `error`
 * members.
 */
#include "core/client_frames.hpp"

#include <utility>

#include "support/json.hpp"

namespace wendrel {
namespace {

// The member names are listed in the order that an array-form reply gives its values.
const RecordShape kReplyShape{{"ok", "error"}, 1, 2};

}  // namespace

Result<std::string> encode_open_body(std::string_view pass) {
  OrderedJson json;
  json["pass"] = std::string(pass);
  return write_json(json, JsonStyle::Compact);
}

Result<std::vector<std::uint8_t>> encode_open_frame(std::string_view pass) {
  Result<std::string> body = encode_open_body(pass);
  if (!body) return std::move(body).failure();
  if (body->size() > kMaxFrameBody) {
    return fail(Error("frame too large", ErrorKind::InvalidInput));
  }
  const auto length = static_cast<std::uint32_t>(body->size());
  // The length is written big-endian, most significant byte first. For example, a 13-byte body
  // gets the prefix 00 00 00 0D.
  std::vector<std::uint8_t> frame{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

Result<OpenReply> parse_reply(std::string_view body) {
  Result<Json> value = parse_json(body);
  if (!value) return std::move(value).failure();
  // Each step returns the first failure unchanged, so a JSON error, a shape error and a member
  // error all reach the caller as they were produced.
  Result<Record> record = Record::open(*value, kReplyShape, "struct OpenReply");
  if (!record) return std::move(record).failure();
  Result<bool> ok = record->boolean("ok");
  if (!ok) return std::move(ok).failure();
  Result<std::optional<std::string>> error = record->optional_text("error");
  if (!error) return std::move(error).failure();
  return OpenReply{*ok, std::move(*error)};
}

}  // namespace wendrel
