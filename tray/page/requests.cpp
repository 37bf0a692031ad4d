/*
 * Checks the page's link fields and turns each request or answer into one JSON line for the
 * service. Every public builder fills a Json object and hands it to secret_line. secret_line
 * serialises the object through WipingBuffer, so growing the text leaves no readable copies in
 * freed memory, and then zeroes the named secret members inside the object. Gateway networks pass
 * through parse_ipv4, parse_prefix and network_allowed, and names and e-mails are trimmed and
 * bounded before use. A failed check returns a page text key instead of a line, and the sign-in
 * builders check their fields at once, leaving only the code and verifier for the later call.
 */
#include "tray/page/requests.hpp"

#include <charconv>
#include <ostream>
#include <streambuf>

#include "support/text.hpp"

namespace wendrel::page {
namespace {

// These page text keys are returned as refusals; RequestRefusal is a string_view, so only
// constants like these stay valid for as long as a RequestResult holds them.
constexpr std::string_view kAllowRequired = "err.allow_required";
constexpr std::string_view kInvalidCredentials = "err.invalid_credentials";
constexpr std::string_view kNotFound = "err.not_found";
constexpr std::string_view kCodeBad = "link.code.bad";
constexpr std::size_t kMaxNetworks = 64;
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxNameCharacters = 100;

// A stream buffer that grows by copying into a larger buffer and wiping the old one, so that no
// copy of what was written is left in released memory.
class WipingBuffer final : public std::streambuf {
 public:
  // A line of up to 512 bytes is written without a growth step.
  WipingBuffer() { text_.reserve(512); }
  // Wipes the whole capacity, not just the size, so a buffer dropped without take() leaves nothing
  // behind.
  ~WipingBuffer() override { wipe(text_); }

  std::string take() { return std::move(text_); }

 protected:
  // No put area is ever set, so each single character the stream writes lands here; eof is
  // answered with a non-eof value to report success without writing anything.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    append(&one, 1);
    return c;
  }
  // Bulk writes bypass overflow; returning the full size tells the stream that every byte was
  // taken, since append never stores fewer.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    append(data, static_cast<std::size_t>(size));
    return size;
  }

 private:
  static void wipe(std::string& text) {
    if (text.capacity() > 0) wipe_memory(text.data(), text.capacity());
  }
  // Growth is done by hand rather than by std::string, whose own reallocation would free the old
  // block without wiping it. Example: 510 bytes held in 512, appending 10 needs 520, so 1040 bytes
  // are reserved, the 510 copied, the old block wiped and swapped into larger, which frees it on
  // return.
  void append(const char* data, std::size_t size) {
    if (text_.size() + size > text_.capacity()) {
      std::string larger;
      larger.reserve(2 * (text_.size() + size));
      larger.append(text_);
      wipe(text_);
      text_.swap(larger);
    }
    text_.append(data, size);
  }
  std::string text_;
};

// Zeroes the whole capacity of a string member, then empties it; a missing or non-string member is
// left untouched, so naming an absent member is not an error.
void wipe_member(Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return;
  auto& text = it->get_ref<std::string&>();
  if (text.capacity() > 0) wipe_memory(text.data(), text.capacity());
  text.clear();
}

// The dotted-decimal IPv4 address: four numbers 0 to 255 without leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so trailing text such as the ".5" in "1.2.3.4.5"
    // reaches the digit check and fails there.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = text.substr(0, dot);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

