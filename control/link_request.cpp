/*
 * Turns the client's one-line JSON request into a checked LinkRequest in two stages. read_raw
 * takes only known member names, each of the expected type, into Raw; check then applies the
 * version and each method's rules. Every refusal of a line is an EnrollRequestError wrapped by
 * as_error, and request_error_of recovers it. The parsed JSON's texts are wiped whether or not
 * reading succeeded.
 */
#include "control/link_request.hpp"

#include <array>
#include <memory>
#include <utility>

#include "core/allow.hpp"
#include "runtime/binding_files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace wendrel {
namespace {

// Carries the request error inside a general Error, so request_error_of can find it again by its
// type.
struct RequestErrorDetail final : ErrorDetail {
  explicit RequestErrorDetail(EnrollRequestError e) : error(std::move(e)) {}
  EnrollRequestError error;
};

// The request object's members as sent; null counts as absent for all but the first three.
struct Raw {
  std::uint64_t v = 0;
  std::string method;
  bool force = false;
  std::optional<SecretString> code;
  std::optional<std::string> email;
  std::optional<SecretString> password;
  std::optional<SecretString> verifier;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> database_id;
  std::optional<std::string> agent_id;
  std::optional<std::vector<std::string>> allow;
  std::optional<bool> on;
};

Failure<Error> refuse(EnrollRequestError error) {
  return fail(as_error(std::move(error)));
}

Failure<Error> invalid(std::string what) {
  return refuse(EnrollRequestError::invalid(std::move(what)));
}

// Overwrites every text in `value` with zeros (the parsed line may hold a password).
void wipe_texts(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    wipe_memory(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& element : value)
      wipe_texts(element);
  }
}

// Accepts JSON integers only: 1 passes, while -1 and 1.0 give none, so a version sent as 1.0 makes
// the whole line malformed.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Reads the object into `Raw`; false for anything but the expected shape.
bool read_raw(const Json& object, Raw& raw) {
  if (!object.is_object()) return false;
  bool has_v = false;
  bool has_method = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    const Json& value = it.value();
    // v, method and force may not be null: a value of the wrong type, null included, makes the
    // line malformed.
    if (name == "v") {
      auto n = whole_number(value);
      if (!n) return false;
      raw.v = *n;
      has_v = true;
      continue;
    }
    if (name == "method") {
      if (!value.is_string()) return false;
      raw.method = value.get<std::string>();
      has_method = true;
      continue;
    }
    if (name == "force") {
      if (!value.is_boolean()) return false;
      raw.force = value.get<bool>();
      continue;
    }
    const bool absent = value.is_null();
    const auto text = [&]() -> std::optional<std::string> {
      if (!value.is_string()) return std::nullopt;
      return value.get<std::string>();
    };
    if (name == "code" || name == "password" || name == "verifier") {
      if (absent) continue;
      if (!value.is_string()) return false;
      // The secret is built from a copy; link_request_from_line wipes the parsed original once
      // reading ends.
      SecretString secret(std::string(value.get_ref<const std::string&>()));
      (name == "code"       ? raw.code
       : name == "password" ? raw.password
                            : raw.verifier) = std::move(secret);
    } else if (name == "email" || name == "name" || name == "mode" || name == "agent_id") {
      if (absent) continue;
      auto t = text();
      if (!t) return false;
      (name == "email"  ? raw.email
       : name == "name" ? raw.name
       : name == "mode" ? raw.mode
                        : raw.agent_id) = std::move(*t);
    } else if (name == "database_id") {
      if (absent) continue;
      auto n = whole_number(value);
      if (!n) return false;
      raw.database_id = *n;
    } else if (name == "allow") {
      if (absent) continue;
      if (!value.is_array()) return false;
      std::vector<std::string> entries;
      for (const Json& entry : value) {
        if (!entry.is_string()) return false;
        entries.push_back(entry.get<std::string>());
      }
      raw.allow = std::move(entries);
    } else if (name == "on") {
      if (absent) continue;
      if (!value.is_boolean()) return false;
      raw.on = value.get<bool>();
    } else {
      // Any member name not listed here makes the whole line malformed instead of being ignored.
      return false;
    }
  }
  return has_v && has_method;
}

bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// The provider's code: present, at most 512 bytes as sent, not blank.
bool usable_sign_in_code(const std::optional<SecretString>& code) {
  return code && code->size() <= 512 && !blank(code->expose());
}

bool usable_password(const std::optional<SecretString>& password) {
  // The password is measured as sent and never trimmed, so a password of spaces passes while an
  // empty one does not.
  return password && !password->empty() && password->size() <= 1024;
}

// Mode, allow and name, as login and provider requests check them.
struct Shape {
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::vector<std::string> allow;
};

Result<Shape> check_shape(const Raw& raw) {
  Shape shape;
  // A mode of only white space becomes none and so counts as absent; " gateway " is trimmed to
  // "gateway" before the comparison.
  shape.mode = bounded_text(raw.mode, 16);
  if (shape.mode && *shape.mode != "self" && *shape.mode != "gateway") return invalid("mode");
  // check_allow gets the trimmed mode, so the allow entries are judged against the mode as it will
  // be stored.
  auto allow = check_allow(shape.mode, raw.allow);
  if (!allow) return std::move(allow).failure();
  shape.allow = std::move(*allow);
  return shape;
}

Result<LinkRequest> check(Raw& raw) {
  // Checked before the method, so a line with v 2 is refused as unsupported whatever it asks for.
  if (raw.v != 1) return refuse(EnrollRequestError::unsupported(raw.v));
  const std::string& method = raw.method;
  // no_account means neither password nor email was sent; nothing_else also excludes verifier,
  // code and agent_id, and logging and list requests need it.
  const bool no_account = !raw.password && !raw.email;
  const bool nothing_else =
      !raw.password && !raw.verifier && !raw.email && !raw.code && !raw.agent_id;

  if (method == "code") {
    if (!no_account) return invalid("a code request carries no account");
    std::optional<std::string> code;
    // The code request trims its code and keeps it as plain text: " ab " becomes "ab"; a blank
    // code, or one over 200 bytes after trimming, is refused.
    if (raw.code) code = bounded_text(std::string(raw.code->expose()), 200);
    if (!code) return invalid("code");
    return LinkRequest(CodeRequest{std::move(*code)});
  }
  if (method == "login") {
    if (!usable_password(raw.password)) return invalid("password");
    auto shape = check_shape(raw);
    if (!shape) return std::move(shape).failure();
    auto email = bounded_text(raw.email, 320);
    if (!email) return invalid("email");
    LoginRequest login;
    login.name = bounded_text(raw.name, 100);
    login.mode = std::move(shape->mode);
    login.email = std::move(*email);
    login.password = std::move(*raw.password);
    login.allow = std::move(shape->allow);
    login.database_id = raw.database_id;
    return LinkRequest(std::move(login));
  }
  if (method == "provider") {
    if (!no_account) return invalid("a provider request carries no password");
    if (!usable_sign_in_code(raw.code)) return invalid("code");
    // The verifier must be present and meet the PKCE length and alphabet; it is kept untrimmed.
    if (!raw.verifier || !is_pkce_verifier(raw.verifier->expose())) return invalid("verifier");
    auto shape = check_shape(raw);
    if (!shape) return std::move(shape).failure();
    ProviderRequest provider;
    provider.name = bounded_text(raw.name, 100);
    provider.mode = std::move(shape->mode);
    provider.code = std::move(*raw.code);
    provider.verifier = std::move(*raw.verifier);
    provider.allow = std::move(shape->allow);
    provider.database_id = raw.database_id;
    return LinkRequest(std::move(provider));
  }
  if (method == "logging") {
    if (!nothing_else) return invalid("a logging request carries nothing else");
    // A logging request must say on or off; a null on counts as missing.
    if (!raw.on) return invalid("on");
    return LinkRequest(LoggingRequest{*raw.on});
  }
  if (method == "list") {
    if (!nothing_else) return invalid("a list request carries nothing else");
    return LinkRequest(ListRequest{});
  }
  if (method == "remove") {
    // A removal needs a valid agent id; which authority it carries depends on the members that
    // came with it.
    if (!raw.agent_id || !is_agent_id(*raw.agent_id)) return invalid("agent_id");
    RemoveRequest remove;
    remove.agent_id = *raw.agent_id;
    // An email of only spaces bounds to none, so the request is then judged as if no email came.
    const auto email = bounded_text(raw.email, 320);
    // With a usable email, only a password of 1 to 1024 bytes may come along; a code or a verifier
    // is refused.
    if (email) {
      if (raw.code || raw.verifier || !usable_password(raw.password)) return invalid("auth");
      remove.authority = RemoveByLogin{*email, std::move(*raw.password)};
    } else if (raw.password) {
      return invalid("auth");
    } else if (!raw.code) {
      // With no email, password or code, a lone verifier is refused; with nothing at all, the
      // removal carries admin authority and no credentials.
      if (raw.verifier) return invalid("auth");
      remove.authority = RemoveByAdmin{};
    } else {
      // A code needs a verifier, and both must pass the same tests as in a provider request.
      if (!raw.verifier || !usable_sign_in_code(raw.code) ||
          !is_pkce_verifier(raw.verifier->expose())) {
        return invalid("auth");
      }
      remove.authority = RemoveByProvider{std::move(*raw.code), std::move(*raw.verifier)};
    }
    return LinkRequest(std::move(remove));
  }
  // read_raw accepts any string as a method, so an unknown method is refused here as invalid
  // "method" rather than as malformed.
  return invalid("method");
}

}  // namespace

