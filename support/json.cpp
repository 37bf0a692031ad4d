/*
 * Parses JSON text through an event builder that enforces the strict rules, then lets callers read
 * typed fields from records, with errors of kind InvalidData. StrictBuilder keeps a stack of
 * pointers to the containers still open. Each parser event places its value in the innermost one,
 * or at the root, and an opening event pushes the new container. Record finds fields in an object
 * by name or in an array by their position in the shape. Its typed readers go through json_text,
 * json_boolean and json_unsigned, so each field error names the field and the value's type.
 */
#include "support/json.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace wendrel {
namespace {

// Builds the value from parser events, refusing what the strict rules refuse. The parser itself
// is iterative, so the depth bound here is what keeps hostile input from exhausting the stack
// when the value is later walked or destroyed.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*raw*/) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& /*v*/) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) override {
    if (!open(Json::object())) return false;
    return true;
  }
  bool key(string_t& k) override {
    // A key arrives before its value, so contains sees members already placed: {"a":1,"a":2} fails
    // at the second "a".
    Json& object = *stack_.back();
    if (object.contains(k)) return refuse("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Popping makes the enclosing container the place for the next value again.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    // Only the first error text is kept, so one recorded earlier is not overwritten.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

 private:
  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Places a value at the current position and returns a pointer to where it now lives.
  Json* place(Json&& v) {
    // An empty stack means no container is open, so this value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    // In an array the value is appended; in an object it goes under the key last passed to key().
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      // Appending can move the array's earlier elements, but none of them is on the stack: only
      // the chain of open containers is, and each is the newest child of the one above it.
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    // The check comes before placing, so at most kJsonMaxDepth containers are open at once: the
    // 129th nested opening is refused and nothing more is built.
    if (stack_.size() >= kJsonMaxDepth) return refuse("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::InvalidData);
}

Error invalid_type(const Json& value, std::string_view expected, std::string_view field) {
  return invalid("invalid type: " + json_type_text(value) + ", expected " + std::string(expected) +
                 " for field `" + std::string(field) + "`");
}

}  // namespace

std::string json_type_text(const Json& value) {
  // Scalars carry their value in the text and containers only their kind; strings rely on dump to
  // quote and escape them.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      // Signed and unsigned integers are read back in their own types, so a value above the int64
      // maximum still prints in full.
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<Json> parse_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, so anything after one would go unseen;
  // JSON has no place for a raw NUL anywhere.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(invalid("syntax error: a NUL byte at byte " + std::to_string(nul + 1)));
  }
  Json root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // An exception from the parser becomes the same InvalidData error as a refused document.
    return fail(invalid(ex.what()));
  }
  // A failure with no recorded text still gets a generic message, so the error text is never
  // empty.
  if (!ok) return fail(invalid(builder.error().empty() ? "invalid JSON" : builder.error()));
  return root;
}

Result<Record> Record::open(const Json& value, const RecordShape& shape, std::string_view what) {
  // An object is always read by name. The array form is read only when the shape allows it and the
  // length is in range: with array_min 2 and array_max 3, a 4-element array gets the invalid
  // length error.
  if (value.is_object()) return Record(value, shape);
  if (value.is_array() && shape.array_max > 0) {
    const std::size_t n = value.size();
    if (n >= shape.array_min && n <= shape.array_max) return Record(value, shape);
    return fail(invalid("invalid length " + std::to_string(n) + ", expected " + std::string(what) +
                        " with " + std::to_string(shape.array_min) + " to " +
                        std::to_string(shape.array_max) + " elements"));
  }
  return fail(
      invalid("invalid type: " + json_type_text(value) + ", expected " + std::string(what)));
}

const Json* Record::find(std::string_view field) const {
  if (value_->is_object()) {
    auto it = value_->find(field);
    return it == value_->end() ? nullptr : &*it;
  }
  // In the array form the field's index in the shape picks the element; a field beyond the array's
  // end, possible when array_min is below the field count, reads as absent.
  const auto& fields = shape_->fields;
  auto pos = std::find(fields.begin(), fields.end(), field);
  auto index = static_cast<std::size_t>(pos - fields.begin());
  if (pos == fields.end() || index >= value_->size()) return nullptr;
  return &(*value_)[index];
}

Result<const Json*> Record::required(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return fail(invalid("missing field `" + std::string(field) + "`"));
  return v;
}

Result<std::string> Record::text(std::string_view field) const {
  auto v = required(field);
  if (!v) return std::move(v).failure();
  return json_text(**v, field);
}

Result<std::optional<std::string>> Record::optional_text(std::string_view field) const {
  const Json* v = find(field);
  // Null counts as absent here, while text reports null as an invalid type.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto s = json_text(*v, field);
  if (!s) return std::move(s).failure();
  return std::optional<std::string>(std::move(*s));
}

Result<bool> Record::boolean(std::string_view field) const {
  auto v = required(field);
  if (!v) return std::move(v).failure();
  return json_boolean(**v, field);
}

Result<std::uint64_t> Record::u64(std::string_view field) const {
  auto v = required(field);
  if (!v) return std::move(v).failure();
  return json_unsigned(**v, std::numeric_limits<std::uint64_t>::max(), field);
}

Result<std::uint32_t> Record::u32(std::string_view field) const {
  auto v = required(field);
  if (!v) return std::move(v).failure();
  auto n = json_unsigned(**v, std::numeric_limits<std::uint32_t>::max(), field);
  if (!n) return std::move(n).failure();
  // The cast cannot truncate, because json_unsigned has already refused anything above the uint32
  // maximum.
  return static_cast<std::uint32_t>(*n);
}

Result<std::uint16_t> Record::u16(std::string_view field) const {
  auto v = required(field);
  if (!v) return std::move(v).failure();
  auto n = json_unsigned(**v, std::numeric_limits<std::uint16_t>::max(), field);
  if (!n) return std::move(n).failure();
  return static_cast<std::uint16_t>(*n);
}

Result<std::string> json_text(const Json& value, std::string_view field) {
  if (!value.is_string()) return fail(invalid_type(value, "a string", field));
  return value.get<std::string>();
}

Result<bool> json_boolean(const Json& value, std::string_view field) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean", field));
  return value.get<bool>();
}

Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view field) {
  const std::string expected = "an unsigned integer of at most " + std::to_string(max);
  // Non-negative integers parse as unsigned, so this is the usual path: 70000 read for a u16
  // reaches here and fails the max check with an invalid value error.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) {
      return fail(invalid("invalid value: " + json_type_text(value) + ", expected " + expected +
                          " for field `" + std::string(field) + "`"));
    }
    return n;
  }
  // A negative integer, a fraction, an exponent form or a number beyond 64 bits (which the
  // parser gives as floating point) is not an unsigned integer.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::uint64_t{0};
  return fail(invalid_type(value, expected, field));
}

Result<std::string> write_json(const OrderedJson& value, JsonStyle style) {
  try {
    // Indent 2 gives the pretty form and -1 the compact one; an exception from dump becomes an
    // InvalidInput error.
    return value.dump(style == JsonStyle::Pretty ? 2 : -1);
  } catch (const std::exception& ex) {
    return fail(Error(ex.what(), ErrorKind::InvalidInput));
  }
}

}  // namespace wendrel
