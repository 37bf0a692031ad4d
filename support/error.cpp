/*
 * Builds errors that carry a chain of messages, a kind and an optional typed detail. from_code
 * maps a few std::errc conditions to kinds and takes the code's message as the only text. context
 * puts an outer message in front of the chain. display joins the chain. Contexts move or copy the
 * whole object, so the kind and any attached detail survive them.
 */
#include "support/error.hpp"

#include <utility>

namespace wendrel {

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

Error Error::from_code(std::error_code code) {
  ErrorKind kind = ErrorKind::Other;
  // Comparing with an errc value matches the portable condition, so codes from other categories
  // that are equivalent to it count too.
  if (code == std::errc::no_such_file_or_directory) {
    kind = ErrorKind::NotFound;
  } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    kind = ErrorKind::PermissionDenied;
  } else if (code == std::errc::timed_out) {
    kind = ErrorKind::TimedOut;
  } else if (code == std::errc::connection_reset || code == std::errc::broken_pipe) {
    kind = ErrorKind::ConnectionReset;
  } else if (code == std::errc::operation_canceled) {
    kind = ErrorKind::Cancelled;
  }
  return Error(code.message(), kind);
}

Error Error::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

Error Error::context(std::string context) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(context));
}

std::string Error::display() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error Error::with_detail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

}  // namespace wendrel
