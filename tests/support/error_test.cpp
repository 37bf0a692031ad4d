/*
 * Exercises the error type and the Result wrapper. Errors gain outer messages through context, and
 * display joins them outermost first with ": ". A Result holds either a value or an error, and
 * failure() passes the error on to a caller with a different value type.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "support/result.hpp"

namespace wendrel {
namespace {

TEST(Error, DisplaysContextsOutermostFirst) {
  Error e =
      Error("early eof", ErrorKind::UnexpectedEof).context("read open frame").context("tunnel");
  // message() gives the outermost text only, while kind() keeps the kind of the innermost error.
  EXPECT_EQ(e.display(), "tunnel: read open frame: early eof");
  EXPECT_EQ(e.message(), "tunnel");
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
}

TEST(Error, ContextOnConstCopyLeavesOriginal) {
  const Error base("cause");
  // Calling context on a const error returns a new error and leaves base as it was.
  Error wrapped = base.context("outer");
  EXPECT_EQ(base.display(), "cause");
  EXPECT_EQ(wrapped.display(), "outer: cause");
}

TEST(Error, EmptyMessagesStillSeparated) {
  EXPECT_EQ(Error("").context("outer").display(), "outer: ");
}

TEST(Error, FromCodeKeepsSystemTextAndKind) {
  Error e = Error::from_code(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  // No context is added, so the display is exactly the system's text for the code.
  EXPECT_EQ(e.display(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(Error::from_code(std::make_error_code(std::errc::permission_denied)).kind(),
            ErrorKind::PermissionDenied);
}

Result<int> parse_digit(char c) {
  // fail wraps the error so that it converts into the failing Result<int>.
  if (c < '0' || c > '9') return fail(Error("not a digit"));
  return c - '0';
}

Result<void> check_digit(char c) {
  auto r = parse_digit(c);
  // Moves the error out of the Result<int>, so it becomes a Result<void> failure with the same
  // message.
  if (!r) return std::move(r).failure();
  return {};
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "not a digit");
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('y').error().message(), "not a digit");
}

enum class Code { A, B };

TEST(Result, TakesAnyErrorType) {
  // The error type need not be Error; here it is a plain enum.
  Result<std::string, Code> r = fail(Code::B);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Code::B);
  Result<std::string, Code> s = std::string("x");
  EXPECT_EQ(*s, "x");
}

}  // namespace
}  // namespace wendrel
