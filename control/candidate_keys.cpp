/*
 * Works out which signing key an enrolment offers next. `candidate_keys` loads the bindings and
 * keeps their keys unless forced. `set_candidate_database` then queues the keys for one database
 * and decides whether one fresh key may follow. `next_candidate` takes a queued key first, then
 * the fresh key once, then fails.
 */
#include "control/candidate_keys.hpp"

#include <utility>

#include "control/enroll_error.hpp"
#include "runtime/bindings.hpp"

namespace wendrel {

Result<CandidateKeys> candidate_keys(const StateDir& state_dir, bool force,
                                     std::optional<std::uint64_t> database) {
  auto loaded = load_bindings(state_dir);
  if (!loaded) return std::move(loaded).failure();
  CandidateKeys keys;
  keys.loaded = loaded->size();
  if (!force) {
    keys.existing.reserve(loaded->size());
    for (LoadedBinding& binding : *loaded) {
      keys.existing.push_back(ExistingKey{binding.state.database_id, std::move(binding.key)});
    }
  }
  // The first key is picked here, so a caller with no key left gets TooManyLinks from this call.
  if (auto first = set_candidate_database(keys, database); !first) return first.failure();
  return keys;
}

Result<void> set_candidate_database(CandidateKeys& keys, std::optional<std::uint64_t> database) {
  bool in_database = false;
  // The queue is rebuilt from copies of `existing`, so the database can be changed and picked
  // again.
  keys.queue.clear();
  for (const ExistingKey& entry : keys.existing) {
    if (database && entry.database_id != *database) continue;
    if (database) in_database = true;
    keys.queue.push_back(entry.key);
  }
  // Example: with kBindingLimit bindings loaded, a fresh key is allowed only when `database` is
  // given and one of them links it.
  keys.fresh_allowed = keys.loaded < kBindingLimit || in_database;
  return next_candidate(keys);
}

Result<void> next_candidate(CandidateKeys& keys) {
  keys.current.reset();
  if (!keys.queue.empty()) {
    keys.current.emplace(std::move(keys.queue.front()));
    keys.queue.pop_front();
    keys.from_queue = true;
    return {};
  }
  if (keys.fresh_allowed) {
    // Cleared so a fresh key is offered at most once per `set_candidate_database` call.
    keys.fresh_allowed = false;
    keys.current.emplace(SigningKeyPair::generate());
    keys.from_queue = false;
    return {};
  }
  keys.from_queue = false;
  return fail(as_error(EnrollError::too_many_links()));
}

bool is_retry_code(const PortalAnswer& answer) {
  const auto code = portal_error_code(answer);
  // An answer without an error code never counts as a retry.
  return code && (*code == "agent_revoked" || *code == "conflict");
}

}  // namespace wendrel
