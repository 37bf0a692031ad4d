/*
 * Reads a service's access-list text into allow and deny entries and works out which service
 * rights those entries give one caller. parse_descriptor expects "D:" and skips the list flags. It
 * then takes each parenthesized entry, splits it into six fields with entry_fields, and checks the
 * flags with parse_entry_flags, the rights with parse_rights and the trustee against kTrustees.
 * Any bad part rejects the whole text. Entries keep their generic rights unmapped. granted_rights
 * maps them through map_generic_service_rights on each check and folds the entries in order,
 * matching trustees to the caller through applies.
 */
#include "platform/linux/scm_descriptor.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "platform/service_manager.hpp"

namespace wendrel::platform::scm {
namespace {

// One row of the letter table: two letters and the bits they add to a mask.
struct RightName {
  std::string_view letters;
  std::uint32_t mask;
};

// The descriptor language's right letters, with the service rights they mean.
constexpr std::array<RightName, 17> kRights{{
    {"CC", kServiceQueryConfig},
    {"DC", kServiceChangeConfig},
    {"LC", kServiceQueryStatus},
    {"SW", kServiceEnumerateDependents},
    {"RP", kServiceStart},
    {"WP", kServiceStop},
    {"DT", kServicePauseContinue},
    {"LO", kServiceInterrogate},
    {"CR", kServiceUserDefinedControl},
    {"SD", kServiceDelete},
    {"RC", kServiceReadControl},
    {"WD", kServiceWriteDac},
    {"WO", kServiceWriteOwner},
    {"GA", kGenericAll},
    {"GR", kGenericRead},
    {"GW", kGenericWrite},
    {"GX", kGenericExecute},
}};

// One spelling of a trustee, in letters or identifier form, with the class of caller it stands
// for.
struct TrusteeName {
  std::string_view name;
  Trustee trustee;
};

// Each of the four Trustee values has several spellings here; lookup is an exact, case-sensitive
// match on the whole trustee field.
constexpr std::array<TrusteeName, 16> kTrustees{{
    {"SY", Trustee::Root},
    {"S-1-5-18", Trustee::Root},
    {"BA", Trustee::Root},
    {"S-1-5-32-544", Trustee::Root},
    {"LS", Trustee::ServiceAccount},
    {"S-1-5-19", Trustee::ServiceAccount},
    {"SU", Trustee::ServiceAccount},
    {"S-1-5-6", Trustee::ServiceAccount},
    {"IU", Trustee::OtherUsers},
    {"S-1-5-4", Trustee::OtherUsers},
    {"BU", Trustee::OtherUsers},
    {"S-1-5-32-545", Trustee::OtherUsers},
    {"AU", Trustee::Everyone},
    {"S-1-5-11", Trustee::Everyone},
    {"WD", Trustee::Everyone},
    {"S-1-1-0", Trustee::Everyone},
}};

// Entry flags that concern inheritance only; IO (inherit only) keeps the entry off the object.
constexpr std::array<std::string_view, 5> kEntryFlags{"CI", "OI", "NP", "IO", "ID"};

// Rights are either a hexadecimal number after "0x" or "0X", taken as the mask itself, or a run of
// two-letter codes OR-ed together; e.g. "RPWP" gives kServiceStart | kServiceStop.
std::optional<std::uint32_t> parse_rights(std::string_view text) {
  // A bare "0x" has size 2, so it falls to the letter path, where it is an unknown code and fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint32_t value = 0;
    const char* first = text.data() + 2;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, 16);
    // from_chars must consume every digit, and a value wider than 32 bits is an error, so
    // "0x1FFFFFFFF" is rejected.
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
  }
  // An odd length would leave a single letter, so such text fails; empty text passes and gives
  // mask 0.
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view letters = text.substr(i, 2);
    bool known = false;
    for (const auto& right : kRights) {
      if (right.letters == letters) {
        mask |= right.mask;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

// Reads the entry flags; none when one is unknown. `inherit_only` tells whether IO is among them.
bool parse_entry_flags(std::string_view text, bool& inherit_only) {
  inherit_only = false;
  // Uses the same two-letter walk as the rights; flags other than IO are accepted, may repeat, and
  // change nothing.
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view flag = text.substr(i, 2);
    bool known = false;
    for (const auto& name : kEntryFlags) {
      if (name == flag) known = true;
    }
    if (!known) return false;
    if (flag == "IO") inherit_only = true;
  }
  return true;
}

// Splits the inside of one entry at its five semicolons.
std::optional<std::array<std::string_view, 6>> entry_fields(std::string_view inside) {
  std::array<std::string_view, 6> fields;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto semicolon = inside.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    fields[k] = inside.substr(0, semicolon);
    inside.remove_prefix(semicolon + 1);
  }
  // A sixth semicolon would make a seventh field, so the entry fails. Empty fields are kept:
  // "A;;RP;;;SY" gives type "A", empty flags, rights "RP", two empty object fields and trustee
  // "SY".
  if (inside.find(';') != std::string_view::npos) return std::nullopt;
  fields[5] = inside;
  return fields;
}

// Root matches uid 0 only. ServiceAccount and OtherUsers split the non-root callers by the
// service_account flag, so a root caller matches neither, even when flagged. Everyone matches
// every caller.
bool applies(Trustee trustee, const Caller& caller) {
  switch (trustee) {
    case Trustee::Root:
      return caller.uid == 0;
    case Trustee::ServiceAccount:
      return caller.uid != 0 && caller.service_account;
    case Trustee::OtherUsers:
      return caller.uid != 0 && !caller.service_account;
    case Trustee::Everyone:
      return true;
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

}  // namespace

std::optional<std::vector<AccessEntry>> parse_descriptor(std::string_view text) {
  if (text.substr(0, 2) != "D:") return std::nullopt;
  text.remove_prefix(2);
  // The list's own flags: protected, inheritance.
  for (;;) {
    if (text.substr(0, 2) == "AI" || text.substr(0, 2) == "AR") {
      text.remove_prefix(2);
    } else if (text.substr(0, 1) == "P") {
      text.remove_prefix(1);
    } else {
      break;
    }
  }
  std::vector<AccessEntry> entries;
  while (!text.empty()) {
    // Entries must follow one another directly, so any other character between them, a space
    // included, fails the text.
    if (text.front() != '(') return std::nullopt;
    const auto close = text.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto fields = entry_fields(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    if (!fields) return std::nullopt;
    const auto& [type, flags, rights, object, inherited_object, trustee] = *fields;

    AccessEntry entry;
    if (type == "A") {
      entry.allow = true;
    } else if (type == "D") {
      entry.allow = false;
    } else {
      return std::nullopt;
    }
    bool inherit_only = false;
    if (!parse_entry_flags(flags, inherit_only)) return std::nullopt;
    const auto mask = parse_rights(rights);
    if (!mask) return std::nullopt;
    entry.mask = *mask;
    // Object-type fields must be empty, so an object entry rejects the whole text.
    if (!object.empty() || !inherited_object.empty()) return std::nullopt;
    bool known = false;
    for (const auto& name : kTrustees) {
      if (name.name == trustee) {
        entry.trustee = name.trustee;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
    // Inherit-only entries are fully checked but left out of the result, so they grant nothing.
    if (!inherit_only) entries.push_back(entry);
  }
  // "D:" alone gives an empty list, under which a caller has only the rights root always keeps.
  return entries;
}

// Generic bits are cleared and replaced by the service rights each stands for, and other bits pass
// through; e.g. GR | kServiceStart gives kServiceStart plus the read set.
std::uint32_t map_generic_service_rights(std::uint32_t mask) {
  std::uint32_t mapped = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
  if (mask & kGenericRead) {
    mapped |= kServiceReadControl | kServiceQueryConfig | kServiceQueryStatus |
              kServiceInterrogate | kServiceEnumerateDependents;
  }
  if (mask & kGenericWrite) mapped |= kServiceReadControl | kServiceChangeConfig;
  if (mask & kGenericExecute) {
    mapped |= kServiceReadControl | kServiceStart | kServiceStop | kServicePauseContinue |
              kServiceUserDefinedControl;
  }
  if (mask & kGenericAll) mapped |= kServiceAllAccess;
  return mapped;
}

// Works like the service mapping but over manager rights; four of them have no shared constant and
// are defined here.
std::uint32_t map_generic_manager_rights(std::uint32_t mask) {
  constexpr std::uint32_t kReadControl = 0x20000;
  constexpr std::uint32_t kLock = 0x0008;
  constexpr std::uint32_t kQueryLockStatus = 0x0010;
  constexpr std::uint32_t kModifyBootConfig = 0x0020;
  std::uint32_t mapped = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
  if (mask & kGenericRead) mapped |= kReadControl | kScManagerEnumerateService | kQueryLockStatus;
  if (mask & kGenericWrite) mapped |= kReadControl | kScManagerCreateService | kModifyBootConfig;
  if (mask & kGenericExecute) mapped |= kReadControl | kScManagerConnect | kLock;
  if (mask & kGenericAll) mapped |= kScManagerAllAccess;
  return mapped;
}

// Each bit is settled by the first matching entry that names it: an allow adds it unless it is
// already denied, and a deny blocks it unless it is already granted. E.g.
// (D;;WP;;;WD)(A;;RPWP;;;WD) gives RP only, while the reverse order gives RP and WP.
std::uint32_t granted_rights(const std::vector<AccessEntry>& entries, const Caller& caller) {
  std::uint32_t granted = 0;
  std::uint32_t denied = 0;
  for (const auto& entry : entries) {
    if (!applies(entry.trustee, caller)) continue;
    const std::uint32_t mask = map_generic_service_rights(entry.mask);
    if (entry.allow) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  // Applied after the fold, so root keeps these two rights even past a deny entry.
  if (caller.uid == 0) granted |= kServiceReadControl | kServiceWriteDac;
  // Bits outside kServiceAllAccess, e.g. from a hex mask, are dropped here.
  return granted & kServiceAllAccess;
}

}  // namespace wendrel::platform::scm
