#pragma once
// The words and the page labels of a printed line, as the furniture's
// evidence (the text layer's bands) and its judges (the OCR page's lines)
// both read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::pdf {

enum class Numbering : std::uint8_t { kArabic, kRoman };

struct Numeral {
  Numbering kind = Numbering::kArabic;
  std::int64_t value = 0;
};

// A page label as printed: decimal digits of one script (ASCII, Persian,
// Devanagari, full-width, ...; up to nine), or a roman numeral in its one
// canonical spelling, all lower or all upper case ("xiv", "XIV"; not "xiiii"
// or "Xiv"), from 1 to 3999.
std::optional<Numeral> numeral_of(std::string_view word);

// The case-folded words of a text, as the evidence compares them.
std::vector<std::string> evidence_words(std::string_view text);

}  // namespace nimbrel::pdf
