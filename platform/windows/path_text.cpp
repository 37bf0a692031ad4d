/*
 * Converts paths to UTF-8 text: a whole path, with unpaired surrogates replaced, or only its final
 * name, which comes back empty when it cannot be converted exactly.
 */
#include "platform/path_text.hpp"

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

std::string path_text(const std::filesystem::path& path) {
  // An unpaired surrogate becomes U+FFFD.
  return win32::narrow(path.native());
}

std::string file_name_text(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // "a\b\" names b.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  const std::wstring& text = name.native();
  const int size = static_cast<int>(text.size());
  // This first call only measures. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail with a
  // length of 0, so the name comes back empty rather than changed.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), length,
                        nullptr, nullptr);
  return out;
}

}  // namespace wendrel::platform
