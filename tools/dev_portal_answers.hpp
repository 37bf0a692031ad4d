// The dev portal's answers, shared by its endpoints.
#pragma once

#include <string_view>

#include "support/json.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel::dev::detail {

// A JSON answer with `status`.
DevAnswer json_answer(int status, const OrderedJson& body);
// The portal's refusal: {"error": code, "message": text}.
DevAnswer refusal(int status, std::string_view code, std::string_view message);
// 64 lower-case hexadecimal digits of an Ed25519 public key.
bool is_enrollable_key(std::string_view hex);

}  // namespace wendrel::dev::detail
