// The failures of an enrolment (and of the sign-in of a removal) that callers tell apart: the
// link pipe answers each with its own reply code, the console prints its text.
//
// An `EnrollError` travels inside the general `Error` (`as_error`), whose message is the
// variant's text; `enroll_error_of` finds it again, also under contexts added later.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace wendrel {

// The most bindings this computer serves; an enrolment never makes more.
inline constexpr std::size_t kBindingLimit = 8;

// The step a refusal came from, as its text names it.
inline constexpr std::string_view kDuringEnrolment = "enrolment";  // the code flow
inline constexpr std::string_view kDuringSignIn = "sign-in";       // login, sign-in code exchange
inline constexpr std::string_view kDuringLink = "link";            // the provider flow
inline constexpr std::string_view kDuringRemoval = "removal";      // removal of a link

struct EnrollError {
  enum class Kind {
    AlreadyEnrolled,
    Refused,
    Unreachable,
    SecondFactorRejected,
    NoDatabase,
    Cancelled,
    Declined,
    TooManyLinks,
    SignInRequired,
  };

  Kind kind = Kind::Cancelled;
  // AlreadyEnrolled.
  std::string name;
  std::string agent_id;
  // Refused: the portal's error code and message (each may be empty) and the step refused.
  std::string code;
  std::string message;
  std::string during;
  // Unreachable: the transport failure's text.
  std::string cause;

  static EnrollError already_enrolled(std::string name, std::string agent_id);
  static EnrollError refused(std::string code, std::string message, std::string_view during);
  static EnrollError unreachable(std::string cause);
  static EnrollError second_factor_rejected() { return of(Kind::SecondFactorRejected); }
  static EnrollError no_database() { return of(Kind::NoDatabase); }
  static EnrollError cancelled() { return of(Kind::Cancelled); }
  static EnrollError declined() { return of(Kind::Declined); }
  static EnrollError too_many_links() { return of(Kind::TooManyLinks); }
  static EnrollError sign_in_required() { return of(Kind::SignInRequired); }

  // The text people read (the error's display form):
  //   AlreadyEnrolled       this machine is already enrolled as "{name}" ({agent_id}); use
  //                         --force to enrol again
  //   Refused               {during} refused: {message} ({code}) -- or whichever is non-empty
  //   Unreachable           portal unreachable: {cause}
  //   SecondFactorRejected  the two-factor code was not accepted
  //   NoDatabase            this account has no database it may enrol agents into
  //   Cancelled             enrolment cancelled
  //   Declined              the administrator did not confirm the link; nothing was saved
  //   TooManyLinks          this computer is already linked to 8 databases; remove one of them
  //                         first
  //   SignInRequired        removing a link needs a sign-in of an owner or administrator of its
  //                         database
  std::string text() const;

  // The code of the failure line on the link pipe: the portal's own code for Refused, else
  // "already_enrolled", "unreachable", "invalid_two_factor_code", "no_database", "cancelled",
  // "declined", "too_many_links", "sign_in_required".
  std::string reply_code() const;
  // The message of that line: the portal's message as it sent it for Refused, else `text()`.
  std::string reply_message() const;

  friend bool operator==(const EnrollError&, const EnrollError&) = default;

 private:
  static EnrollError of(Kind kind) {
    EnrollError error;
    error.kind = kind;
    return error;
  }
};

// The general error carrying `error`: its message is `error.text()`; its kind is Cancelled for
// Cancelled and Other for the rest.
Error as_error(EnrollError error);

// The enrolment failure an error carries, whatever contexts were added to it; none for any other
// error.
std::optional<EnrollError> enroll_error_of(const Error& error);

}  // namespace wendrel
