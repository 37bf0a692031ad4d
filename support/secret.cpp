#include "support/secret.hpp"

#include <sodium.h>

#include "support/crypto.hpp"

namespace wendrel {

void wipe_memory(void* data, std::size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // The whole allocation, not only the used part: a shrunk vector keeps old bytes behind size().
  wipe_memory(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

SecretString::SecretString(SecretString&& other) noexcept {
  // Copy then wipe the source: moving a short string copies it out of the source's own buffer
  // and would leave the text behind there.
  text_ = other.text_;
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

void SecretString::wipe() {
  wipe_memory(text_.data(), text_.capacity());
  text_.clear();
}

bool operator==(const SecretString& a, const SecretString& b) {
  return a.text_.size() == b.text_.size() &&
         (a.text_.empty() || sodium_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0);
}

}  // namespace wendrel
