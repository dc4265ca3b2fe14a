#pragma once
// What one line's text says to the furniture's judges: where it stands on its
// page, its words and digits (of any script), and whether it reads as a head,
// a list item, a heading or a page label.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/furniture/page_lines.hpp"

namespace nimbrel::pdf::furniture {

// Furniture is looked for among a page's first and last five lines; a head
// has at most twelve words.
constexpr std::size_t kEdgeLines = 5;
constexpr std::size_t kMaxHeadWords = 12;

std::vector<std::string_view> page_lines(std::string_view text);

std::size_t footer_start(std::size_t line_count);
bool is_head_position(std::size_t index);
bool is_foot_position(std::size_t index, std::size_t line_count);
// A line in both edges of a short page counts where it is nearer.
bool counts_as_header(std::size_t index, std::size_t line_count);

// A run of letters and digits of a line, as byte offsets.
struct Word {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_ascii_word_character(char c);
bool is_word_character(char32_t c);
std::vector<Word> words_of(std::string_view text);
std::string_view word_text(std::string_view text, const Word& word);

bool is_digit(char32_t c);
bool holds_digit(std::string_view text);
bool holds_letter(std::string_view text);
std::pair<std::size_t, std::size_t> leading_digits(std::string_view text, std::size_t most);
char32_t first_code_point(std::string_view text);
char32_t last_code_point(std::string_view text);
std::u32string code_points(std::string_view text);

bool is_dash(char32_t c);
// The marks that set a run's direction (U+200F, U+061C, ...): they print
// nothing, and the OCR of a right-to-left page writes them beside numbers.
bool is_bidi_mark(char32_t c);
std::string_view trim_dashes(std::string_view text);
bool is_dashed_label(std::string_view trimmed);
bool ends_in_sentence_punctuation(std::string_view text);
std::size_t count_tokens(std::string_view text);
bool has_dot_leader(std::string_view text);
bool is_head(std::string_view text);
bool is_short_line(std::string_view text);
bool is_list_item(std::string_view trimmed);
bool is_heading(std::string_view trimmed);
bool names_a_division(std::string_view word);
bool may_be_furniture(const ScannedPage& page, std::size_t i, std::string_view trimmed);
bool is_dotted_number(std::string_view text);
std::string comparable(std::string_view text);

}  // namespace nimbrel::pdf::furniture
