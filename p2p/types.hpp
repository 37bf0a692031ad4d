// Types every part of the transport shares.
#pragma once

#include <string>

#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace wendrel::p2p {

// An endpoint's Ed25519 public key is its id.
using EndpointId = PublicKey;

// The id as 64 lower-case hex digits.
inline std::string to_string(const EndpointId& id) {
  return to_hex(id);
}

}  // namespace wendrel::p2p
