// The link requests that the window writes to the service for the page's messages: the checks
// of the page's fields, and the one JSON line of each request (compact, members in ascending
// order of their names, followed by "\n"). A failed check gives the page text key that the page
// is told; nothing is sent then.
//
// Lines that carry a password, a sign-in code or a PKCE verifier are built as secrets: the copy
// inside the JSON object is overwritten with zeros before the object is released, and the line
// itself is wiped when the conversation releases it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel::page {

// A check that failed: the page text key the page shows.
using RequestRefusal = std::string_view;
template <class T>
using RequestResult = Result<T, RequestRefusal>;

// The mode and allow entries of a link: "self" without entries, or "gateway" with 1 to 64
// entries, each the network as the page sent it followed by ":1-65535/*".
struct AllowChoice {
  std::string mode;
  std::vector<std::string> entries;
  friend bool operator==(const AllowChoice&, const AllowChoice&) = default;
};

// "self" unless `mode` is exactly "gateway"; then every network must be an IPv4 network with a
// prefix of 1 to 31, no host bits, that overlaps none of 0.0.0.0/32, 127.0.0.0/8, 169.254.0.0/16,
// 224.0.0.0/4 and 255.255.255.255/32; else "err.allow_required".
RequestResult<AllowChoice> gateway_allow_list(std::string_view mode,
                                              std::span<const std::string> networks);

// The identity providers of the browser sign-in.
bool is_sign_in_provider(std::string_view provider);
// An agent id as the window accepts it: 64 characters "0"-"9", "a"-"f".
bool is_window_agent_id(std::string_view text);
// The one-time code without white space, "-", U+2010 and U+2013, lower-cased; none unless that
// is 26 characters a-z and 2-7. Grouped by five with "-" (31 characters).
std::optional<std::string> normalise_code(std::string_view code);

// The lines of the requests that start a conversation.
RequestResult<SecretString> enrol_code_request(std::string_view code, bool force);
RequestResult<SecretString> enrol_login_request(std::string_view email,
                                                const SecretString& password, std::string_view name,
                                                std::string_view mode,
                                                std::span<const std::string> networks, bool force);
RequestResult<SecretString> remove_link_request(std::string_view agent_id);
RequestResult<SecretString> remove_login_request(std::string_view agent_id, std::string_view email,
                                                 const SecretString& password);

// What the browser sign-in calls once with its authorisation code and PKCE verifier: the line of
// the request that it then hands to the service.
using SignInRequestBuilder =
    std::function<SecretString(const SecretString& code, const SecretString& verifier)>;

// The builder of a link after a browser sign-in, holding the page's name, mode, networks and
// `force`; "err.allow_required" when the gateway check fails.
RequestResult<SignInRequestBuilder> provider_enrol_request(std::string_view name,
                                                           std::string_view mode,
                                                           std::span<const std::string> networks,
                                                           bool force);
// The builder of a removal after a browser sign-in, holding the agent id (checked by the caller
// with `is_window_agent_id`).
SignInRequestBuilder remove_request(std::string agent_id);

// The answer lines written into a running conversation after a question.
SecretString second_factor_answer(std::string_view code);
SecretString database_answer(std::uint64_t id);
SecretString cancel_answer();

// Writes `object` as one compact line followed by "\n" without leaving copies of it behind in
// released memory, then overwrites the texts of the named members inside `object` with zeros
// and empties them. Its texts must be UTF-8, as every field decoded from a page message is.
SecretString secret_line(Json& object, std::initializer_list<const char*> secret_members);

}  // namespace wendrel::page
