/*
 * Keeps the program's autostart value in the registry: the Run key under the machine root is only
 * read, the Run key under the user root is created, written and cleared, and a value under the
 * user's StartupApproved key carries an on/off flag. Key closes each opened handle when it leaves
 * scope, read_reg_string fetches raw value data and registry_text turns it into UTF-8. The roots
 * are fields, so the methods that touch the registry work against whichever keys the constructor
 * was given.
 */
#include "tray/win32/registry_autostart.hpp"

#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "support/text.hpp"
#include "tray/win32/wide_text.hpp"

namespace wendrel::tray::win32 {
namespace {

// Owns one registry handle: out() lets an open or create call fill it and the destructor closes
// it; copying is deleted so a handle is never closed twice.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

AutostartResult os_failure(LSTATUS status) {
  return fail(platform::os_error_text(static_cast<int>(status)));
}

// False when the key will not open, the value is missing or not text, or it holds only white
// space.
bool names_something(HKEY root, const wchar_t* path) {
  Key key;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  auto text = read_reg_string(key.get());
  return text && !trim_white_space(*text).empty();
}

}  // namespace

Result<std::string, DWORD> registry_text(DWORD type, const std::vector<std::uint8_t>& data) {
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
    return fail(static_cast<DWORD>(ERROR_BAD_FILE_TYPE));
  }
  // Two bytes make one UTF-16LE unit, low byte first; with 5 bytes the fifth is dropped, so 41 00
  // 42 00 FF gives AB.
  std::wstring wide(data.size() / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  // NULs are cut before the REG_MULTI_SZ step, so the list a NUL b NUL NUL becomes a, line break,
  // b with no line break at the end.
  while (!wide.empty() && wide.back() == L'\0')
    wide.pop_back();
  if (type == REG_MULTI_SZ) {
    for (wchar_t& c : wide) {
      if (c == L'\0') c = L'\n';
    }
  }
  return narrow(wide);
}

Result<std::string, DWORD> read_reg_string(HKEY key) {
  // Starts at 2048 bytes; on ERROR_MORE_DATA size holds the needed length, so the buffer grows to
  // it, or doubles when that is not larger, and the query repeats.
  std::vector<std::uint8_t> data(2048);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegQueryValueExW(key, kValueName, nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size > data.size() ? size : data.size() * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return fail(static_cast<DWORD>(status));
    data.resize(size);
    return registry_text(type, data);
  }
}

// With spaces around it, the value "C:\App\tray.exe" becomes C:\App\tray.exe; repeated quotes at
// either end are all removed.
std::string run_value_program(std::string_view value) {
  std::string_view text = trim_white_space(value);
  while (!text.empty() && text.front() == '"')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '"')
    text.remove_suffix(1);
  return std::string(text);
}

bool same_path_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z fold, by adding 32 ('A' 65 becomes 'a' 97); bytes of non-ASCII UTF-8 must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

RegistryAutostart::RegistryAutostart(std::filesystem::path program, HKEY user_root,
                                     HKEY machine_root)
    : program_(std::move(program)), user_root_(user_root), machine_root_(machine_root) {}

RegistryAutostart RegistryAutostart::for_running_program() {
  auto program = platform::current_executable_path();
  return RegistryAutostart(program ? *program : std::filesystem::path());
}

AutostartState RegistryAutostart::state() {
  AutostartState state;
  state.machine = names_something(machine_root_, kRunKey);
  state.user = names_something(user_root_, kRunKey);
  Key approved;
  if (RegOpenKeyExW(user_root_, kApprovedKey, 0, KEY_READ, approved.out()) == ERROR_SUCCESS) {
    // Only bit 0 of the first byte counts, so the 3 that mark_disabled(true) writes reads as
    // disabled; no key or an empty value leaves disabled untouched.
    std::uint8_t data[64] = {};
    DWORD size = sizeof(data);
    const LSTATUS status =
        RegQueryValueExW(approved.get(), kValueName, nullptr, nullptr, data, &size);
    if (status == ERROR_MORE_DATA) {
      // Longer than any value Explorer writes: only the first byte matters.
      std::vector<std::uint8_t> more(size);
      if (RegQueryValueExW(approved.get(), kValueName, nullptr, nullptr, more.data(), &size) ==
              ERROR_SUCCESS &&
          size > 0) {
        state.disabled = (more[0] & 1) != 0;
      }
    } else if (status == ERROR_SUCCESS && size > 0) {
      state.disabled = (data[0] & 1) != 0;
    }
  }
  return state;
}

std::optional<std::filesystem::path> RegistryAutostart::user_program() {
  Key key;
  if (RegOpenKeyExW(user_root_, kRunKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  auto text = read_reg_string(key.get());
  if (!text) return std::nullopt;
  const std::string program = run_value_program(*text);
  if (program.empty()) return std::nullopt;
  return std::filesystem::path(widen(program));
}

bool RegistryAutostart::same_program(const std::filesystem::path& named,
                                     const std::filesystem::path& running) {
  return same_path_text(narrow(named.wstring()), narrow(running.wstring()));
}

AutostartResult RegistryAutostart::enable() {
  if (program_.empty()) return fail(platform::os_error_text(ERROR_FILE_NOT_FOUND));
  Key key;
  LSTATUS status = RegCreateKeyExW(user_root_, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return os_failure(status);
  // Quoted so spaces stay inside the program path; the byte count includes the final NUL: a
  // 10-character path gives 12 characters and (12 + 1) * 2 = 26 bytes.
  const std::wstring data = L"\"" + program_.wstring() + L"\"";
  status =
      RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return os_failure(status);
  return {};
}

AutostartResult RegistryAutostart::remove() {
  Key key;
  LSTATUS status = RegOpenKeyExW(user_root_, kRunKey, 0, KEY_SET_VALUE, key.out());
  if (status != ERROR_SUCCESS) return os_failure(status);
  status = RegDeleteValueW(key.get(), kValueName);
  // A value already gone counts as removed, while a Run key that cannot be opened is a failure.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return os_failure(status);
  return {};
}

AutostartResult RegistryAutostart::mark_disabled(bool disabled) {
  Key key;
  if (disabled) {
    LSTATUS status = RegCreateKeyExW(user_root_, kApprovedKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) return os_failure(status);
    const BYTE off[12] = {0x03};
    status = RegSetValueExW(key.get(), kValueName, 0, REG_BINARY, off, sizeof(off));
    if (status != ERROR_SUCCESS) return os_failure(status);
    return {};
  }
  LSTATUS status = RegOpenKeyExW(user_root_, kApprovedKey, 0, KEY_SET_VALUE, key.out());
  // With the switch turned back on, a missing StartupApproved key or value already means not
  // disabled.
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return os_failure(status);
  status = RegDeleteValueW(key.get(), kValueName);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return os_failure(status);
  return {};
}

}  // namespace wendrel::tray::win32

namespace wendrel::tray {

std::unique_ptr<AutostartStore> system_autostart() {
  return std::make_unique<win32::RegistryAutostart>(
      win32::RegistryAutostart::for_running_program());
}

}  // namespace wendrel::tray
