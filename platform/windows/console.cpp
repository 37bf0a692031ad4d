#include "platform/console.hpp"

// clang-format off
#include <windows.h>
#include <io.h>
// clang-format on

#include <string>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

constexpr std::size_t kMaxPassword = 1024;
constexpr wchar_t kBackspace = L'\x08';
constexpr wchar_t kCtrlC = L'\x03';
constexpr wchar_t kCtrlU = L'\x15';
constexpr wchar_t kCtrlZ = L'\x1a';

Result<void> write_text(HANDLE console, std::string_view text) {
  if (console == nullptr || console == INVALID_HANDLE_VALUE) return {};
  const std::wstring wide = win32::wide(text);
  DWORD written = 0;
  if (!wide.empty() &&
      !::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
    return fail(win32::last_error());
  }
  return {};
}

// The console's input mode as it was, put back when this goes.
class SavedMode {
 public:
  SavedMode(HANDLE console, DWORD mode) : console_(console), mode_(mode) {}
  ~SavedMode() { ::SetConsoleMode(console_, mode_); }
  SavedMode(const SavedMode&) = delete;
  SavedMode& operator=(const SavedMode&) = delete;

 private:
  HANDLE console_;
  DWORD mode_;
};

// The entry as typed so far, in UTF-16 as the console gives it. Its buffer is reserved once, so
// no copy of the text is left behind by a reallocation, and it is wiped when it goes.
class Entry {
 public:
  Entry() { text_.reserve(kMaxPassword + 1); }
  ~Entry() { wipe_memory(text_.data(), text_.capacity() * sizeof(wchar_t)); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool empty() const { return text_.empty(); }
  void add(wchar_t c) { text_.push_back(c); }
  // Takes back the last character, both halves of a surrogate pair.
  void erase_last() {
    if (text_.empty()) return;
    const wchar_t last = text_.back();
    text_.back() = L'\0';
    text_.pop_back();
    if (last >= 0xdc00 && last <= 0xdfff && !text_.empty() && text_.back() >= 0xd800 &&
        text_.back() <= 0xdbff) {
      text_.back() = L'\0';
      text_.pop_back();
    }
  }
  void clear() {
    wipe_memory(text_.data(), text_.size() * sizeof(wchar_t));
    text_.clear();
  }
  // The UTF-8 bytes the entry takes; more than the limit is refused before the conversion.
  std::size_t utf8_size() const {
    if (text_.empty()) return 0;
    return static_cast<std::size_t>(::WideCharToMultiByte(
        CP_UTF8, 0, text_.data(), static_cast<int>(text_.size()), nullptr, 0, nullptr, nullptr));
  }
  SecretString take() const {
    std::string bytes(utf8_size(), '\0');
    if (!bytes.empty()) {
      ::WideCharToMultiByte(CP_UTF8, 0, text_.data(), static_cast<int>(text_.size()), bytes.data(),
                            static_cast<int>(bytes.size()), nullptr, nullptr);
    }
    return SecretString(std::move(bytes));
  }

 private:
  std::wstring text_;
};

Result<SecretString> read_entry(HANDLE input) {
  Entry entry;
  wchar_t c = L'\0';
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(input, &c, 1, &got, nullptr)) return fail(win32::last_error());
    if (got == 0) {
      return fail(Error("the password entry ended without a password", ErrorKind::UnexpectedEof));
    }
    if (c == L'\r' || c == L'\n') break;
    if (c == kCtrlC) {
      c = L'\0';
      return fail(Error("the password entry was interrupted", ErrorKind::Cancelled));
    }
    if (c == kCtrlZ) {
      if (entry.empty()) {
        return fail(Error("the password entry ended without a password", ErrorKind::UnexpectedEof));
      }
      continue;
    }
    if (c == kBackspace) {
      entry.erase_last();
    } else if (c == kCtrlU) {
      entry.clear();
    } else {
      entry.add(c);
      if (entry.utf8_size() > kMaxPassword) {
        c = L'\0';
        return fail(Error("the password is longer than " + std::to_string(kMaxPassword) + " bytes",
                          ErrorKind::InvalidInput));
      }
    }
  }
  c = L'\0';
  return entry.take();
}

Result<SecretString> read_on(HANDLE input, HANDLE output, std::string_view prompt) {
  DWORD before = 0;
  if (!::GetConsoleMode(input, &before)) {
    return fail(win32::last_error().context("the console mode cannot be changed"));
  }
  // No echo, no line editing, and Ctrl+C arrives as a character instead of a stop signal.
  const DWORD quiet =
      before & ~DWORD{ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT};
  if (!::SetConsoleMode(input, quiet)) {
    return fail(win32::last_error().context("the console mode cannot be changed"));
  }
  const SavedMode restore(input, before);
  if (auto written = write_text(output, prompt); !written) return written.failure();
  auto result = read_entry(input);
  // What was typed after a refused entry must not reach the next reader of the console.
  if (!result) ::FlushConsoleInputBuffer(input);
  // The line break the silent entry did not echo; the entry stands even when this fails.
  (void)write_text(output, "\r\n");
  return result;
}

}  // namespace

namespace testing {

Result<SecretString> read_password_on(int fd, std::string_view prompt) {
  const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (input == INVALID_HANDLE_VALUE) return fail(win32::error_of(ERROR_INVALID_HANDLE));
  return read_on(input, nullptr, prompt);
}

}  // namespace testing

Result<SecretString> read_password(std::string_view prompt) {
  // The console itself, not standard input or output, which may be redirected.
  const win32::Handle input(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) {
    return fail(win32::last_error().context("no console to read a password from"));
  }
  const win32::Handle output(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!output.valid()) {
    return fail(win32::last_error().context("no console to read a password from"));
  }
  return read_on(input.get(), output.get(), prompt);
}

}  // namespace wendrel::platform
