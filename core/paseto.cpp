/*
 * Signs, takes apart and verifies PASETO v4.public tokens. Signing and verifying both build their
 * signed bytes through `signed_data`, which feeds the header, message, footer and implicit
 * assertion to `pae`, so the two sides agree byte for byte. `paseto_v4_read` only splits a token
 * and decodes its parts. It peels the signature off the end of the decoded payload and leaves
 * checking to `paseto_v4_verify`.
 */
#include "core/paseto.hpp"

#include <algorithm>
#include <array>

#include "support/base64url.hpp"

namespace wendrel {
namespace {

constexpr std::size_t kSignatureSize = std::tuple_size_v<Signature>;

void append_le64(std::vector<std::uint8_t>& out, std::uint64_t n) {
  // Clearing the top bit keeps each number within 63 bits; for example, 3 is written as 03
  // followed by seven 00 bytes.
  n &= ~(std::uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    n >>= 8;
  }
}

std::vector<std::uint8_t> signed_data(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> footer,
                                      std::span<const std::uint8_t> implicit_assertion) {
  const std::array<std::span<const std::uint8_t>, 4> pieces{text_bytes(kPasetoV4PublicHeader),
                                                            message, footer, implicit_assertion};
  // Always four pieces, so the encoding starts with the count 4.
  return pae(pieces);
}

}  // namespace

std::vector<std::uint8_t> pae(std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<std::uint8_t> out;
  // Example: a single piece "ab" gives the count 1 in 8 bytes, its length 2 in 8 bytes, then 'a'
  // and 'b', 18 bytes in all.
  append_le64(out, pieces.size());
  for (const auto piece : pieces) {
    append_le64(out, piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

std::optional<PasetoV4Public> paseto_v4_read(std::string_view token) {
  if (!token.starts_with(kPasetoV4PublicHeader)) return std::nullopt;
  const std::string_view rest = token.substr(kPasetoV4PublicHeader.size());

  // After the header: the payload part, or the payload and footer parts joined by ".".
  std::string_view payload_part = rest;
  std::string_view footer_part;
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
    payload_part = rest.substr(0, dot);
    footer_part = rest.substr(dot + 1);
    // A second dot after the payload would make more than four parts, so the token is refused.
    if (footer_part.find('.') != std::string_view::npos) return std::nullopt;
  }
  if (payload_part.empty()) return std::nullopt;

  auto payload = decode_base64url(payload_part);
  auto footer = decode_base64url(footer_part);
  // The `<=` demands at least one message byte beyond the signature-sized tail.
  if (!payload || !footer || payload->size() <= kSignatureSize) return std::nullopt;

  PasetoV4Public out;
  // The signature is the payload's last `kSignatureSize` bytes; they are copied out, then erased
  // so only the message remains.
  const auto split = payload->end() - static_cast<std::ptrdiff_t>(kSignatureSize);
  std::copy(split, payload->end(), out.signature.begin());
  payload->erase(split, payload->end());
  out.message = std::move(*payload);
  out.footer = std::move(*footer);
  return out;
}

bool paseto_v4_verify(const PasetoV4Public& token, const PublicKey& key,
                      std::span<const std::uint8_t> implicit_assertion) {
  // Any change to the message, the footer or the assertion changes the signed bytes, so
  // verification fails.
  return ed25519_verify(key, signed_data(token.message, token.footer, implicit_assertion),
                        token.signature);
}

std::string paseto_v4_sign(const SigningKeyPair& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> footer,
                           std::span<const std::uint8_t> implicit_assertion) {
  const Signature signature = key.sign(signed_data(message, footer, implicit_assertion));
  std::vector<std::uint8_t> payload(message.begin(), message.end());
  payload.insert(payload.end(), signature.begin(), signature.end());

  std::string token(kPasetoV4PublicHeader);
  token += encode_base64url(payload);
  // With an empty footer no footer part is written; reading such a token back yields an empty
  // footer, so verification signs the same bytes.
  if (!footer.empty()) {
    token += '.';
    token += encode_base64url(footer);
  }
  return token;
}

}  // namespace wendrel
