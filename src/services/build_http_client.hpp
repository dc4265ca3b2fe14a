#pragma once
// The client every outgoing request of the conversion runs on: one time-out
// over the whole request, the system's proxy settings, no default headers,
// nothing retried.

#include <cstdint>

#include "infrastructure/error.hpp"
#include "services/http_client.hpp"

namespace nimbrel::services {

// Fails with the Network error "Failed to build HTTP client: {}".
AppResult<http::HttpClient> build_http_client(std::uint64_t timeout_seconds);

// The first `max_bytes` of `text`, cut back to the start of a character so
// that a multi-byte character is never split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace nimbrel::services
