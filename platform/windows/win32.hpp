// Shared by the Windows implementation of the platform layer: text at the system's boundary,
// system errors and owned handles. Included only by platform/windows/.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace wendrel::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error number, without its trailing line break.
std::string message_of(DWORD code);
// An error from a Win32 error number: "{message} (os error {code})", with the kind callers branch
// on (a missing file is NotFound, a refused access PermissionDenied).
Error error_of(DWORD code);
// The calling thread's last error (GetLastError) as an Error.
Error last_error();

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release();
  void reset();

 private:
  HANDLE handle_ = nullptr;
};

// Memory the system allocated with LocalAlloc, freed when this goes.
template <class T>
class LocalMemory {
 public:
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (pointer_ != nullptr) ::LocalFree(pointer_);
  }
  T** out() { return &pointer_; }
  T* get() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

// A handle value as the platform's headers keep it, and back.
inline std::intptr_t to_native(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}
inline HANDLE from_native(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace wendrel::platform::win32
