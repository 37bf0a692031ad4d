// Strict JSON records over nlohmann-json.
//
// Reading: `parse_json` refuses duplicate member names, nesting deeper than `kJsonMaxDepth`,
// anything but white space after the value, and text that is not UTF-8. `Record` then reads a
// fixed set of named fields out of an object (or, where a record allows it, out of an array of
// the values in field order): unknown members are skipped, integers must be whole, non-negative
// and fit their field, types must match.
//
// Writing: `OrderedJson` keeps members in insertion order, so records come out in the order
// they were built; `write_json` renders compact or pretty (two spaces) text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace wendrel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 128;

// Reads `text` as one JSON value under the strict rules above. Errors have kind InvalidData.
Result<Json> parse_json(std::string_view text);

// The fields of a record, in order, and whether its array form is read.
struct RecordShape {
  std::vector<std::string_view> fields;
  // The array form is read when it holds between array_min and array_max values;
  // array_max == 0 means the record has no array form.
  std::size_t array_min = 0;
  std::size_t array_max = 0;
};

// A view of one record inside a parsed value. It refers to `value` and `shape`, which must
// outlive it.
class Record {
 public:
  // `what` names the record in errors ("struct Open").
  static Result<Record> open(const Json& value, const RecordShape& shape, std::string_view what);

  // The member for `field` (one of the shape's fields), or nullptr when absent.
  const Json* find(std::string_view field) const;

  Result<const Json*> required(std::string_view field) const;
  Result<std::string> text(std::string_view field) const;
  // Absent and null both give no text.
  Result<std::optional<std::string>> optional_text(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::uint32_t> u32(std::string_view field) const;
  Result<std::uint16_t> u16(std::string_view field) const;

 private:
  Record(const Json& value, const RecordShape& shape) : value_(&value), shape_(&shape) {}

  const Json* value_;
  const RecordShape* shape_;
};

// How a value reads in an error: "string \"5\"", "integer `70000`", "sequence", "map", ...
std::string json_type_text(const Json& value);

// Typed reads of a single value; `field` names it in the error.
Result<std::string> json_text(const Json& value, std::string_view field);
Result<bool> json_boolean(const Json& value, std::string_view field);
Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view field);

enum class JsonStyle { Compact, Pretty };

// Renders `value`; fails (kind InvalidInput) only when a text is not UTF-8.
Result<std::string> write_json(const OrderedJson& value, JsonStyle style = JsonStyle::Compact);

}  // namespace wendrel
