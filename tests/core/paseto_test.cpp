/*
 * Checks the token code from outside: the pre-authentication encoding, that signing with a fixed
 * seed reproduces the published v4.public tokens exactly, that reading splits a token into message
 * and footer while verification also binds an implicit assertion the token does not carry, and
 * that the reader refuses every text but the header, an unpadded URL-safe base64 payload of at
 * least 65 bytes and an optional footer part. The only state the tests share is the constant
 * vector data.
 */
#include "core/paseto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace wendrel {
namespace {

// Local byte conversion, so expected values compare as byte vectors against the reader's message
// and footer fields.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The expected hex shows the layout: the number of pieces as eight little-endian bytes, then for
// each piece its length in the same eight-byte form followed by its bytes; "test" gives length 04
// and then 74657374.
TEST(Pae, EncodesCountThenLengthPrefixedPieces) {
  // Zero pieces still write the count, so an empty list encodes to eight zero bytes rather than to
  // nothing.
  EXPECT_EQ(to_hex(pae({})), "0000000000000000");

  // An empty piece is counted and gets a zero length, so its encoding differs from that of an
  // empty list.
  const std::array<std::span<const std::uint8_t>, 1> empty_piece{text_bytes("")};
  EXPECT_EQ(to_hex(pae(empty_piece)),
            "0100000000000000"
            "0000000000000000");

  const std::array<std::span<const std::uint8_t>, 2> two{text_bytes("test"), text_bytes("ab")};
  EXPECT_EQ(to_hex(pae(two)),
            "0200000000000000"
            "0400000000000000"
            "74657374"
            "0200000000000000"
            "6162");
}

// The public PASETO v4.public test vectors 4-S-1 to 4-S-3: one key, one message, with and
// without footer and implicit assertion.
constexpr std::string_view kVectorSeed =
    "b4cbfb43df4ce210727d953e4a713307fa19bb7d9f85041438d9e11b942a3774";
// The public key the seed must derive; the signer test asserts it first, so a wrong key shows up
// apart from a wrong signature.
constexpr std::string_view kVectorPublicKey =
    "1eb9dbbbbc047c03fd70604e0071f0987e16b28b757225c11f00415d0e20b1a2";
constexpr std::string_view kVectorMessage =
    R"({"data":"this is a signed message","exp":"2022-01-01T00:00:00+00:00"})";
constexpr std::string_view kVectorFooter =
    R"({"kid":"zVhMiPBP9fRf2snEcT7gFTioeA9COcNy9DfgL1W60haN"})";

// The vectors share key and message and differ only in footer and implicit assertion.
struct VectorCase {
  const char* name;
  std::string_view footer;
  std::string_view implicit_assertion;
  std::string_view token;
};

// Only the vectors with a footer have a fourth dot-separated part; 4-S-1 has three parts.
const VectorCase kVectors[] = {
    {"4-S-1", "", "",
     "v4.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDow"
     "MCswMDowMCJ9bg_XBBzds8lTZShVlwwKSgeKpLT3yukTw6JUz3W4h_ExsQV-P0V54zemZDcAxFaSeef1QlXEFtkqxT1c"
     "iiQEDA"},
    {"4-S-2", kVectorFooter, "",
     "v4.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDow"
     "MCswMDowMCJ9v3Jt8mx_TdM2ceTGoqwrh4yDFn0XsHvvV_D0DtwQxVrJEBMl0F2caAdgnpKlt4p7xBnx1HcO-SPo8FPp"
     "214HDw.eyJraWQiOiJ6VmhNaVBCUDlmUmYyc25FY1Q3Z0ZUaW9lQTlDT2NOeTlEZmdMMVc2MGhhTiJ9"},
    {"4-S-3", kVectorFooter, R"({"test-vector":"4-S-3"})",
     "v4.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDow"
     "MCswMDowMCJ9NPWciuD3d0o5eXJXG5pJy-DiVEoyPYWs1YSTwWHNJq6DZD3je5gf-0M4JR9ipdUSJbIovzmBECeaWmaq"
     "caP0DQ.eyJraWQiOiJ6VmhNaVBCUDlmUmYyc25FY1Q3Z0ZUaW9lQTlDT2NOeTlEZmdMMVc2MGhhTiJ9"},
};

// The hex constant is fixed and valid, so the decoded seed is dereferenced without a check.
SigningKeyPair vector_key() {
  const auto seed = decode_hex(kVectorSeed);
  return SigningKeyPair(*seed);
}

// Exact string comparison works only because signing the same input with the same key always
// yields the same token.
TEST(PasetoV4Public, SignerReproducesPublicVectors) {
  const SigningKeyPair key = vector_key();
  ASSERT_EQ(to_hex(key.public_key()), kVectorPublicKey);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(paseto_v4_sign(key, text_bytes(kVectorMessage), text_bytes(v.footer),
                             text_bytes(v.implicit_assertion)),
              v.token);
  }
}

