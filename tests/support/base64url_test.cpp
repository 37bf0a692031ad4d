#include "support/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrel {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64Url, EncodesWithoutPadding) {
  // RFC 4648 test vectors, URL-safe alphabet, padding dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode_base64url(bytes_of(plain)), encoded);
    auto decoded = decode_base64url(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xfe};
  EXPECT_EQ(encode_base64url(high), "-__-");
}

TEST(Base64Url, DecodeIsStrict) {
  const char* refused[] = {
      "Zg==",        // padding
      "Zm9v=",       // padding
      "Z",           // a single character left over
      "Zm9vY",       // likewise after whole groups
      "Zh",          // spare bits of the last character not zero
      "Zm9",         // "Zm8" with spare bits set
      "Zm+v",        // standard alphabet, not URL-safe
      "Zm/v",        // likewise
      "Zm 9v",       // white space
      "Zm9v\n",      // trailing newline
      "Zm\xc3\xa9",  // non-ASCII
  };
  for (const char* text : refused)
    EXPECT_FALSE(decode_base64url(text)) << text;
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto decoded = decode_base64url(encode_base64url(data));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace wendrel
