/*
 * Turns each three bytes into four symbols and back, six bits a symbol. Both directions rest on
 * one alphabet string: encoding indexes it, decoding uses a reverse table built from it at compile
 * time. Decoding stops at the first fault with a message and hands out no partial bytes.
 */
#include "infrastructure/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace nimbrel::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One entry for every byte value, so any input byte can be an index; -1 marks those outside the
// alphabet. The cast to unsigned char keeps the index from being negative where char is signed.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values)
    v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr auto kValues = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // Eight bits fill one symbol and two bits of the next, the rest zero: "M" becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three symbols, the last with two zero bits: "Ma" becomes "TWE=".
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string, std::string> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(fmt::format("invalid input length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<std::uint32_t, 4> values{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto c = static_cast<unsigned char>(text[at + i]);
      // Padding counts only in the last two places of the last group. Anywhere else "=" falls
      // through to the table, where it is -1, and is refused.
      if (c == '=' && last && i >= 2) {
        ++padding;
        continue;
      }
      // The padding test refuses a symbol after "=", as in "TQ=A".
      if (kValues[c] < 0 || padding > 0)
        return fail(fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), at + i));
      values[i] = static_cast<std::uint32_t>(kValues[c]);
    }
    // Padded places are still 0 here. "TR==" leaves 0x1000 in the low 16 bits and is refused at
    // offset 1, while "TQ==" leaves none.
    const std::uint32_t triple =
        (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // Bits below the last encoded byte must be zero (canonical encoding).
    if ((padding == 1 && (triple & 0xFF) != 0) || (padding == 2 && (triple & 0xFFFF) != 0))
      return fail(fmt::format("invalid last symbol at offset {}", at + 3 - padding));
    out.push_back(static_cast<char>(triple >> 16));
    if (padding < 2)
      out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1)
      out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

}  // namespace nimbrel::base64
