#include "core/pass.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/paseto.hpp"
#include "support/json.hpp"

namespace wendrel {
namespace {

// The portal signs every pass for one agent: the implicit assertion is this text followed by
// the agent id, so a pass for another agent fails at the signature already.
constexpr std::string_view kAssertionPrefix = "wendrel/v1|";

constexpr std::uint64_t kMaxLifetime = 300;  // exp - iat, seconds
constexpr std::uint64_t kClockSkew = 60;     // allowed on both ends of the validity window

const RecordShape kClaimsShape{
    {"sub", "aud", "node", "db", "cid", "tgt", "jti", "iat", "exp", "who"}, 9, 10};
const RecordShape kTargetShape{{"host", "port", "proto"}, 3, 3};

// Time sums saturate, so that no value near the top of the range wraps around to a small one.
std::uint64_t add_seconds(std::uint64_t time, std::uint64_t seconds) {
  return time > std::numeric_limits<std::uint64_t>::max() - seconds
             ? std::numeric_limits<std::uint64_t>::max()
             : time + seconds;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off
// sequences.
bool is_utf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte, which rules out overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    if (text[i + 1] < low || text[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

Result<Target> read_target(const Json& value) {
  auto record = Record::open(value, kTargetShape, "struct Target");
  if (!record) return std::move(record).failure();
  Target target;
  auto host = record->text("host");
  if (!host) return std::move(host).failure();
  target.host = std::move(*host);
  auto port = record->u16("port");
  if (!port) return std::move(port).failure();
  target.port = *port;
  auto proto = record->text("proto");
  if (!proto) return std::move(proto).failure();
  target.proto = std::move(*proto);
  return target;
}

// Moves a field that read into `out`; false, with `error` set, when it did not read.
template <class T>
bool take(Result<T> field, T& out, std::optional<Error>& error) {
  if (!field) {
    error = std::move(field).error();
    return false;
  }
  out = std::move(*field);
  return true;
}

}  // namespace

std::string_view pass_error_text(PassError error) {
  switch (error) {
    case PassError::Malformed:
      return "pass is malformed";
    case PassError::BadSignature:
      return "pass signature is invalid";
    case PassError::WrongAgent:
      return "pass is for another agent";
    case PassError::WrongDevice:
      return "pass was issued to another device";
    case PassError::NotYetValid:
      return "pass is not valid yet (clock skew?)";
    case PassError::Expired:
      return "pass has expired";
    case PassError::LifetimeTooLong:
      return "pass lifetime exceeds the limit";
    case PassError::AlreadyUsed:
      return "pass was already used";
  }
  return "pass is malformed";
}

Result<PassClaims> read_pass_claims(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).failure();
  auto record = Record::open(*value, kClaimsShape, "struct PassClaims");
  if (!record) return std::move(record).failure();

  const Record& r = *record;
  PassClaims claims;
  std::optional<Error> error;
  const bool ok = take(r.text("sub"), claims.sub, error) &&
                  take(r.text("aud"), claims.aud, error) &&
                  take(r.text("node"), claims.node, error) && take(r.u64("db"), claims.db, error) &&
                  take(r.u64("cid"), claims.cid, error) && take(r.text("jti"), claims.jti, error) &&
                  take(r.u64("iat"), claims.iat, error) && take(r.u64("exp"), claims.exp, error) &&
                  take(r.optional_text("who"), claims.who, error);
  if (!ok) return fail(std::move(*error));

  auto tgt = r.required("tgt");
  if (!tgt) return std::move(tgt).failure();
  auto target = read_target(**tgt);
  if (!target) return std::move(target).failure();
  claims.tgt = std::move(*target);
  return claims;
}

PassVerifier::PassVerifier(std::span<const std::string> public_key_hex, std::string agent_id)
    : keys_([&] {
        std::vector<PublicKey> keys;
        for (const auto& text : public_key_hex) {
          if (auto key = decode_hex(text)) keys.push_back(*key);
        }
        return keys;
      }()),
      agent_id_(std::move(agent_id)) {}

bool PassVerifier::accept_once(const std::string& jti, std::uint64_t forget_after,
                               std::uint64_t now) {
  std::lock_guard lock(seen_mutex_);
  // The ids whose time has passed leave in the order of their forget-after times.
  while (!expiry_.empty() && expiry_.top().first < now) {
    seen_.erase(expiry_.top().second);
    expiry_.pop();
  }
  if (!seen_.emplace(jti, forget_after).second) return false;
  expiry_.emplace(forget_after, jti);
  return true;
}

Result<PassClaims, PassError> verify_pass(PassVerifier& verifier, std::string_view token,
                                          std::string_view peer_id, std::uint64_t now) {
  // 1. Token form.
  const auto parts = paseto_v4_read(token);
  if (!parts) return fail(PassError::Malformed);

  // 2. Signature: the first key that verifies is taken. A message that is not UTF-8 is never
  // taken, whichever key signed it.
  const std::string assertion = std::string(kAssertionPrefix) + verifier.agent_id_;
  const bool taken =
      is_utf8(parts->message) &&
      std::any_of(verifier.keys_.begin(), verifier.keys_.end(), [&](const PublicKey& key) {
        return paseto_v4_verify(*parts, key, text_bytes(assertion));
      });
  if (!taken) return fail(PassError::BadSignature);

  // 3. Claims.
  auto read = read_pass_claims(std::string_view(
      reinterpret_cast<const char*>(parts->message.data()), parts->message.size()));
  if (!read) return fail(PassError::Malformed);
  PassClaims claims = std::move(*read);

  // 4. Audience, 5. device.
  if (claims.aud != verifier.agent_id_) return fail(PassError::WrongAgent);
  if (claims.node != peer_id) return fail(PassError::WrongDevice);

  // 6. Lifetime, 7. not yet valid, 8. expired.
  if (claims.exp < claims.iat || claims.exp - claims.iat > kMaxLifetime) {
    return fail(PassError::LifetimeTooLong);
  }
  if (claims.iat > add_seconds(now, kClockSkew)) return fail(PassError::NotYetValid);
  const std::uint64_t forget_after = add_seconds(claims.exp, kClockSkew);
  if (forget_after < now) return fail(PassError::Expired);

  // 9. Single use: the pass id is remembered as long as the pass could still be accepted.
  if (!verifier.accept_once(claims.jti, forget_after, now)) return fail(PassError::AlreadyUsed);
  return claims;
}

}  // namespace wendrel