std::string EnrollRequestError::text() const {
  switch (kind) {
    case Kind::Malformed:
      return "the enrolment request is not valid JSON of the expected shape";
    case Kind::Unsupported:
      return "the enrolment request has version " + std::to_string(version) +
             "; this agent reads version 1";
    case Kind::Invalid:
      return "the enrolment request is incomplete: " + what;
  }
  return "the enrolment request is not valid JSON of the expected shape";
}

Error as_error(EnrollRequestError error) {
  std::string text = error.text();
  // The detail keeps the whole EnrollRequestError, so error_reply can send its text under
  // "bad_request".
  return Error(std::move(text), ErrorKind::InvalidData)
      .with_detail(std::make_shared<const RequestErrorDetail>(std::move(error)));
}

std::optional<EnrollRequestError> request_error_of(const Error& error) {
  if (const auto* detail = error.detail<RequestErrorDetail>()) return detail->error;
  return std::nullopt;
}

// Trims before measuring: "  abc  " with a limit of 3 gives "abc", while a text of only spaces
// gives none.
std::optional<std::string> bounded_text(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty() || trimmed.size() > limit) return std::nullopt;
  return std::string(trimmed);
}

bool is_pkce_verifier(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<std::string>> check_allow(
    const std::optional<std::string>& mode,
    const std::optional<std::vector<std::string>>& entries) {
  std::vector<std::string> kept;
  // Entries are trimmed and blank ones dropped before any count, so [" ", ""] counts as no
  // entries.
  if (entries) {
    for (const std::string& entry : *entries) {
      const std::string_view trimmed = trim_white_space(entry);
      if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
  }
  // An absent mode compares unequal to "gateway" and takes this branch too: self and absent modes
  // accept only an allow list that is empty after trimming.
  if (mode != "gateway") {
    if (!kept.empty()) return invalid("allow");
    return kept;
  }
  if (kept.empty() || kept.size() > 64) return invalid("allow");
  for (const std::string& entry : kept) {
    if (entry.size() > 100) return invalid("allow");
  }
  if (!parse_allow_list(kept)) return invalid("allow");
  return kept;
}

Result<LinkRequest> link_request_from_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return refuse(EnrollRequestError::malformed());
  Raw raw;
  const bool read = read_raw(*parsed, raw);
  // Wiped before the result of read_raw is looked at, so a refused line's texts are cleared as
  // well; Raw holds its own copies.
  wipe_texts(*parsed);
  if (!read) return refuse(EnrollRequestError::malformed());
  return check(raw);
}

Result<LinkRequest> parse_link_request(WindowConnection& connection) {
  auto line = read_window_line(connection);
  if (!line) return std::move(line).failure();
  // The read succeeded but gave no line: the stream ended before any request arrived.
  if (!*line) return fail(Error("the Wendrel window sent no request", ErrorKind::UnexpectedEof));
  return link_request_from_line((*line)->expose());
}

}  // namespace wendrel
