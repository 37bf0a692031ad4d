// The service's account and the identifier texts derived from user ids, the same on every
// platform.
#include <atomic>

#include "platform/identity.hpp"

namespace wendrel::platform {
namespace {

// The service's account packed as uid << 32 | gid; 0 for the system's own account (root).
std::atomic<std::uint64_t> g_service_account{0};

}  // namespace

void set_service_account(std::optional<Account> account) {
  std::uint64_t packed = 0;
  if (account && account->uid != 0) {
    packed = (std::uint64_t{account->uid} << 32) | account->gid;
  }
  g_service_account.store(packed);
}

Account service_account() {
  const std::uint64_t packed = g_service_account.load();
  return Account{static_cast<std::uint32_t>(packed >> 32),
                 static_cast<std::uint32_t>(packed & 0xffffffffu)};
}

std::string sid_of_uid(std::uint32_t uid) {
  if (uid == 0) return std::string(kAdministratorsSid);
  const Account service = service_account();
  if (service.uid != 0 && uid == service.uid) return std::string(kLocalServiceSid);
  return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

}  // namespace wendrel::platform