// The prefix length: an optional "+", then digits only, within 32 bits.
std::optional<std::uint32_t> parse_prefix(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is stripped here; a value too large for
  // 32 bits makes from_chars report an error.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool network_allowed(std::string_view network) {
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  const auto address = parse_ipv4(network.substr(0, slash));
  const auto prefix = parse_prefix(network.substr(slash + 1));
  // The upper bound of 31 must hold before the shift below, since shifting a 32-bit value by 32 or
  // more is undefined.
  if (!address || !prefix || *prefix < 1 || *prefix > 31) return false;
  const std::uint32_t host_mask = 0xFFFFFFFFu >> *prefix;
  if ((*address & host_mask) != 0) return false;
  const std::uint32_t first = *address;
  const std::uint32_t last = *address | host_mask;
  struct Block {
    std::uint32_t first, last;
  };
  constexpr Block kForbidden[] = {{0x00000000u, 0x00000000u},
                                  {0x7F000000u, 0x7FFFFFFFu},
                                  {0xA9FE0000u, 0xA9FEFFFFu},
                                  {0xE0000000u, 0xEFFFFFFFu},
                                  {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Block& block : kForbidden) {
    if (first <= block.last && last >= block.first) return false;
  }
  return true;
}

// The e-mail trimmed; none unless it is 1 to 320 bytes and holds "@".
std::optional<std::string> check_email(std::string_view email) {
  // The limit counts bytes, not characters, and only the presence of "@" is checked.
  const std::string_view trimmed = trim_white_space(email);
  if (trimmed.empty() || trimmed.size() > kMaxEmailBytes ||
      trimmed.find('@') == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// The name trimmed and cut to its first 100 characters; empty when nothing is left.
std::string check_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t at = 0;
  // Steps one character at a time, so the cut lands on a character boundary; a byte that does not
  // decode counts as one character and advances by one byte.
  for (std::size_t count = 0; at < trimmed.size() && count < kMaxNameCharacters; ++count) {
    char32_t c = 0;
    std::size_t length = 1;
    if (!decode_utf8(trimmed, at, c, length)) length = 1;
    at += length;
  }
  return std::string(trimmed.substr(0, at));
}

void add_link_members(Json& object, const AllowChoice& allow, const std::string& name, bool force) {
  // The allow member is written only for gateway links, and an empty name is left out rather than
  // sent as an empty string.
  if (allow.mode == "gateway") object["allow"] = allow.entries;
  object["force"] = force;
  object["mode"] = allow.mode;
  if (!name.empty()) object["name"] = name;
}

}  // namespace

SecretString secret_line(Json& object, std::initializer_list<const char*> secret_members) {
  std::string line;
  {
    // The scope makes the buffer's destructor run, wiping any text still inside it, before the
    // secret members are touched.
    WipingBuffer buffer;
    std::ostream out(&buffer);
    out << object << '\n';
    line = buffer.take();
  }
  // Members are wiped only after the line is written, so the line carries their values while the
  // object no longer does.
  for (const char* name : secret_members)
    wipe_member(object, name);
  return SecretString(std::move(line));
}

RequestResult<AllowChoice> gateway_allow_list(std::string_view mode,
                                              std::span<const std::string> networks) {
  // Any mode but exactly "gateway" yields a self link, and the networks are ignored whatever they
  // hold.
  if (mode != "gateway") return AllowChoice{"self", {}};
  if (networks.empty() || networks.size() > kMaxNetworks) return fail(kAllowRequired);
  AllowChoice choice{"gateway", {}};
  for (const auto& network : networks) {
    if (!network_allowed(network)) return fail(kAllowRequired);
    choice.entries.push_back(network + ":1-65535/*");
  }
  return choice;
}

bool is_sign_in_provider(std::string_view provider) {
  return provider == "google" || provider == "microsoft" || provider == "github" ||
         provider == "apple";
}

bool is_window_agent_id(std::string_view text) {
  // Only lower-case hex digits are accepted; an upper-case id is refused, not lowered.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> normalise_code(std::string_view code) {
  std::string letters;
  // A byte sequence that is not UTF-8 refuses the whole code instead of being skipped.
  for (std::size_t at = 0; at < code.size();) {
    char32_t c = 0;
    std::size_t length = 1;
    if (!decode_utf8(code, at, c, length)) return std::nullopt;
    at += length;
    if (is_white_space(c) || c == U'-' || c == U'\u2010' || c == U'\u2013') continue;
    // Lower-cased, the only characters that can end as a-z or 2-7 are those themselves, the
    // capitals A-Z and the Kelvin sign (U+212A, lower case "k").
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c == U'\u212A') c = U'k';
    if (!((c >= U'a' && c <= U'z') || (c >= U'2' && c <= U'7'))) return std::nullopt;
    letters.push_back(static_cast<char>(c));
  }
  // Twenty-six symbols grouped by five give five full groups and one single symbol, as in
  // abcde-fghij-klmno-pqrst-uvwxy-z; append clamps the last group to what is left.
  if (letters.size() != 26) return std::nullopt;
  std::string grouped;
  for (std::size_t at = 0; at < letters.size(); at += 5) {
    if (at > 0) grouped.push_back('-');
    grouped.append(letters, at, 5);
  }
  return grouped;
}

