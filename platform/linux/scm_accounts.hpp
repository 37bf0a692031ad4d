// The accounts a service runs under.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace wendrel::platform::scm {

enum class AccountKind {
  Root,            // "LocalSystem" or no account
  ServiceAccount,  // "NT AUTHORITY\LocalService"
};

// The kind of a service's account text, compared without regard to letter case ("NT
// AUTHORITY\\LocalService", with the backslash doubled as typed, is read too); none for every
// other account.
std::optional<AccountKind> account_kind(std::string_view account);

// A Unix account as a process is started under it.
struct UnixAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::vector<gid_t> groups;  // every group of the account, its own included
};

// Looks the account up by name, with its groups.
Result<UnixAccount> find_account(const std::string& name);

// The account LocalService services run under when none is named.
inline constexpr const char* kDefaultServiceAccount = "wendrel-service";

// Why `account` is shared with other programs, which no service may run as: root, nobody (or the
// group nogroup), and the accounts the system hands out once for all to be shared (uids 1 to 99:
// daemon, bin, www-data...). None for an account of its own.
std::optional<std::string> shared_account_reason(const UnixAccount& account);

// The account services run under: `name`, created as a system account of its own (own group, no
// home, no login shell) when it does not exist. Errors: "{name} is not a usable account name",
// "create the service account {name}" over useradd's failure, "the account {name} is shared
// with other programs ({why}); a service runs only under an account of its own", the lookup's.
Result<UnixAccount> service_account(const std::string& name);

}  // namespace wendrel::platform::scm
