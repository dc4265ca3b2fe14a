/*
 * Makes random UUIDs and brings given ones into a single spelling. Both ways go through 16 raw
 * bytes and the same formatter, so equal UUIDs compare equal as text whichever form they came in.
 */
#include "infrastructure/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace nimbrel::uuid {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

std::string format(const std::array<unsigned char, 16>& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string new_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system random source failed");
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, which leaves 122 random bits.
  // A byte of FF becomes 4F here and BF below.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return format(bytes);
}

// Accepts any 32 hex digits; version and variant are not checked. The prefix must be lower case,
// and braces fit only around the hyphenated form.
std::optional<std::string> parse(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:")
    text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both on a missing dash and on a dash in the wrong place.
      if (dash_place != (text[i] == '-'))
        return std::nullopt;
      if (!dash_place)
        digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int c = std::tolower(static_cast<unsigned char>(digits[i]));
    const auto pos = kHex.find(static_cast<char>(c));
    if (pos == std::string_view::npos)
      return std::nullopt;
    // Two digits fill one byte, high half first: "7f" gives 7, then 7 << 4 | 15 = 0x7F.
    bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] << 4 | pos);
  }
  return format(bytes);
}

}  // namespace nimbrel::uuid
