/*
 * Maps a service's account text to a kind, looks Unix accounts up with their groups, and makes
 * sure services get an account of their own. service_account checks the name, looks it up with
 * find_account, runs useradd through create_system_account only when the lookup reports NotFound,
 * looks it up again, and refuses any account shared_account_reason finds shared.
 */
#include "platform/linux/scm_accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "support/text.hpp"

namespace wendrel::platform::scm {
std::optional<AccountKind> account_kind(std::string_view account) {
  // Empty account text counts as root, the same as LocalSystem.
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
  // 16384 bytes hold the entry's strings; an entry that needs more makes getpwnam_r fail and is
  // reported as a lookup error.
  std::vector<char> buffer(16384);
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // found stays null both on error (rc set) and when no entry exists (rc 0), which is how NotFound
  // is told apart.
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
  // An entry without a home directory gets "/".
  account.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  // getgrouplist fails when the array is too small and sets n to the count it needs; e.g. an
  // account in 40 groups fails at 32 slots, then fits at 40. When n does not grow, the size
  // doubles.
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
  // After four failed tries the account keeps only its primary group.
  account.groups.assign(1, entry.pw_gid);
  return account;
}

namespace {

constexpr uid_t kOverflowId = 65534;          // nobody, nogroup
constexpr uid_t kFirstDynamicSystemId = 100;  // below: allocated once for all, shared

// Names useradd takes as they are: a lower-case letter or "_", then letters, digits, "_" and "-",
// at most 32 characters.
bool usable_name(const std::string& name) {
  // e.g. "svc_1" passes; "Svc" and "1svc" fail on the first character, and 33 characters are too
  // many.
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Runs useradd for a system account `name` with a group of its own, no home and no login shell.
Result<void> create_system_account(const std::string& name) {
  std::string program = "/usr/sbin/useradd";
  // Falls back to /sbin/useradd when /usr/sbin/useradd is not executable.
  if (::access(program.c_str(), X_OK) != 0) program = "/sbin/useradd";
  std::vector<std::string> args{program,
                                "--system",
                                "--user-group",
                                "--no-create-home",
                                "--home-dir",
                                "/nonexistent",
                                "--shell",
                                "/usr/sbin/nologin",
                                "--comment",
                                "Wendrel service",
                                name};
  // argv points into the strings in args, so args must stay alive until the spawn returns.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The child gets an empty environment.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp);
  if (rc != 0) {
    return fail(
        Error::from_code(std::error_code(rc, std::system_category())).context("run " + program));
  }
  int status = 0;
  // Waits through signal interruptions until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(Error::from_code(std::error_code(errno, std::system_category())));
  }
  // A killed child and a nonzero exit both fail; e.g. exit status 9 gives "... failed (exit code
  // 9)".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Error(program + " failed (" +
                      (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                         : std::string("killed")) +
                      ")"));
  }
  return {};
}

}  // namespace

std::optional<std::string> shared_account_reason(const UnixAccount& account) {
  if (account.uid == 0) return "it is root";
  if (account.uid == kOverflowId || account.gid == kOverflowId) return "nobody or nogroup";
  // e.g. uid 33 is refused; uid 100 and above passes unless its uid or gid is 65534.
  if (account.uid < kFirstDynamicSystemId) {
    return "uid " + std::to_string(account.uid) + " is one of the system's shared accounts";
  }
  return std::nullopt;
}

Result<UnixAccount> service_account(const std::string& name) {
  if (!usable_name(name)) return fail(Error(name + " is not a usable account name"));
  auto found = find_account(name);
  // Only a NotFound lookup leads to creating the account; any other lookup error is returned as it
  // is.
  if (!found && found.error().kind() == ErrorKind::NotFound) {
    if (auto made = create_system_account(name); !made) {
      return fail(std::move(made).error().context("create the service account " + name));
    }
    // Looked up again to get the uid, gid and groups useradd assigned.
    found = find_account(name);
  }
  if (!found) return found;
  if (auto why = shared_account_reason(*found)) {
    return fail(Error("the account " + name + " is shared with other programs (" + *why +
                      "); a service runs only under an account of its own"));
  }
  return found;
}

}  // namespace wendrel::platform::scm
