#include "tray/page/decoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "support/text.hpp"

namespace wendrel::page {
namespace {

// The tags, in the order of the alternatives of `Incoming`.
constexpr std::array<std::string_view, std::variant_size_v<Incoming>> kTags = {
    "ready",       "enrolCode",          "enrolLogin",     "enrolProvider",
    "tab",         "answerSecondFactor", "answerDatabase", "cancelEnrol",
    "fix",         "setAutostart",       "setLogging",     "openPortal",
    "openLogs",    "modalAnswer",        "painted",        "removeLink",
    "removeAdmin", "removeLogin",        "removeProvider"};

// One member value of the message object, kept as far as a field can use it. Every text is a
// secret so that nothing read here outlives its use in memory.
struct Value {
  enum class Kind { Null, Boolean, Unsigned, OtherNumber, Text, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  SecretString text;
  // For an array: its elements' texts, and whether every element was a text.
  std::vector<SecretString> texts;
  bool only_texts = true;
};

struct Member {
  SecretString name;
  Value value;
};

// A strict reader of one JSON text. Values nested inside a member are checked but not kept,
// except the texts of an array.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at the current position, its escapes resolved, as UTF-8.
  bool read_string(SecretString& out) {
    if (!take('"')) return false;
    // Find the end first, so that the buffer is allocated once and never moves: a copy left
    // behind by a growing buffer could not be wiped.
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"')
      end += text_[end] == '\\' ? 2u : 1u;
    if (end >= text_.size()) return false;
    std::string buffer;
    // At least one byte more than a string keeps inside itself, so the text lives on the heap
    // and moves by pointer.
    buffer.reserve(std::max<std::size_t>(end - pos_, 32));
    const bool ok = decode_string(end, buffer);
    if (ok) {
      out = SecretString(std::move(buffer));
    } else {
      wipe_memory(buffer.data(), buffer.capacity());
    }
    return ok;
  }

  // Any value, checked and dropped; `depth` counts the value's own level.
  bool skip_value(std::size_t depth) {
    Value ignored;
    return read_value(ignored, depth, false);
  }

