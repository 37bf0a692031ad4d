// A fresh folder under the system's temporary folder for one test, removed with its content.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace wendrel::testing {

// Owns one uniquely named folder for the object's lifetime. Copying is deleted so that only one
// destructor removes it.
class TempFolder {
 public:
  TempFolder() {
    // The clock count plus a counter shared by all instances keeps names apart, even for two
    // folders made within one clock tick.
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("wendrel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    // A failed creation is recorded as a test failure, not thrown, and path() still returns the
    // path.
    if (ec) ADD_FAILURE() << "cannot create " << path_.string() << ": " << ec.message();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    // Errors are taken into ec, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace wendrel::testing
