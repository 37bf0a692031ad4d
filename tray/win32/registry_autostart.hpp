// Autostart on Windows: the value "Wendrel Tray" under the Run keys of the machine (read only)
// and of the user (written and deleted), and the user's switch for the machine's value in
// Explorer's StartupApproved\Run list.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tray/autostart.hpp"

namespace wendrel::tray::win32 {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr wchar_t kValueName[] = L"Wendrel Tray";

// The text of a registry value's data of `type`: REG_SZ, REG_EXPAND_SZ (not expanded) and
// REG_MULTI_SZ (its NULs as line breaks) as UTF-16LE, trailing NULs cut; an odd last byte is
// ignored and an unpaired surrogate becomes U+FFFD. Any other type is refused with
// ERROR_BAD_FILE_TYPE.
Result<std::string, DWORD> registry_text(DWORD type, const std::vector<std::uint8_t>& data);

// Reads "Wendrel Tray" of an open key as text (the buffer grows while the system asks for
// more).
Result<std::string, DWORD> read_reg_string(HKEY key);

// The value's text with white space trimmed, then every leading and trailing double quote
// stripped: the program the value starts.
std::string run_value_program(std::string_view value);

// Paths compared as text without regard to the case of ASCII letters.
bool same_path_text(std::string_view a, std::string_view b);

class RegistryAutostart final : public AutostartStore {
 public:
  // `program` is what the user's value starts; `user_root` and `machine_root` are
  // HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE (tests give keys of their own).
  explicit RegistryAutostart(std::filesystem::path program, HKEY user_root = HKEY_CURRENT_USER,
                             HKEY machine_root = HKEY_LOCAL_MACHINE);
  // The running program's path; empty when the system cannot say.
  static RegistryAutostart for_running_program();

  AutostartState state() override;
  std::optional<std::filesystem::path> user_program() override;
  AutostartResult enable() override;
  AutostartResult remove() override;
  AutostartResult mark_disabled(bool disabled) override;
  bool same_program(const std::filesystem::path& named,
                    const std::filesystem::path& running) override;

 private:
  std::filesystem::path program_;
  HKEY user_root_;
  HKEY machine_root_;
};

}  // namespace wendrel::tray::win32
