#pragma once
// The outside OCR service called with the user's own key: its API root and
// the texts with which its failed answers are shown to the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"

namespace nimbrel::services {

// The service's HTTPS API root, without a trailing "/".
inline constexpr std::string_view kMistralApiRoot = "https://api.mistral.ai";

// The root requests go to: kMistralApiRoot unless a test harness pointed the
// process at a stand-in service with set_mistral_api_root.
std::string mistral_api_root();
void set_mistral_api_root(std::string root);

// The user's text for a refused request, by status alone (kind `api`).
// `operation` names the action in the catch-all text ("upload", "OCR", ...).
AppError describe_mistral_http_error(std::string_view operation, std::uint16_t status);

}  // namespace nimbrel::services
