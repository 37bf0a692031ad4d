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

}  // namespace wendrel::platform::scm