RequestResult<SecretString> enrol_code_request(std::string_view code, bool force) {
  auto normalised = normalise_code(code);
  if (!normalised) return fail(kCodeBad);
  Json object{{"code", std::move(*normalised)}, {"force", force}, {"method", "code"}, {"v", 1}};
  return secret_line(object, {});
}

RequestResult<SecretString> enrol_login_request(std::string_view email,
                                                const SecretString& password, std::string_view name,
                                                std::string_view mode,
                                                std::span<const std::string> networks, bool force) {
  // The gateway check runs first, so a bad network is reported as err.allow_required even when the
  // credentials are missing too.
  auto allow = gateway_allow_list(mode, networks);
  if (!allow) return std::move(allow).failure();
  auto checked_email = check_email(email);
  if (!checked_email || password.empty()) return fail(kInvalidCredentials);
  Json object = Json::object();
  add_link_members(object, *allow, check_name(name), force);
  object["email"] = std::move(*checked_email);
  object["method"] = "login";
  // The password is copied into the object as plain text; secret_line zeroes this copy once the
  // line is written.
  object["password"] = std::string(password.expose());
  object["v"] = 1;
  return secret_line(object, {"password"});
}

RequestResult<SecretString> remove_link_request(std::string_view agent_id) {
  if (!is_window_agent_id(agent_id)) return fail(kNotFound);
  Json object{{"agent_id", agent_id}, {"method", "remove"}, {"v", 1}};
  return secret_line(object, {});
}

RequestResult<SecretString> remove_login_request(std::string_view agent_id, std::string_view email,
                                                 const SecretString& password) {
  if (!is_window_agent_id(agent_id)) return fail(kNotFound);
  auto checked_email = check_email(email);
  if (!checked_email || password.empty()) return fail(kInvalidCredentials);
  // Removal by password carries no allow, mode or name members, only the agent id and the
  // credentials.
  Json object{{"agent_id", agent_id}, {"method", "remove"}, {"v", 1}};
  object["email"] = std::move(*checked_email);
  object["password"] = std::string(password.expose());
  return secret_line(object, {"password"});
}

RequestResult<SignInRequestBuilder> provider_enrol_request(std::string_view name,
                                                           std::string_view mode,
                                                           std::span<const std::string> networks,
                                                           bool force) {
  auto allow = gateway_allow_list(mode, networks);
  if (!allow) return std::move(allow).failure();
  // The fields are checked now, before the browser sign-in starts, so a refusal reaches the page
  // without a sign-in; the lambda keeps the checked allow list and trimmed name by value for its
  // later call.
  return SignInRequestBuilder([allow = std::move(*allow), name = check_name(name), force](
                                  const SecretString& code, const SecretString& verifier) {
    Json object = Json::object();
    add_link_members(object, allow, name, force);
    object["code"] = std::string(code.expose());
    object["method"] = "provider";
    object["v"] = 1;
    object["verifier"] = std::string(verifier.expose());
    return secret_line(object, {"code", "verifier"});
  });
}

SignInRequestBuilder remove_request(std::string agent_id) {
  // The agent id is not checked here; each call builds a fresh object, so the builder can run more
  // than once.
  return [agent_id = std::move(agent_id)](const SecretString& code, const SecretString& verifier) {
    Json object{{"agent_id", agent_id}, {"method", "remove"}, {"v", 1}};
    object["code"] = std::string(code.expose());
    object["verifier"] = std::string(verifier.expose());
    return secret_line(object, {"code", "verifier"});
  };
}

SecretString second_factor_answer(std::string_view code) {
  Json object = Json::object();
  // Only white space around the code is removed; the code is otherwise sent as typed and wiped
  // from the object after writing.
  object["code"] = std::string(trim_white_space(code));
  return secret_line(object, {"code"});
}

SecretString database_answer(std::uint64_t id) {
  // The id goes out as a JSON number here, though the page receives database ids as decimal text.
  Json object{{"database_id", id}};
  return secret_line(object, {});
}

SecretString cancel_answer() {
  Json object{{"cancel", true}};
  return secret_line(object, {});
}

}  // namespace wendrel::page
