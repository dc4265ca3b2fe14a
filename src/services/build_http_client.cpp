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

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the lead byte of the character
  // that the cut would split; a character that ends exactly at the cut stays.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  end = lead;
  return text.substr(0, end);
}

}  // namespace nimbrel::services
