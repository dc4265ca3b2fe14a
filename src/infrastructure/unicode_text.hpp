#pragma once
// Unicode-aware text helpers shared by several stages. Texts are UTF-8;
// invalid bytes decode as U+FFFD.

#include <string>
#include <string_view>

namespace nimbrel::unicode {

// The Unicode White_Space property (U+00A0 and U+3000 included).
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The value of a decimal digit of any script (general category Nd: "7",
// Persian "۷", Devanagari "७", full-width "７"), or -1 for any other
// character. Each script's digits run from its zero in order, so a digit's
// zero is the digit less its value.
int decimal_digit_value(char32_t c);

// Full Unicode lower-casing (Final_Sigma included), locale-independent.
std::string to_lower(std::string_view text);

// Number of Unicode scalar values.
std::size_t code_point_count(std::string_view text);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first `max_bytes` of `text`, cut back to the start of a character so
// that a multi-byte character is never split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace nimbrel::unicode
