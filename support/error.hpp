// Error values with a chain of contexts.
//
// An error holds its messages outermost first: the last context added comes first and the
// original cause last. It displays as "context: cause: cause".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wendrel {

// The kind of an error where callers branch on it (mostly I/O errors).
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  UnexpectedEof,  // the peer or file ended before the expected bytes came
  InvalidData,    // bytes arrived but do not read
  InvalidInput,   // the caller handed something that cannot be used
  WriteZero,      // a write accepted no bytes
  TimedOut,
  ConnectionReset,
  Cancelled,
};

// A typed value an error may carry besides its texts, so that a caller can recognise what failed
// (an enrolment failure, for example) without reading the texts. Derive from it.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // An error from the operating system or a library that reports std::error_code.
  static Error from_code(std::error_code code);

  // Wraps this error: `context` becomes the outermost message, the current chain its causes.
  Error context(std::string context) &&;
  Error context(std::string context) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // All messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The kind of the original cause; contexts do not change it.
  ErrorKind kind() const { return kind_; }
  // The whole chain joined with ": ".
  std::string display() const;

  // Attaches `detail` (replacing one attached before); contexts added later keep it.
  Error with_detail(std::shared_ptr<const ErrorDetail> detail) &&;
  // The attached detail when it is a `T`, else nullptr.
  template <class T>
  const T* detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::shared_ptr<const ErrorDetail> detail_;
};

}  // namespace wendrel
