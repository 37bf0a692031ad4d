/*
 * Builds the enrolment failure variants, renders each kind as the text people read and as the
 * reply code of the link pipe, and wraps them into the general `Error` and back. `as_error` stores
 * a copy of the variant as an attached detail whose message is `text()`, and `enroll_error_of`
 * looks that detail up again. Only `Cancelled` maps to `ErrorKind::Cancelled`; every other kind
 * becomes `Other`.
 */
#include "control/enroll_error.hpp"

#include <memory>
#include <utility>

namespace wendrel {
namespace {

// Holds the whole variant so `enroll_error_of` can hand back every field, not just the rendered
// text.
struct EnrollErrorDetail final : ErrorDetail {
  explicit EnrollErrorDetail(EnrollError e) : error(std::move(e)) {}
  EnrollError error;
};

// The portal's side of a refusal: "{message} ({code})" when both are there, else either one.
std::string refusal_text(const EnrollError& e) {
  // Example: message "code expired" and code "expired" give "code expired (expired)"; code alone
  // gives "expired"; both empty give an empty text.
  if (!e.message.empty() && !e.code.empty()) return e.message + " (" + e.code + ")";
  return e.message.empty() ? e.code : e.message;
}

}  // namespace

// Each factory starts from `of(kind)`, so the fields of other kinds stay empty and the defaulted
// `operator==` compares equal variants as equal.
EnrollError EnrollError::already_enrolled(std::string name, std::string agent_id) {
  EnrollError error = of(Kind::AlreadyEnrolled);
  error.name = std::move(name);
  error.agent_id = std::move(agent_id);
  return error;
}

EnrollError EnrollError::refused(std::string code, std::string message, std::string_view during) {
  EnrollError error = of(Kind::Refused);
  error.code = std::move(code);
  error.message = std::move(message);
  error.during = std::string(during);
  return error;
}

EnrollError EnrollError::unreachable(std::string cause) {
  EnrollError error = of(Kind::Unreachable);
  error.cause = std::move(cause);
  return error;
}

// The switch names every `Kind`, so the fallback text below is reached only for a value outside
// the enumerators.
std::string EnrollError::text() const {
  switch (kind) {
    case Kind::AlreadyEnrolled:
      return "this machine is already enrolled as \"" + name + "\" (" + agent_id +
             "); use --force to enrol again";
    case Kind::Refused:
      return during + " refused: " + refusal_text(*this);
    case Kind::Unreachable:
      return "portal unreachable: " + cause;
    case Kind::SecondFactorRejected:
      return "the two-factor code was not accepted";
    case Kind::NoDatabase:
      return "this account has no database it may enrol agents into";
    case Kind::Cancelled:
      return "enrolment cancelled";
    case Kind::Declined:
      return "the administrator did not confirm the link; nothing was saved";
    case Kind::TooManyLinks:
      // With `kBindingLimit` at 8 this reads "already linked to 8 databases".
      return "this computer is already linked to " + std::to_string(kBindingLimit) +
             " databases; remove one of them first";
    case Kind::SignInRequired:
      return "removing a link needs a sign-in of an owner or administrator of its database";
  }
  return "enrolment failed";
}

std::string EnrollError::reply_code() const {
  switch (kind) {
    case Kind::AlreadyEnrolled:
      return "already_enrolled";
    case Kind::Refused:
      return code;
    case Kind::Unreachable:
      return "unreachable";
    case Kind::SecondFactorRejected:
      return "invalid_two_factor_code";
    case Kind::NoDatabase:
      return "no_database";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Declined:
      return "declined";
    case Kind::TooManyLinks:
      return "too_many_links";
    case Kind::SignInRequired:
      return "sign_in_required";
  }
  return "failed";
}

std::string EnrollError::reply_message() const {
  // For `Refused` the portal's message goes out unchanged, possibly empty, without the "{during}
  // refused:" prefix of `text()`.
  return kind == Kind::Refused ? message : text();
}

Error as_error(EnrollError error) {
  const ErrorKind kind =
      error.kind == EnrollError::Kind::Cancelled ? ErrorKind::Cancelled : ErrorKind::Other;
  // The text is taken into a local before the variant is moved into the detail below.
  std::string text = error.text();
  return Error(std::move(text), kind)
      .with_detail(std::make_shared<const EnrollErrorDetail>(std::move(error)));
}

std::optional<EnrollError> enroll_error_of(const Error& error) {
  // Returns a copy of the stored variant; an error without that detail gives none.
  if (const auto* detail = error.detail<EnrollErrorDetail>()) return detail->error;
  return std::nullopt;
}

}  // namespace wendrel
