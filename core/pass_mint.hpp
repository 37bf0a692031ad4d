// Minting connection passes, as the portal does: for development tools and tests.
#pragma once

#include <string>

#include "core/pass.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// The claims as the pass's JSON object, members in claim order (`who` left out when absent).
// Fails (InvalidInput) for a text that is not UTF-8.
Result<std::string> pass_claims_json(const PassClaims& claims);

// A PASETO v4.public token over the claims, signed with the portal's key for the agent
// `claims.aud` (implicit assertion "wendrel/v1|" followed by the agent id), without footer.
Result<std::string> mint_pass(const SigningKeyPair& portal_key, const PassClaims& claims);

}  // namespace wendrel
