#pragma once
// A head or foot the OCR reads with a slip on some pages of a scan: an
// ornament read as stray characters at the line's ends ("ee 20 Basic Layout
// Rules"), a letter read wrong ("Basic Layout Ru1es"), a page-of-pages head
// misread ("Widget Manual 194127"). Looked for only on pages without a text
// layer: a page with one reads as it prints.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbrel::pdf::furniture {

constexpr std::size_t kMaxSlips = 2;
constexpr std::size_t kLettersPerSlip = 10;
constexpr std::size_t kMaxMisreadSlash = 2;

// The line without the stray tokens at its ends: at most two at each end,
// each of at most two characters and without a digit (a number is no
// stray). An end with more of them keeps them all, and a line of strays
// alone is kept whole. A page read exactly has none.
std::string_view without_strays(std::string_view text);
std::string_view without_strays(std::string_view text, bool read_exactly);

// Letters, digits aside.
std::size_t letter_count(const std::u32string& text);

// Whether `reading` is `line` read with a slip: at most two characters
// differ, and no more than a tenth of the letters of the longer of the two.
bool reads_with_slip(std::string_view reading, std::string_view line);

// The pages an edge line's key stands on, in order.
struct Seen {
  std::vector<std::uint32_t> pages;
  std::size_t last_page = SIZE_MAX;
};

using SeenLines = std::unordered_map<std::string, Seen>;

// The readings at one edge that stand for a line recurring there.
struct ReadAs {
  // A reading's key: the key of the line it reads as.
  std::unordered_map<std::string, std::string> lines;
  // A line's key: its pages and those of its readings, in order.
  std::unordered_map<std::string, std::vector<std::uint32_t>> pages;

  const std::string& line_of(const std::string& key) const {
    const auto found = lines.find(key);
    return found == lines.end() ? key : found->second;
  }
};

// A line read once with a slip or with strays at its ends is the line it
// reads as, where that line recurs at the same edge of a page nearby (no
// more than one page between), and its page has no text layer. Only a
// reading that holds a digit (the page's number, or a letter read as one) is
// read so: a line without one that stands once may be the body's own (a
// byline, an opening line).
ReadAs readings_with_slips(const SeenLines& seen, const std::vector<bool>& read_exactly);

// The OCR may misread a page-of-pages head: "Widget Manual 19 / 127" as
// "Widget Manual 194127", "Widget Manual 19.7127", "Widget Manual 1127",
// "Widget Manua1 19/127," or "Widget Manual 18/127". Such a line is the head
// that a page-of-pages label counted from the pages read cleanly ("widget
// manual # / 127") prints on its page where, with what stands between the
// page's number and the total aside (the slash and its spaces, read as up to
// two other characters or lost), it reads that head with a slip: at most two
// characters differ, and no more than a tenth of the head's letters. Here a
// digit may slip as well as a letter: the line is held against the one head
// its page prints, not against other lines, so a digit read wrong makes no
// other head. A head with fewer than ten letters allows no slip, and the OCR's
// white space counts for nothing.
//
// `reading` (white space aside) is held against the head its page prints:
// `start`, the line up to and with the page's number, and `total_reversed`,
// the total from its last character back, within `slips` edits.
bool misreads_page_of_pages(const std::u32string& reading, const std::u32string& start,
                            const std::u32string& total_reversed, std::size_t slips);

std::u32string without_white_space(std::string_view text);

}  // namespace nimbrel::pdf::furniture
