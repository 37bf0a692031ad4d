/*
 * Tests the hex helpers. to_hex writes two lower-case digits per byte, high nibble first.
 * decode_hex takes exactly 64 digits of either case, and decode_hex_bytes takes any even number of
 * digits.
 */
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrel {
namespace {

TEST(Hex, ToHexIsLowerCaseHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab};
  EXPECT_EQ(to_hex(bytes), "00ab");
  EXPECT_EQ(to_hex({}), "");
  const std::vector<std::uint8_t> all{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(to_hex(all), "0123456789abcdef");
}

TEST(Hex, DecodeHexTakesExactly64DigitsOfEitherCase) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  auto a = decode_hex(lower);
  auto b = decode_hex(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Each pair of digits, such as "aa", becomes one byte, here 0xaa.
  EXPECT_EQ((*a)[0], 0xaa);

  std::string mixed = "00112233445566778899aAbBcCdDeEfF00112233445566778899aabbccddeeff";
  auto m = decode_hex(mixed);
  ASSERT_TRUE(m);
  // Encoding the result again turns the mixed-case digits into lower case.
  EXPECT_EQ(to_hex(*m), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

TEST(Hex, DecodeHexRefusesEverythingElse) {
  std::string with_g(64, '0');
  with_g[17] = 'g';
  std::string non_ascii(62, '0');
  non_ascii += "\xc3\xa9";
  // The refused inputs are: empty text; 62, 66 and 63 digits; a non-hex letter; non-ASCII bytes;
  // and a leading space, even though that last text is 64 characters long.
  for (const std::string& text :
       {std::string(), std::string(62, '0'), std::string(66, '0'), std::string(63, '0'), with_g,
        non_ascii, std::string(" ") + std::string(63, '0')}) {
    EXPECT_FALSE(decode_hex(text)) << text;
  }
}

TEST(Hex, DecodeHexBytesRoundTrips) {
  auto bytes = decode_hex_bytes("00ff10");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "00ff10");
  // Empty text decodes to an empty vector rather than failing.
  EXPECT_TRUE(decode_hex_bytes("")->empty());
  // "abc" has an odd number of digits, and "0x" holds a character that is not a hex digit.
  EXPECT_FALSE(decode_hex_bytes("abc"));
  EXPECT_FALSE(decode_hex_bytes("0x"));
}

}  // namespace
}  // namespace wendrel