  // A value; with `keep` its content as far as `Value` holds it.
  bool read_value(Value& out, std::size_t depth, bool keep) {
    if (depth > kMaxPageMessageDepth) return false;
    skip_white_space();
    if (at_end()) return false;
    switch (text_[pos_]) {
      case '"':
        out.kind = Value::Kind::Text;
        if (keep) return read_string(out.text);
        {
          SecretString dropped;
          return read_string(dropped);
        }
      case '{':
        out.kind = Value::Kind::Object;
        return skip_object(depth);
      case '[':
        out.kind = Value::Kind::Array;
        return read_array(out, depth, keep);
      case 't':
        out.kind = Value::Kind::Boolean;
        out.boolean = true;
        return take_word("true");
      case 'f':
        out.kind = Value::Kind::Boolean;
        return take_word("false");
      case 'n':
        out.kind = Value::Kind::Null;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  // The members of the object at the current position (its "{" not yet taken).
  bool read_members(std::vector<Member>& members) {
    if (!take('{')) return false;
    skip_white_space();
    if (take('}')) return true;
    for (;;) {
      skip_white_space();
      Member member;
      if (!read_string(member.name)) return false;
      skip_white_space();
      if (!take(':')) return false;
      if (!read_value(member.value, 2, true)) return false;
      members.push_back(std::move(member));
      skip_white_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

 private:
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_++]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Decodes the string body up to `end` (its closing quote) into `out`, which has room for it.
  bool decode_string(std::size_t end, std::string& out) {
    while (pos_ < end) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20) return false;
      if (c != '\\') {
        char32_t code_point = 0;
        std::size_t length = 0;
        if (!decode_utf8(text_.substr(0, end), pos_, code_point, length)) return false;
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      ++pos_;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take_word("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          // An escape takes at least six bytes of the text and gives at most four.
          append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    if (pos_ != end) return false;  // an escape ran past the quote
    ++pos_;
    return true;
  }

  bool read_number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = take('-');
    if (peek('0')) {
      ++pos_;
    } else if (pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
    } else {
      return false;
    }
    const std::size_t integer_end = pos_;
    bool whole = !negative;
    if (take('.')) {
      whole = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      whole = false;
      if (!take('+')) (void)take('-');
      if (!digits()) return false;
    }
    out.kind = Value::Kind::OtherNumber;
    if (!whole) return true;
    std::uint64_t value = 0;
    for (std::size_t i = start; i < integer_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) return true;  // beyond 64 bits: another number
      value = value * 10 + digit;
    }
    out.kind = Value::Kind::Unsigned;
    out.number = value;
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool read_array(Value& out, std::size_t depth, bool keep) {
    if (!take('[')) return false;
    skip_white_space();
    if (take(']')) return true;
    for (;;) {
      Value element;
      if (!read_value(element, depth + 1, keep)) return false;
      if (element.kind == Value::Kind::Text) {
        if (keep) out.texts.push_back(std::move(element.text));
      } else {
        out.only_texts = false;
      }
      skip_white_space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool skip_object(std::size_t depth) {
    if (!take('{')) return false;
    skip_white_space();
    if (take('}')) return true;
    for (;;) {
      skip_white_space();
      SecretString name;
      if (!read_string(name)) return false;
      skip_white_space();
      if (!take(':')) return false;
      if (!skip_value(depth + 1)) return false;
      skip_white_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The fields of the message, matched by name once the tag is known.
class Fields {
 public:
  explicit Fields(std::vector<Member>& members) : members_(members) {}

  // Refuses unknown and repeated members; `names` are the message's fields.
  bool only(std::initializer_list<std::string_view> names) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::string_view name = members_[i].name.expose();
      if (std::find(names.begin(), names.end(), name) == names.end()) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (members_[j].name.expose() == name) return false;
      }
    }
    return true;
  }

  const Value* find(std::string_view name) const {
    for (const auto& member : members_) {
      if (member.name.expose() == name) return &member.value;
    }
    return nullptr;
  }

  bool text(std::string_view name, std::string& out) const {
    const Value* value = find(name);
    if (value == nullptr || value->kind != Value::Kind::Text) return false;
    out.assign(value->text.expose());
    return true;
  }
  bool secret(std::string_view name, SecretString& out) {
    for (auto& member : members_) {
      if (member.name.expose() != name) continue;
      if (member.value.kind != Value::Kind::Text) return false;
      out = std::move(member.value.text);
      return true;
    }
    return false;
  }
  bool boolean(std::string_view name, bool& out) const {
    const Value* value = find(name);
    if (value == nullptr || value->kind != Value::Kind::Boolean) return false;
    out = value->boolean;
    return true;
  }
  // An unsigned 64-bit number, or the same as a text of decimal digits: the page carries ids
  // as texts, since its numbers hold integers exactly only up to 2^53.
  bool id(std::string_view name, std::uint64_t& out) const {
    const Value* value = find(name);
    if (value == nullptr) return false;
    if (value->kind == Value::Kind::Unsigned) {
      out = value->number;
      return true;
    }
    if (value->kind != Value::Kind::Text) return false;
    const std::string_view digits = value->text.expose();
    // Digits only, written as the program writes numbers: no sign, no leading zero.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    out = number;
    return true;
  }
  // Absent gives the empty text; present must be a text.
  bool optional_text(std::string_view name, std::string& out) const {
    if (find(name) == nullptr) return true;
    return text(name, out);
  }
  // Absent gives the empty list; present must be an array of texts only.
  bool optional_texts(std::string_view name, std::vector<std::string>& out) const {
    const Value* value = find(name);
    if (value == nullptr) return true;
    if (value->kind != Value::Kind::Array || !value->only_texts) return false;
    for (const auto& text : value->texts)
      out.emplace_back(text.expose());
    return true;
  }
  bool fix_action(std::string_view name, FixAction& out) const {
    std::string text_value;
    if (!text(name, text_value)) return false;
    if (text_value == "install") {
      out = FixAction::Install;
    } else if (text_value == "start") {
      out = FixAction::Start;
    } else if (text_value == "stop") {
      out = FixAction::Stop;
    } else {
      return false;
    }
    return true;
  }

 private:
  std::vector<Member>& members_;
};

std::optional<Incoming> match(std::size_t tag, Fields& f) {
  switch (tag) {
    case 0:
      if (f.only({})) return Ready{};
      break;
    case 1: {
      EnrolCode m;
      if (f.only({"code", "force"}) && f.text("code", m.code) && f.boolean("force", m.force))
        return m;
      break;
    }
    case 2: {
      EnrolLogin m;
      if (f.only({"email", "password", "name", "mode", "networks", "force"}) &&
          f.text("email", m.email) && f.secret("password", m.password) && f.text("name", m.name) &&
          f.optional_text("mode", m.mode) && f.optional_texts("networks", m.networks) &&
          f.boolean("force", m.force))
        return m;
      break;
    }
    case 3: {
      EnrolProvider m;
      if (f.only({"provider", "name", "mode", "networks", "force"}) &&
          f.text("provider", m.provider) && f.text("name", m.name) &&
          f.optional_text("mode", m.mode) && f.optional_texts("networks", m.networks) &&
          f.boolean("force", m.force))
        return m;
      break;
    }
    case 4: {
      Tab m;
      if (f.only({"tab"}) && f.text("tab", m.tab)) return m;
      break;
    }
    case 5: {
      AnswerSecondFactor m;
      if (f.only({"code"}) && f.text("code", m.code)) return m;
      break;
    }
    case 6: {
      AnswerDatabase m;
      if (f.only({"id"}) && f.id("id", m.id)) return m;
      break;
    }
    case 7:
      if (f.only({})) return CancelEnrol{};
      break;
    case 8: {
      Fix m;
      if (f.only({"action"}) && f.fix_action("action", m.action)) return m;
      break;
    }
    case 9: {
      SetAutostart m;
      if (f.only({"on"}) && f.boolean("on", m.on)) return m;
      break;
    }
    case 10: {
      SetLogging m;
      if (f.only({"on"}) && f.boolean("on", m.on)) return m;
      break;
    }
    case 11:
      if (f.only({})) return OpenPortal{};
      break;
    case 12:
      if (f.only({})) return OpenLogs{};
      break;
    case 13: {
      ModalAnswer m;
      if (f.only({"id", "ok"}) && f.text("id", m.id) && f.boolean("ok", m.ok)) return m;
      break;
    }
    case 14:
      if (f.only({})) return Painted{};
      break;
    case 15: {
      RemoveLink m;
      if (f.only({"agent"}) && f.text("agent", m.agent)) return m;
      break;
    }
    case 16: {
      RemoveAdmin m;
      if (f.only({"agent"}) && f.text("agent", m.agent)) return m;
      break;
    }
    case 17: {
      RemoveLogin m;
      if (f.only({"agent", "email", "password"}) && f.text("agent", m.agent) &&
          f.text("email", m.email) && f.secret("password", m.password))
        return m;
      break;
    }
    case 18: {
      RemoveProvider m;
      if (f.only({"agent", "provider"}) && f.text("agent", m.agent) &&
          f.text("provider", m.provider))
        return m;
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view incoming_tag(std::size_t index) {
  return index < kTags.size() ? kTags[index] : std::string_view{};
}

std::optional<Incoming> parse_incoming(std::string_view text) {
  Reader reader(text);
  reader.skip_white_space();
  std::vector<Member> members;
  if (!reader.read_members(members)) return std::nullopt;
  reader.skip_white_space();
  if (!reader.at_end()) return std::nullopt;

  // The tag: exactly one member "t" whose value names a message.
  std::optional<std::size_t> tag;
  std::vector<Member> fields;
  for (auto& member : members) {
    if (member.name.expose() != "t") {
      fields.push_back(std::move(member));
      continue;
    }
    if (tag || member.value.kind != Value::Kind::Text) return std::nullopt;
    const auto found = std::find(kTags.begin(), kTags.end(), member.value.text.expose());
    if (found == kTags.end()) return std::nullopt;
    tag = static_cast<std::size_t>(found - kTags.begin());
  }
  if (!tag) return std::nullopt;
  Fields matcher(fields);
  return match(*tag, matcher);
}

std::optional<Incoming> decode_page_text(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return std::nullopt;
  return parse_incoming(text);
}

}  // namespace wendrel::page
