/*
 * Reads variables from the process environment, and passes any lookup's value on only when it is
 * valid UTF-8.
 */
#include "runtime/environment.hpp"

#include <cstdint>
#include <cstdlib>

namespace wendrel {

std::optional<std::string> process_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // A set value that is not UTF-8 is treated like an unset one.
  if (!value || !is_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace wendrel
