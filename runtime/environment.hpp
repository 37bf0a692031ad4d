// Environment variables read as text, through a lookup that tests replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace wendrel {

// The raw value of an environment variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_env(std::string_view name);

// The value of `name` when it is set and is valid UTF-8; none otherwise.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

}  // namespace wendrel
