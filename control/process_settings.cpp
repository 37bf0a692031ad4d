/*
 * Chooses the state folder and portal URL for a command from environment overrides, which count
 * only when the process is not elevated. Each choice comes in two forms: one takes an environment
 * lookup and an elevation flag, and the other uses the process environment and the platform's
 * elevation check.
 */
#include "control/process_settings.hpp"

#include "control/enroll.hpp"
#include "platform/identity.hpp"
#include "runtime/binding_files.hpp"

namespace wendrel::process {

StateDir state_dir(const EnvLookup& env, bool elevated) {
  if (!elevated) {
    const std::optional<std::string> value = env("WENDREL_STATE_DIR");
    if (value && !value->empty()) {
      StateDir dir;
      dir.path = *value;
      dir.in_service = false;
      return dir;
    }
  }
  return default_state_dir();
}

StateDir state_dir() {
  return state_dir(process_env, platform::is_elevated());
}

std::optional<std::string> portal_override(const EnvLookup& env, bool elevated) {
  if (elevated) return std::nullopt;
  const std::optional<std::string> value = env_text(env, "WENDREL_PORTAL");
  if (!value) return std::nullopt;
  // Example: " x// " becomes "x"; a value of only slashes leaves nothing and gives none.
  std::string_view url = trim_white_space(*value);
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> portal_override() {
  return portal_override(process_env, platform::is_elevated());
}

std::string portal_url(const EnvLookup& env, bool elevated) {
  return portal_override(env, elevated).value_or(std::string(default_portal_url()));
}

std::string portal_url() {
  return portal_url(process_env, platform::is_elevated());
}

}  // namespace wendrel::process
