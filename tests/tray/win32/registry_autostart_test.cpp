// Autostart in the registry, against keys of the test's own (a private key stands in for each of
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE), read back through the registry API.
#include "tray/win32/registry_autostart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/win32/wide_text.hpp"

namespace wendrel::tray::win32 {
namespace {

// The running program's path. It holds a space, so the value written for it must be quoted.
constexpr wchar_t kProgram[] = L"C:\\Program Files\\Wendrel\\Wendrel.exe";

// Gives each test a private pair of keys under HKEY_CURRENT_USER. The one standing in for the
// machine's key is also under the current user, so the tests need no elevation.
class RegistryAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is unique per process and per test through counter_. For example, the second test
    // in process 4100 uses Software\WendrelTests\autostart-4100-1, so parallel runs and keys left
    // by a crashed run do not collide.
    base_ = L"Software\\WendrelTests\\autostart-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter_++);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\user").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &user_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\machine").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &machine_, nullptr),
              ERROR_SUCCESS);
  }
  // The two handles are closed before RegDeleteTreeW removes base_ together with both subkeys and
  // whatever the test wrote under them.
  void TearDown() override {
    RegCloseKey(user_);
    RegCloseKey(machine_);
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }

  // Each call builds a new RegistryAutostart on the fixture's keys. Checks made through a fresh
  // store therefore see what is in the registry, not state kept inside an earlier object.
  RegistryAutostart store(const std::wstring& program = kProgram) {
    return RegistryAutostart(program, user_, machine_);
  }

  // Creates the key path when it is missing, then writes kValueName with the given type. Writing
  // again replaces both the type and the bytes.
  static void put(HKEY root, const wchar_t* path, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, kValueName, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void put_text(HKEY root, const wchar_t* path, const std::wstring& text) {
    // The size is in bytes and counts the terminating NUL at two bytes per wchar_t; L"x" is
    // written as 4 bytes.
    put(root, path, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  }
  // The value's type and bytes; type 0 and nothing when it is missing.
  static std::pair<DWORD, std::vector<std::uint8_t>> get(HKEY root, const wchar_t* path) {
    // RRF_NOEXPAND returns REG_EXPAND_SZ text unexpanded. A missing key, a missing value, or data
    // larger than the 4096-byte buffer all give {0, {}}.
    std::vector<std::uint8_t> data(4096);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    if (RegGetValueW(root, path, kValueName, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                     &size) != ERROR_SUCCESS) {
      return {0, {}};
    }
    // Cuts the buffer down to the byte count RegGetValueW reports.
    data.resize(size);
    return {type, data};
  }
  static bool key_exists(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
  std::wstring base_;
  static inline int counter_ = 0;
};

// Each case gives a value type and its raw bytes and the text registry_text should return; the
// bytes are built the way the registry stores REG_SZ data, as little-endian UTF-16.
TEST(RegistryText, DecodesTheTextTypesAndRefusesTheOthers) {
  // Writes each UTF-16 unit low byte first. With odd set it adds one stray byte, 0x41, which
  // leaves a value of odd length, so half of a unit is left over at the end.
  auto bytes = [](std::wstring_view text, bool odd = false) {
    std::vector<std::uint8_t> out;
    for (wchar_t c : text) {
      out.push_back(static_cast<std::uint8_t>(c & 0xFF));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (odd) out.push_back(0x41);
    return out;
  };
  struct Case {
    DWORD type;
    std::vector<std::uint8_t> data;
    std::string text;
  };
  // Trailing NULs are dropped, REG_EXPAND_SZ stays unexpanded, and the strings of a REG_MULTI_SZ
  // are joined with newlines. The stray odd byte is ignored, a lone surrogate becomes U+FFFD (EF
  // BF BD in UTF-8), and empty data gives empty text.
  const std::vector<Case> cases = {
      {REG_SZ, bytes(std::wstring(L"\"C:\\W.exe\"\0\0", 12)), "\"C:\\W.exe\""},
      {REG_EXPAND_SZ, bytes(std::wstring(L"%ProgramFiles%\\W.exe\0", 21)), "%ProgramFiles%\\W.exe"},
      {REG_MULTI_SZ, bytes(std::wstring(L"a\0b\0\0", 5)), "a\nb"},
      {REG_SZ, bytes(L"ab", true), "ab"},                                         // odd last byte
      {REG_SZ, bytes(std::wstring(1, wchar_t(0xD800)) + L"x"), "\xef\xbf\xbdx"},  // lone surrogate
      {REG_SZ, {}, ""},
  };
  for (const Case& c : cases) {
    auto text = registry_text(c.type, c.data);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
  }
  // Every type that is not a text type is refused, and each of these types gives the same error
  // value, whatever its bytes hold.
  for (DWORD type : {DWORD(REG_BINARY), DWORD(REG_DWORD), DWORD(REG_QWORD), DWORD(12)}) {
    auto text = registry_text(type, bytes(L"x"));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), 222u);
  }
}

// Surrounding white space is trimmed before the quotes are stripped. In the doubled case every
// quote at both ends goes: "\"\"C:\\w.exe\"\"" gives C:\w.exe. The path comparison ignores letter
// case only.
TEST(RunValueProgram, TrimsThenStripsQuotes) {
  EXPECT_EQ(run_value_program("  \"C:\\A B\\w.exe\"  "), "C:\\A B\\w.exe");
  EXPECT_EQ(run_value_program("\"\"C:\\w.exe\"\""), "C:\\w.exe");
  EXPECT_EQ(run_value_program("   "), "");
  EXPECT_TRUE(same_path_text("C:\\Program Files\\W.EXE", "c:\\program files\\w.exe"));
  EXPECT_FALSE(same_path_text("C:\\A\\w.exe", "C:\\B\\w.exe"));
}

// AutostartState lists the machine value first, then user, then disabled. The machine value's
// presence sets the first flag.
TEST_F(RegistryAutostartTest, ReadsTheThreeFlags) {
  EXPECT_EQ(store().state(), (AutostartState{false, false, false}));

  put_text(machine_, kRunKey, L"\"C:\\x.exe\"");
  // A Run value holding only white space counts as no autostart for the user.
  put_text(user_, kRunKey, L"   ");  // only white space: no
  EXPECT_EQ(store().state(), (AutostartState{true, false, false}));

  const DWORD number = 1;
  // The same value overwritten as REG_DWORD is not text, so the user flag is off until text is
  // written again.
  put(user_, kRunKey, REG_DWORD, &number, sizeof(number));  // not text: no
  EXPECT_FALSE(store().state().user);
  put_text(user_, kRunKey, L"\"C:\\x.exe\"");
  EXPECT_TRUE(store().state().user);

  // Each entry overwrites the same approval value. A first byte of 0x03 reads as disabled, 0x02
  // does not, and empty data does not.
  const struct {
    std::vector<std::uint8_t> bytes;
    bool disabled;
  } approvals[] = {
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{}, false},
  };
  for (const auto& approval : approvals) {
    put(user_, kApprovedKey, REG_BINARY, approval.bytes.data(),
        static_cast<DWORD>(approval.bytes.size()));
    EXPECT_EQ(store().state().disabled, approval.disabled);
  }
}

