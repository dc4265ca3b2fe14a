#pragma once
// Base64 with the standard alphabet of RFC 4648 and "=" padding. Decoding is
// strict: padding present and canonical, no character outside the alphabet
// (white space included), and the unused low bits of the last character zero.

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/result.hpp"

namespace nimbrel::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes, or what makes `text` not canonical base64.
Result<std::string, std::string> decode_strict(std::string_view text);

}  // namespace nimbrel::base64
