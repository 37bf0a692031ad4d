#include "platform/linux/scm_accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/text.hpp"

namespace wendrel::platform::scm {
std::optional<AccountKind> account_kind(std::string_view account) {
  if (account.empty() || equal_ignoring_ascii_case(account, "LocalSystem"))
    return AccountKind::Root;
  if (equal_ignoring_ascii_case(account, "NT AUTHORITY\\LocalService") ||
      equal_ignoring_ascii_case(account, "NT AUTHORITY\\\\LocalService")) {
    return AccountKind::ServiceAccount;
  }
  return std::nullopt;
}

Result<UnixAccount> find_account(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    if (rc != 0) {
      return fail(Error::from_code(std::error_code(rc, std::system_category()))
                      .context("look up the account " + name));
    }
    return fail(Error("no account named " + name, ErrorKind::NotFound));
  }
  UnixAccount account;
  account.name = name;
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(name.c_str(), entry.pw_gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<std::size_t>(n));
      return account;
    }
    count = n > count ? n : count * 2;
  }
  account.groups.assign(1, entry.pw_gid);
  return account;
}

}  // namespace wendrel::platform::scm
