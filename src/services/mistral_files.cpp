#include "services/mistral_files.hpp"

#include <fmt/format.h>

#include <mutex>

namespace nimbrel::services {
namespace {

std::mutex g_root_mutex;
std::string g_root_override;

}  // namespace

std::string mistral_api_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root_override.empty() ? std::string(kMistralApiRoot) : g_root_override;
}

void set_mistral_api_root(std::string root) {
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  std::lock_guard lock(g_root_mutex);
  g_root_override = std::move(root);
}

AppError describe_mistral_http_error(std::string_view operation, std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return AppError::api("Mistral rejected this API key. Check the key and try again.");
    case 402:
      return AppError::api("This Mistral account cannot cover the requested processing cost.");
    case 413:
      return AppError::api(
          "Mistral could not accept this PDF. Split it into smaller files and try again.");
    case 429:
      return AppError::api("Mistral is rate-limiting this API key. Wait and try again.");
    default:
      break;
  }
  if (status >= 500 && status <= 599)
    return AppError::api("Mistral is temporarily unavailable. Try again later.");
  return AppError::api(fmt::format("Mistral {} failed (HTTP {}).", operation, status));
}

}  // namespace nimbrel::services
