/*
 * Checks the secret holders. They cannot be streamed or turned implicitly into a string. Moving
 * one empties the source, and copies compare equal by content. wipe_memory zeroes a buffer.
 */
#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace wendrel {
namespace {

// The specialization is chosen only when `os << value` compiles for T, so value is true just for
// types that can be printed.
template <class T, class = void>
struct Streamable : std::false_type {};
template <class T>
struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T>())>>
    : std::true_type {};

TEST(Secret, CannotBePrinted) {
  // static_assert makes a printable secret a build failure rather than a failing test.
  static_assert(!Streamable<SecretString>::value);
  static_assert(!Streamable<SecretBytes>::value);
  static_assert(!std::is_convertible_v<SecretString, std::string>);
}

TEST(Secret, MoveLeavesSourceEmpty) {
  SecretString a("correct horse battery staple");
  SecretString b = std::move(a);
  EXPECT_EQ(b.expose(), "correct horse battery staple");
  // Reading the moved-from object is deliberate here.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)

  const std::uint8_t raw[] = {1, 2, 3};
  SecretBytes x{std::span<const std::uint8_t>(raw)};
  SecretBytes y = std::move(x);
  EXPECT_EQ(y.size(), 3u);
  EXPECT_TRUE(x.empty());  // NOLINT(bugprone-use-after-move)
  SecretBytes z;
  // Copy assignment is allowed and leaves both copies holding the bytes.
  z = y;
  EXPECT_EQ(z, y);
}

TEST(Secret, WipeClearsMemory) {
  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  wipe_memory(buffer, sizeof buffer);
  for (std::uint8_t b : buffer)
    EXPECT_EQ(b, 0);
}

TEST(Secret, ComparesByContent) {
  EXPECT_EQ(SecretString("a"), SecretString("a"));
  EXPECT_FALSE(SecretString("a") == SecretString("b"));
  // A prefix does not compare equal; the lengths must match too.
  EXPECT_FALSE(SecretString("a") == SecretString("ab"));
  EXPECT_EQ(SecretString(""), SecretString(""));
}

}  // namespace
}  // namespace wendrel
