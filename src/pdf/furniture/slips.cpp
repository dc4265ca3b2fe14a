/*
 * Compares OCR readings with the lines they may stand for, by edit distance. One path takes the
 * lines seen at one edge: a line standing on a single page loses its strays, is held against
 * recurring lines of nearby pages, and a match adds its page to that line's pages. The other path
 * holds one reading against the page-of-pages head its page prints, split into a start and a
 * total. The paths weigh digits differently: the first refuses a changed digit, the second counts
 * it as an ordinary edit.
 */
#include "pdf/furniture/slips.hpp"

#include <algorithm>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/line_text.hpp"

namespace nimbrel::pdf::furniture {
namespace {

constexpr std::size_t kMaxStrayTokens = 2;
constexpr std::size_t kMaxStrayLength = 2;

// The edit distance of two readings, or `limit + 1` once it is past `limit`.
// A digit changed, added or lost makes another number ("3.1" and "3.2",
// "4.1" and "4.11"), never a slip; a digit for a letter is one ("Ru1es").
std::size_t slip_distance(const std::u32string& a, const std::u32string& b, std::size_t limit) {
  // Costs are capped here, so a cell at this value means only "too far". With a limit of 1, a lost
  // digit costs 2 and rules out that path by itself.
  const std::size_t never = limit + 1;
  const auto gap = [&](char32_t c) { return is_digit(c) ? never : 1; };
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (std::size_t j = 1; j <= b.size(); ++j)
    row[j] = std::min(never, row[j - 1] + gap(b[j - 1]));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The previous row's value must be saved before its cell is overwritten: the next column needs
    // it as its diagonal.
    std::size_t diagonal = row[0];
    row[0] = std::min(never, row[0] + gap(a[i - 1]));
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change =
          a[i - 1] == b[j - 1] ? 0 : (is_digit(a[i - 1]) && is_digit(b[j - 1]) ? never : 1);
      row[j] =
          std::min({never, above + gap(a[i - 1]), row[j - 1] + gap(b[j - 1]), diagonal + change});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    // Every path to the last cell crosses this row and no edit lowers a cost, so once the whole
    // row is past the limit the answer is too.
    if (best >= never)
      return never;
  }
  return row[b.size()];
}

// For each n, the edit distance of the first n characters of `reading` to
// the whole of `target`.
std::vector<std::size_t> distances_of_starts(std::u32string_view reading,
                                             std::u32string_view target) {
  std::vector<std::size_t> row(target.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = j;
  // The entry for no characters read is the target's length, so `out[n]` belongs to n characters
  // and there is one entry more than the reading has characters.
  std::vector<std::size_t> out{row.back()};
  for (std::size_t i = 1; i <= reading.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= target.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {above + 1, row[j - 1] + 1, diagonal + (reading[i - 1] == target[j - 1] ? 0 : 1)});
      diagonal = above;
    }
    out.push_back(row.back());
  }
  return out;
}

}  // namespace

std::string_view without_strays(std::string_view text) {
  struct Token {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t length = 0;
    bool digit = false;
  };
  std::vector<Token> tokens;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c)) {
      inside = false;
      continue;
    }
    if (!inside)
      tokens.push_back({at, pos, 0, false});
    inside = true;
    Token& token = tokens.back();
    // Offsets are in bytes, while the length counts code points, so an accented letter is one
    // character of a stray.
    token.end = pos;
    ++token.length;
    token.digit = token.digit || is_digit(c);
  }
  const auto stray = [](const Token& token) {
    return token.length <= kMaxStrayLength && !token.digit;
  };
  std::size_t first = 0;
  while (first < tokens.size() && stray(tokens[first]))
    ++first;
  std::size_t last = tokens.size();
  while (last > first && stray(tokens[last - 1]))
    --last;
  // Also catches a text without tokens, before `tokens[first]` is read below.
  if (first == last)
    return text;
  // "a b Rules" becomes "Rules", but "a b c Rules" has three strays in front and keeps them all.
  // Each end is decided by itself.
  if (first > kMaxStrayTokens)
    first = 0;
  if (tokens.size() - last > kMaxStrayTokens)
    last = tokens.size();
  // The result is a view into the caller's text and must not outlive it.
  return text.substr(tokens[first].start, tokens[last - 1].end - tokens[first].start);
}

