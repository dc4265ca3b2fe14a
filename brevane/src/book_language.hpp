#pragma once

// The language a book is written in and the direction its lines run, read
// from its chapters' words when the book is written (never stored): a reading
// system hyphenates, picks glyph forms and reads aloud by the language, and
// lays out lines, pages and a heading's number by the direction.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevane {

enum class TextDirection { left_to_right, right_to_left };

// The book's running words, gathered chapter by chapter: what a reader
// reads, without markup and without code (a program in a Persian manual is
// no Persian text, nor English prose in a Japanese one).
struct BodyText {
  std::string text;          // the words, each block apart from the next
  size_t left_to_right = 0;  // strong characters: bidirectional class L
  size_t right_to_left = 0;  // classes R and AL
};

// Adds the words of one chapter body (well-formed XHTML) to `body`.
void gather_body_text(std::string_view html, BodyText& body);

// Right to left when more than half of the strong characters are.
TextDirection book_direction(const BodyText& body);

// What the language identifier makes of a text: its best language (as the
// identifier names it), that language's share of the text and the next
// one's, in per cent, the bytes of letters it scored, and its own verdict.
struct LanguageEstimate {
  std::string code;
  int percent = 0;
  int runner_up_percent = 0;
  int text_bytes = 0;
  bool reliable = false;
};

LanguageEstimate estimate_language(std::string_view text);

// The BCP 47 tag the book declares: the estimate's language as a primary
// subtag (a script subtag only where one language is written two ways:
// "zh-Hant" beside "zh"), or "en" when the estimate is not to be trusted: too
// few letters, no clear winner, or the identifier itself unsure.
std::string book_language_tag(const LanguageEstimate& estimate);

// book_language_tag(estimate_language(text)).
std::string identify_book_language(std::string_view text);

// `html` (a well-formed chapter body) with `dir` on each block that reads
// against the book: one whose strong characters are mostly of the other
// direction, or, as many of each, whose first one is. Code blocks and
// display formulas read left to right whatever they hold. A block reading
// as its surroundings do gets nothing; a block that states its direction
// keeps it.
std::string mark_block_directions(std::string_view html, TextDirection book);

// The attribute ` dir="…"` for a line of plain text (a table-of-contents
// entry) that reads against the book, by the rule of blocks above; empty
// when it reads as the book does.
std::string text_direction_attribute(std::string_view text, TextDirection book);

// What the writer's documents declare of the whole book.
struct BookVoice {
  std::string language = "en";
  TextDirection direction = TextDirection::left_to_right;
};

// The attributes of the `html` element: ` lang="…" xml:lang="…"`, and
// ` dir="rtl"` in a book read right to left.
std::string document_voice_attributes(const BookVoice& book);

// The attributes for an element of the writer's own English words (a
// heading of the navigation, the title page's generator line): nothing in an
// English book, else the English language, and in a book read right to left
// also the direction left to right.
std::string english_words_attributes(const BookVoice& book);

}  // namespace brevane
