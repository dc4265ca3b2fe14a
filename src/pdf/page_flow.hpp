#pragma once
// Whether printed text runs on over a page or column break: the OCR reads a
// book page by page and starts every page with new blocks, so a sentence, a
// word hyphenated over the page or a list item that the page turn cuts comes
// back in two pieces. These judges read the two sides' text alone, in any
// script; the joins that put the pieces together again build on them.

#include <string>
#include <string_view>
#include <unordered_set>

namespace nimbrel::pdf {

// Whether a block's text leaves its sentence open at its end (no sentence end
// of its script; a colon counts as an end). Closing quotes, brackets,
// emphasis signs and note marks after the last word are looked through.
bool leaves_sentence_open(std::string_view text);

// Whether `next` goes on with `previous` over a page or column break
// (previous open or ending in a word hyphenated over; next starts as a
// continuation in its script). In a script with case the continuation starts
// in lower case; in one without case it follows a text that is neither a
// caption ("Table 3", "图 3") nor a short line.
bool continues_text(std::string_view previous, std::string_view next);

// Whether the text ends in a word cut by a hyphen ("inter-", "συμπερι-"):
// a letter, then a hyphen or a soft hyphen, at the very end.
bool ends_in_hyphenated_word(std::string_view text);

// A caption's opening: a caption word of some script and a number
// ("Table 3", "Fig. 2", "Рис. 4", "图 3", "表3-1").
bool starts_as_caption(std::string_view text);

// The book's own words, the dictionary a word hyphenated over a break is
// looked up in: every run of letters and digits, hyphens inside it kept,
// in lower case.
class BookWords {
 public:
  void add_text(std::string_view text);
  bool holds(std::string_view word) const;

 private:
  std::unordered_set<std::string> words_;
};

// The two sides as one run of text: the word hyphenated over the break one
// word again (its hyphen dropped unless the book holds the hyphenated form,
// or the second half starts in upper case, as a compound does), otherwise a
// space between them, or nothing between two characters of a script written
// without spaces. White space at the cut is dropped.
std::string join_flowing_text(std::string_view previous, std::string_view next,
                              const BookWords& words);

}  // namespace nimbrel::pdf
