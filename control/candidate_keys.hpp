// Which binding key an enrolment offers the portal. The keys of the bindings on this computer
// come first, so that linking a database again keeps the agent id the portal knows; after them,
// or when the portal refuses each with "agent_revoked" or "conflict", one freshly generated key.
// A fresh key makes a new binding, so it is offered only while fewer than `kBindingLimit`
// bindings exist or when the new binding will replace one in the same database.
//
// Every seed held here is wiped when it is replaced or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/portal_client.hpp"
#include "runtime/state_dir.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// The key of a binding on this computer and the database it links.
struct ExistingKey {
  std::uint64_t database_id = 0;
  SigningKeyPair key;
};

struct CandidateKeys {
  // One entry per binding loaded, in links-folder order; empty when the enrolment is forced.
  std::vector<ExistingKey> existing;
  // Keys still to be offered, first in first out.
  std::deque<SigningKeyPair> queue;
  // The key offered in the next request; none only after `next_candidate` failed.
  std::optional<SigningKeyPair> current;
  // `current` came from `queue` (an existing binding's key), not fresh.
  bool from_queue = false;
  // One fresh key may still be offered.
  bool fresh_allowed = false;
  // The number of bindings loaded (also when forced).
  std::size_t loaded = 0;
};

// Loads the bindings (`load_bindings`), keeps their keys unless `force`, and picks the first key
// for `database` (`set_candidate_database`). Errors: that of `load_bindings`; `TooManyLinks`.
Result<CandidateKeys> candidate_keys(const StateDir& state_dir, bool force,
                                     std::optional<std::uint64_t> database);

// Queues the existing keys of `database` (all of them when none is given), allows a fresh key
// when fewer than `kBindingLimit` bindings exist or one of them is in `database`, and picks the
// first key. The key offered before is dropped. Error: `TooManyLinks`.
Result<void> set_candidate_database(CandidateKeys& keys, std::optional<std::uint64_t> database);

// Moves `current` to the next queued key, else to a fresh key when one is allowed; the key held
// before is wiped either way. Error: `TooManyLinks` when no key is left (`current` is then none).
Result<void> next_candidate(CandidateKeys& keys);

// Whether a refusal of a queued key moves to the next key: the answer's "error" is
// "agent_revoked" or "conflict".
bool is_retry_code(const PortalAnswer& answer);

}  // namespace wendrel
