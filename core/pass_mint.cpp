/*
 * Builds a pass the way the portal does: the claims become compact JSON in claim order, then that
 * text is signed as a v4.public token with the portal key.
 */
#include "core/pass_mint.hpp"

#include <utility>

#include "core/paseto.hpp"
#include "support/json.hpp"

namespace wendrel {

Result<std::string> pass_claims_json(const PassClaims& claims) {
  OrderedJson target;
  target["host"] = claims.tgt.host;
  target["port"] = claims.tgt.port;
  target["proto"] = claims.tgt.proto;
  OrderedJson json;
  json["sub"] = claims.sub;
  json["aud"] = claims.aud;
  json["node"] = claims.node;
  json["db"] = claims.db;
  json["cid"] = claims.cid;
  json["tgt"] = std::move(target);
  json["jti"] = claims.jti;
  json["iat"] = claims.iat;
  json["exp"] = claims.exp;
  // Leaving `who` out yields the 9-member form, which the claims reader accepts alongside 10.
  if (claims.who) json["who"] = *claims.who;
  return write_json(json, JsonStyle::Compact);
}

Result<std::string> mint_pass(const SigningKeyPair& portal_key, const PassClaims& claims) {
  Result<std::string> message = pass_claims_json(claims);
  if (!message) return std::move(message).failure();
  // The verifier builds its assertion from its own agent id, so a pass minted for another `aud`
  // fails at the signature.
  const std::string assertion = "wendrel/v1|" + claims.aud;
  // The empty footer gives a token without a footer part.
  return paseto_v4_sign(portal_key, text_bytes(*message), {}, text_bytes(assertion));
}

}  // namespace wendrel