// enable creates the Run key when it is missing. It writes REG_SZ holding the program in quotes,
// and the stored length includes the NUL.
TEST_F(RegistryAutostartTest, EnableWritesTheQuotedProgramAndCreatesTheKey) {
  ASSERT_FALSE(key_exists(user_, kRunKey));
  ASSERT_TRUE(store().enable());
  const auto [type, data] = get(user_, kRunKey);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  const std::wstring expected = L"\"" + std::wstring(kProgram) + L"\"";
  ASSERT_EQ(data.size(), (expected.size() + 1) * 2);  // with its NUL
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(data.data())), expected);
  // user_program strips the quotes again and gives back the bare path.
  EXPECT_EQ(store().user_program(), std::filesystem::path(kProgram));
}

// remove on a missing Run key fails, and its message carries the system error number. With the key
// present, removing an absent value succeeds, so repeated removals succeed.
TEST_F(RegistryAutostartTest, RemovalAndApprovalToleranceOfMissingValues) {
  // The Run key missing: removal fails with the system's text.
  auto removed = store().remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().find("(os error 2)"), std::string::npos);
  // The key there, the value missing: success.
  put_text(user_, kRunKey, L"x");
  ASSERT_TRUE(store().remove());
  ASSERT_TRUE(store().remove());
  EXPECT_EQ(get(user_, kRunKey).first, 0u);
  // Switching the machine's value back on with no approval key at all: success.
  EXPECT_TRUE(store().mark_disabled(false));
}

