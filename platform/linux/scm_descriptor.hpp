// A service's security descriptor: its discretionary access list in descriptor-definition text,
// e.g. "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLCSWLOCRRC;;;SU)", and the rights it grants a caller.
//
// Trustees on this platform: SY (SYSTEM) and BA (Administrators) are root; LS (LOCAL SERVICE)
// and SU (service logon) are the service account; IU (interactive users) and BU (users) are every
// other account; AU (authenticated users) and WD (everyone) are all accounts. The same trustees
// are read in their identifier form ("S-1-5-18"...). Other trustees do not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wendrel::platform::scm {

enum class Trustee {
  Root,            // SY, BA
  ServiceAccount,  // LS, SU
  OtherUsers,      // IU, BU
  Everyone,        // AU, WD
};

struct AccessEntry {
  bool allow = true;       // an allow entry (A) or a deny entry (D)
  std::uint32_t mask = 0;  // rights as written, generic rights not yet mapped
  Trustee trustee = Trustee::Everyone;
};

// Who asks.
struct Caller {
  std::uint32_t uid = 0;
  bool service_account = false;  // the uid is the service account's (and not root)
};

// What a service without a stored descriptor grants: everything to root, query to everyone.
inline constexpr std::string_view kDefaultServiceDescriptor =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLORC;;;WD)";

// Reads the text; none when it does not read (a part other than "D:", an unknown right or
// trustee, a malformed entry).
std::optional<std::vector<AccessEntry>> parse_descriptor(std::string_view text);

// Generic rights (GA, GR, GW, GX) replaced by the service rights they stand for.
std::uint32_t map_generic_service_rights(std::uint32_t mask);
// The same for the rights on the manager itself.
std::uint32_t map_generic_manager_rights(std::uint32_t mask);

// The service rights the entries grant `caller`, in order: a deny entry takes away what no
// earlier entry granted. Root, the owner, always keeps reading and changing the access list.
std::uint32_t granted_rights(const std::vector<AccessEntry>& entries, const Caller& caller);

}  // namespace wendrel::platform::scm
