#pragma once
// The short failure report of a direct conversion, sent by a detached task
// whose outcome nobody waits for: stage, error kind, page count and device
// identity, never the error's text, a path, a title or a key.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/json_records.hpp"

namespace nimbrel::services {

inline constexpr std::uint64_t kErrorLogTimeoutSeconds = 5;

// The report's body, keys in byte order.
json::Json error_log_body(std::string_view stage, std::string_view error_kind,
                          std::optional<std::uint32_t> pdf_pages,
                          const std::optional<std::string>& device_id);

// Starts upload_error_log on the process runtime and returns at once.
void spawn_error_log_upload(std::string_view stage, std::string_view error_kind,
                            std::optional<std::uint32_t> pdf_pages);
// The task body; a failure is one debug line and nothing else. A report whose
// `stop` has fired (the process is ending) is dropped, or ends at once when
// it is on its way.
void upload_error_log(std::string_view stage, std::string_view error_kind,
                      std::optional<std::uint32_t> pdf_pages, std::stop_token stop = {});

}  // namespace nimbrel::services
