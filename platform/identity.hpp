// Accounts and security identifiers.
//
// The program speaks of owners by their security identifier texts. On this platform SYSTEM,
// Administrators and TrustedInstaller are root, LOCAL SERVICE is the account the service runs as,
// and Users are all other accounts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::platform {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kLocalServiceSid = "S-1-5-19";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A user id with its group id.
struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

// Sets the account the service runs as (LOCAL SERVICE); none, or uid 0, means root.
void set_service_account(std::optional<Account> account);
// The service's account; uid and gid 0 when it runs as root.
Account service_account();

// The identifier text of the account owning files with this uid: "S-1-5-32-544" for root,
// "S-1-5-19" for the service's account, "S-1-5-21-0-0-0-{uid}" for every other account.
std::string sid_of_uid(std::uint32_t uid);

// The identifier text of the owner of `path` itself (a link is not followed).
Result<std::string> owner_sid(const std::filesystem::path& path);

// Whether the process runs with administrator rights (effective uid 0).
bool is_elevated();

}  // namespace wendrel::platform
