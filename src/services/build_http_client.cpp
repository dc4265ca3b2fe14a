#include "services/build_http_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace nimbrel::services {

AppResult<http::HttpClient> build_http_client(std::uint64_t timeout_seconds) {
  // Far beyond any configured value, and safe to turn into milliseconds.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  const auto seconds = static_cast<std::int64_t>(std::min(timeout_seconds, kLongest));
  auto client = http::HttpClient::build(http::ClientOptions{std::chrono::seconds(seconds)});
  if (!client)
    return AppError::network(fmt::format("Failed to build HTTP client: {}", client.error()));
  return std::move(client).value();
}

}  // namespace nimbrel::services