// With a machine value present, switching off deletes the user's copy and writes 03 followed by
// eleven zero bytes as the approval. Switching on deletes that approval value rather than writing
// an enabled one, and it writes no user value.
TEST_F(RegistryAutostartTest, ThePageSwitchUsesTheMachineValueWhenThereIsOne) {
  put_text(machine_, kRunKey, L"\"C:\\Program Files\\Wendrel\\Wendrel.exe\"");
  put_text(user_, kRunKey, L"\"C:\\old\\Wendrel.exe\"");
  RegistryAutostart autostart = store();
  ASSERT_TRUE(switch_autostart(autostart, false));
  EXPECT_EQ(get(user_, kRunKey).first, 0u);
  const auto [type, data] = get(user_, kApprovedKey);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(data, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(autostart.state(), (AutostartState{true, false, true}));

  ASSERT_TRUE(switch_autostart(autostart, true));
  EXPECT_EQ(get(user_, kApprovedKey).first, 0u);
  EXPECT_EQ(get(user_, kRunKey).first, 0u);  // no user value written
  EXPECT_EQ(autostart.state(), (AutostartState{true, false, false}));
}

// Without a machine value the switch writes or deletes the user's Run value, and it never creates
// the approval key.
TEST_F(RegistryAutostartTest, ThePageSwitchWithoutMachineValueWritesAndDeletesTheUserValue) {
  RegistryAutostart autostart = store();
  ASSERT_TRUE(switch_autostart(autostart, true));
  EXPECT_EQ(autostart.state(), (AutostartState{false, true, false}));
  ASSERT_TRUE(switch_autostart(autostart, false));
  EXPECT_EQ(autostart.state(), (AutostartState{false, false, false}));
  EXPECT_FALSE(key_exists(user_, kApprovedKey));
}

// follow_autostart rewrites the user's value only when it names a different program. Both a
// missing value and an empty value stay as they are, and the same path in other letter case with
// padding is left untouched. Another path is replaced by the quoted kProgram.
TEST_F(RegistryAutostartTest, FollowsTheRunningProgramOnlyWhenTheValueNamesAnother) {
  struct Case {
    std::optional<std::wstring> value;  // none: missing
    std::optional<std::wstring> after;  // none: still missing
  };
  const std::wstring quoted = L"\"" + std::wstring(kProgram) + L"\"";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {L"", L""},
      {L" \"c:\\program files\\wendrel\\WENDREL.EXE\" ",
       L" \"c:\\program files\\wendrel\\WENDREL.EXE\" "},  // same program, other case
      {L"\"D:\\Downloads\\Wendrel.exe\"", quoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? narrow(*c.value) : "missing");
    // Clears the value left by the previous case. The error returned when nothing is there is
    // ignored.
    RegDeleteKeyValueW(user_, kRunKey, kValueName);
    if (c.value) put_text(user_, kRunKey, *c.value);
    RegistryAutostart autostart = store();
    follow_autostart(autostart, kProgram);
    const auto [type, data] = get(user_, kRunKey);
    if (!c.after) {
      EXPECT_EQ(type, 0u);
    } else {
      ASSERT_EQ(type, static_cast<DWORD>(REG_SZ));
      EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(data.data())), *c.after);
    }
  }
}

}  // namespace
}  // namespace wendrel::tray::win32
