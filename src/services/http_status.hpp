#pragma once
// HTTP status codes as messages write them: the registered reason phrase of
// a code ("404 Not Found"), or the marker for a code that has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::http {

// The registered reason phrase of a status code ("Not Found"), if it has one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(std::uint16_t status);

}  // namespace nimbrel::http
