/*
 * Tests and cleans UTF-8 directly on bytes, without decoding to code points. Trimming rests on
 * leading_space_length, which the search from the end reuses. Validation and XML cleaning share
 * sequence_length: is_valid_utf8 stops at the first bad sequence, while xml_safe_text replaces it
 * and goes on.
 */
#include "utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace brevane {

size_t leading_space_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) {
    return 1;
  }
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    // In order: U+1680, U+3000, then U+2000 to U+200A with U+2028, U+2029 and U+202F, and last
    // U+205F.
    if ((b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) ||
        (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
        (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F)) {
      return 3;
    }
  }
  return 0;
}

size_t trailing_space_length(std::string_view text) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The space must fill the whole tail. For a blank followed by "a", the two-byte tail starts
    // with a space of length 1, not 2, and is refused.
    if (leading_space_length(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

// Takes one character per step, so mixed runs go too; text of white space alone ends empty. The
// result still points into the caller's bytes.
std::string_view trim_unicode(std::string_view text) {
  for (size_t n; (n = leading_space_length(text)) > 0;) {
    text.remove_prefix(n);
  }
  for (size_t n; (n = trailing_space_length(text)) > 0;) {
    text.remove_suffix(n);
  }
  return text;
}

namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, 0 when there is none.
size_t sequence_length(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  // Lead bytes C0 and C1 could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // E0 below A0 would be overlong; ED above 9F would be a surrogate, as U+D800 is ED A0 80.
    low = b0 == 0xE0 ? 0xA0 : 0x80;
    high = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
    low = b0 == 0xF0 ? 0x90 : 0x80;
    high = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() - i < length) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < low || b1 > high) {
    return 0;
  }
  for (size_t k = 2; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < 0x80 || b > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Most text is ASCII: eight bytes without a high bit are passed at once.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      // The mask is the same in all eight bytes, so byte order does not matter.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t length = sequence_length(text, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

bool is_xml_text(std::string_view text) {
  // A U+FFFD already in the text is copied unchanged and does not count as a difference.
  return xml_safe_text(text) == text;
}

std::string xml_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(text, i);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");  // a byte that is no character: U+FFFD
      // Moves one byte, so a cut-off E2 82 at the end gives two replacements.
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(text[i]);
    // DEL and U+0080 to U+009F are not caught here and stay.
    const bool control = b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r';
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    const bool non_character = length == 3 && b0 == 0xEF && text[i + 1] == '\xBF' &&
                               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF');
    if (!control && !non_character) {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace brevane
