// Passwords read by the decoder leave no copy in released memory: every block this program
// releases is searched for the password before it goes back to the allocator.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "tray/page/decoder.hpp"

namespace {

constexpr std::string_view kPassword = "correct-horse-battery-staple-7731";
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};

void inspect(void* block) {
  if (block == nullptr || !g_watching.load()) return;
  const std::size_t size = malloc_usable_size(block);
  const auto* bytes = static_cast<const char*>(block);
  if (size >= kPassword.size() &&
      memmem(bytes, size, kPassword.data(), kPassword.size()) != nullptr) {
    g_found.fetch_add(1);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}

namespace wendrel::page {
namespace {

TEST(PageDecoderWipe, PasswordsAreWipedOnEveryPath) {
  // The messages live in static storage, so only the decoder's own copies are watched.
  static constexpr std::string_view kMessages[] = {
      // Accepted, then released by the caller.
      R"({"t":"enrolLogin","email":"a@b","password":"correct-horse-battery-staple-7731","name":"n","force":false})",
      R"({"t":"removeLogin","agent":"a","email":"e","password":"correct-horse-battery-staple-7731"})",
      // Refused after the password was read: a later field of the wrong type, a missing field,
      // an unknown member, broken JSON after it, a tag that does not take it.
      R"({"t":"enrolLogin","email":"a@b","password":"correct-horse-battery-staple-7731","name":"n","force":0})",
      R"({"t":"enrolLogin","email":"a@b","password":"correct-horse-battery-staple-7731","name":"n"})",
      R"({"t":"removeLogin","agent":"a","email":"e","password":"correct-horse-battery-staple-7731","x":1})",
      R"({"t":"enrolLogin","password":"correct-horse-battery-staple-7731","email":)",
      R"({"password":"correct-horse-battery-staple-7731","t":"tab"})",
      // Escaped characters are decoded into the same kind of buffer.
      R"({"t":"removeLogin","agent":"a","email":"e","password":"correct-horse-battery-staple-\u0037731"})",
  };
  for (const auto text : kMessages) {
    g_found = 0;
    g_watching = true;
    {
      auto message = parse_incoming(text);
      (void)message;
    }
    g_watching = false;
    EXPECT_EQ(g_found.load(), 0) << text;
  }
}

}  // namespace
}  // namespace wendrel::page
