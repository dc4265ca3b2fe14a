#pragma once
// Answer bodies as text, the way the WHATWG Encoding Standard decodes them:
// the charset label of the Content-Type picks the encoding (UTF-8, UTF-16,
// the legacy single- and multi-byte encodings through ICU), a byte-order
// mark overrides it, and malformed input becomes U+FFFD. Beside it the two
// ASCII helpers that header parsing shares with the transport.

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::http {

// Decodes an answer body as the WHATWG Encoding Standard's decode does: the
// encoding named by the charset parameter of `content_type`, UTF-8 when there
// is none or the label is unknown; a byte-order mark at the start overrides
// it and is dropped; malformed sequences become U+FFFD. Never fails.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Header names and labels compare without regard to ASCII case.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// Without leading and trailing HTTP white space (space, tab, CR, LF, FF).
std::string_view trim_ascii(std::string_view text);

}  // namespace nimbrel::http
