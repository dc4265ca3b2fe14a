#pragma once
// UUID text: random version 4 identifiers and parsing of the four usual forms
// (hyphenated, 32 digits, braced, "urn:uuid:").

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::uuid {

// Canonical lower-case hyphenated text of a new random (version 4) UUID.
std::string new_v4();

// The canonical hyphenated lower-case form of `text`, or none when it is not a UUID.
std::optional<std::string> parse(std::string_view text);

}  // namespace nimbrel::uuid