// Uses only the public key, so reading and verifying are checked without the signer.
TEST(PasetoV4Public, ReaderAndVerifierAcceptPublicVectors) {
  const PublicKey key = *decode_hex(kVectorPublicKey);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto token = paseto_v4_read(v.token);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->message, bytes_of(kVectorMessage));
    EXPECT_EQ(token->footer, bytes_of(v.footer));
    // Verifies with the same implicit assertion the vector was signed with.
    EXPECT_TRUE(paseto_v4_verify(*token, key, text_bytes(v.implicit_assertion)));
    // The implicit assertion is signed although the token does not carry it.
    EXPECT_FALSE(paseto_v4_verify(*token, key, text_bytes("other")));
  }
}

// A footer holding a zero byte and a non-text byte shows that the footer travels as raw bytes.
TEST(PasetoV4Public, ReaderSplitsMessageSignatureAndFooter) {
  const SigningKeyPair key = vector_key();
  const std::vector<std::uint8_t> footer = {0xff, 0x00};
  const std::string token = paseto_v4_sign(key, text_bytes("m"), footer, {});

  const auto read = paseto_v4_read(token);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->message, bytes_of("m"));
  EXPECT_EQ(read->footer, footer);
  EXPECT_TRUE(paseto_v4_verify(*read, key.public_key(), {}));

  // A token that ends in "." has an empty footer and verifies like one without a footer.
  const std::string bare = paseto_v4_sign(key, text_bytes("m"), {}, {});
  // Two dots mean header and payload with no footer part, so the "." added below makes an empty
  // fourth part.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '.'), 2);
  const auto dotted = paseto_v4_read(bare + ".");
  ASSERT_TRUE(dotted.has_value());
  EXPECT_TRUE(dotted->footer.empty());
  EXPECT_TRUE(paseto_v4_verify(*dotted, key.public_key(), {}));
}

// Each case differs from an accepted form in one respect, so each refusal pins down the rule named
// beside it.
TEST(PasetoV4Public, ReaderRefusesAnyOtherForm) {
  const std::string b64_64 = std::string(85, 'A') + "A";  // 86 characters: 64 bytes
  const std::string b64_65 = std::string(86, 'A') + "E";  // 87 characters: 65 bytes, spare bits 0
  const std::string b64_65_spare = std::string(86, 'A') + "B";  // spare bits set

  // If this smallest form were refused, every case below would fail for that reason alone and
  // prove nothing.
  ASSERT_TRUE(paseto_v4_read("v4.public." + b64_65).has_value());  // the smallest accepted form

  // The last two cases put a space inside the payload and a newline after the footer; the reader
  // trims nothing.
  const std::string cases[] = {
      "",
      "v4.public.",
      "v4.public",
      b64_65,                                // no header
      "v3.public." + b64_65,                 // another version
      "v4.local." + b64_65,                  // another purpose
      "V4.PUBLIC." + b64_65,                 // header compared exactly
      "v4.public..AAAA",                     // empty payload part
      "v4.public." + b64_65 + ".AAAA.AAAA",  // five parts
      "v4.public." + b64_65 + "..",          // five parts, empty ones
      "v4.public." + b64_64,                 // payload of 64 bytes: no message
      "v4.public." + b64_65_spare,           // spare bits not zero
      "v4.public." + b64_65 + "=",           // padding
      "v4.public." + std::string(84, 'A') + "AAA=",
      "v4.public." + b64_65 + ".AB",              // footer with spare bits set
      "v4.public." + b64_65 + ".A",               // footer with a single character over
      "v4.public." + std::string(86, 'A') + "+",  // standard alphabet
      "v4.public." + std::string(85, 'A') + " AA",
      "v4.public." + b64_65 + ".AA\n",
  };
  for (const auto& token : cases) {
    EXPECT_FALSE(paseto_v4_read(token).has_value()) << '"' << token << '"';
  }
}

}  // namespace
}  // namespace wendrel