std::string_view without_strays(std::string_view text, bool read_exactly) {
  return read_exactly ? text : without_strays(text);
}

std::size_t letter_count(const std::u32string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char32_t c) { return is_word_character(c) && !is_digit(c); }));
}

bool reads_with_slip(std::string_view reading, std::string_view line) {
  if (reading == line)
    return true;
  const std::u32string a = code_points(reading);
  const std::u32string b = code_points(line);
  // "Basic Layout Rules" has 16 letters, so 16 / 10 allows one slip; 20 letters or more allow two.
  // Under ten, only the exact match above passes.
  const std::size_t limit =
      std::min(kMaxSlips, std::max(letter_count(a), letter_count(b)) / kLettersPerSlip);
  const std::size_t apart = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // The difference in length is the least number of edits possible, so a hopeless pair is turned
  // away before the table is built.
  return limit > 0 && apart <= limit && slip_distance(a, b, limit) <= limit;
}

ReadAs readings_with_slips(const SeenLines& seen, const std::vector<bool>& read_exactly) {
  const std::size_t page_count = read_exactly.size();
  // Holds pointers to the keys of `seen`, which stays unchanged throughout. Each page number in it
  // must be below the size of `read_exactly`.
  std::vector<std::vector<const std::string*>> recurring(page_count);
  for (const auto& [key, at] : seen) {
    if (at.pages.size() < 2)
      continue;
    for (const std::uint32_t k : at.pages)
      recurring[k].push_back(&key);
  }
  ReadAs out;
  for (const auto& [key, at] : seen) {
    if (at.pages.size() != 1 || !holds_digit(key) || read_exactly[at.pages.front()])
      continue;
    const std::uint32_t k = at.pages.front();
    const std::string_view core = without_strays(key);
    const std::string* best = nullptr;
    // The lower bound is clamped because `k - 2` would wrap around on the first two pages.
    for (std::size_t near = k >= 2 ? k - 2 : 0; near <= k + 2 && near < page_count; ++near) {
      for (const std::string* line : recurring[near]) {
        const std::vector<std::uint32_t>& on = seen.at(*line).pages;
        // A line already standing on page `k` is passed over, since the reading there is then a
        // different line. Among several matches the smallest key wins, so the result does not hang
        // on the map's order of iteration.
        if (near != k && (!best || *line < *best) && !std::binary_search(on.begin(), on.end(), k) &&
            reads_with_slip(core, *line))
          best = line;
      }
    }
    if (best == nullptr)
      continue;
    out.lines.emplace(key, *best);
    // The list starts as a copy of the line's own pages, and further readings of that line add to
    // it. A line on pages 3 and 5 with a reading on page 4 gets 3, 4, 5; the sorted insert keeps
    // the order.
    std::vector<std::uint32_t>& pages =
        out.pages.try_emplace(*best, seen.at(*best).pages).first->second;
    pages.insert(std::upper_bound(pages.begin(), pages.end(), k), k);
  }
  return out;
}

std::u32string without_white_space(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (!unicode::is_white_space(c))
      out.push_back(c);
  }
  return out;
}

bool misreads_page_of_pages(const std::u32string& reading, const std::u32string& start,
                            const std::u32string& total_reversed, std::size_t slips) {
  // Reversing turns the reading's ends into starts, so one table gives the distance of every
  // possible ending to the total.
  const std::u32string backwards(reading.rbegin(), reading.rend());
  const std::vector<std::size_t> to_start = distances_of_starts(reading, start);
  const std::vector<std::size_t> to_total = distances_of_starts(backwards, total_reversed);
  // The page's number ends at `n`; the total starts at `n + between`.
  for (std::size_t n = 0; n <= reading.size(); ++n) {
    for (std::size_t between = 0; between <= kMaxMisreadSlash && n + between <= reading.size();
         ++between) {
      // For "WidgetManual194127" against "WidgetManual19" and 127, n = 14 and between = 1 skip the
      // "4" read for the slash and leave three characters for the total: 0 + 0 edits. Both parts
      // share the one allowance of slips.
      if (to_start[n] + to_total[reading.size() - n - between] <= slips)
        return true;
    }
  }
  return false;
}

}  // namespace nimbrel::pdf::furniture
