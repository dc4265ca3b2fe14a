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
// continuation in its script). A caption ("Table 3", "图 3") goes on into
// nothing. In a script with case the continuation starts in lower case (a
// number, when lower case follows it); in one without case it follows a text
// that is not a short line.
bool continues_text(std::string_view previous, std::string_view next);

// Whether the text ends in a word cut by a hyphen ("inter-", "συμπερι-"):
// a letter, then a hyphen or a soft hyphen, at the very end.
bool ends_in_hyphenated_word(std::string_view text);

// A caption's opening: a caption word of some script and a number
// ("Table 3", "Fig. 2", "Рис. 4", "图 3", "表3-1").
bool starts_as_caption(std::string_view text);

// A note the footnote pass left at a page's foot opens with its mark: "¹",
// "*", "†", a number and a space.
bool opens_with_note_mark(std::string_view text);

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

// What a block is to the joins: text that may run on, a listing, a table,
// or anything else (a heading, a picture, a formula, a quote), which stops
// the flow.
enum class FlowKind { paragraph, list, code, table, other };

// One side of a break. For a list, `text` is its last item's text; for a
// table, `columns` is its number of columns. A block already joined keeps in
// `printed` the last piece of it as one block was printed (empty: `text`).
struct FlowSide {
  FlowKind kind = FlowKind::other;
  std::string_view text;
  std::size_t columns = 0;
  std::string_view printed;
};

enum class FlowJoin { none, text, listing, table };

// How the block after a break goes on with the block before it. Listings and
// tables run on only over a page; inside a page (a column break) only a
// paragraph does, and only one long enough to have filled a column's foot,
// and in a script without case only after a clause mark ("，", ",", "،").
FlowJoin flow_join(const FlowSide& before, const FlowSide& after, bool across_page);

}  // namespace nimbrel::pdf
