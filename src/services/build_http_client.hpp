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

}  // namespace nimbrel::services
