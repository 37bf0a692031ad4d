#include "core/proto.hpp"

#include <utility>

#include "support/json.hpp"

namespace wendrel {
namespace {

// `Open` in its object form, or as an array holding only the pass.
const RecordShape kOpenShape{{"pass"}, 1, 1};

}  // namespace

Result<Open> parse_open(std::string_view body) {
  Result<Json> value = parse_json(body);
  if (!value) return std::move(value).failure();
  Result<Record> record = Record::open(*value, kOpenShape, "struct Open");
  if (!record) return std::move(record).failure();
  Result<std::string> pass = record->text("pass");
  if (!pass) return std::move(pass).failure();
  return Open{std::move(*pass)};
}

Result<std::string> encode_reply_body(const OpenReply& reply) {
  OrderedJson json;
  json["ok"] = reply.ok;
  if (reply.error) json["error"] = *reply.error;
  return write_json(json, JsonStyle::Compact);
}

}  // namespace wendrel
