#include "pdf/furniture/numbering.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/line_text.hpp"
#include "pdf/furniture/page_words.hpp"
#include "pdf/furniture/slips.hpp"

namespace nimbrel::pdf::furniture {
namespace {

struct LabelLine {
  std::uint32_t page = 0;
  std::uint32_t index = 0;
  Numbering kind = Numbering::kArabic;
  std::int64_t offset = 0;
  bool misread = false;  // a scan's misreading of a page-of-pages head
};

// Whether `rest` meets the label across a space or a dash: at its start when
// the label opens the line, at its end when the label closes it.
bool set_apart(std::string_view rest, bool at_start) {
  if (rest.empty())
    return true;
  const char32_t c = at_start ? first_code_point(rest) : last_code_point(rest);
  return unicode::is_white_space(c) || is_dash(c) || is_bidi_mark(c);
}

// A page prints its number once at an edge, as the line nearest to it; bare
// numbers further in belong to the text (a column of figures). A head prints
// it as its first or last word; a number inside a line of text is never
// taken for one.
struct InnerLabel {
  LabelLine line;
  std::string rest;  // the line without the label, as heads compare
};

void add_label_lines(std::uint32_t k, const EdgePage& page, std::vector<LabelLine>& out,
                     std::vector<InnerLabel>& inner) {
  std::optional<std::uint32_t> head_number;
  std::optional<std::uint32_t> foot_number;
  for (const EdgeLine& line : page.lines) {
    if (!is_bare_numeral(line.text, page.read_exactly))
      continue;
    if (line.head && !head_number)
      head_number = line.index;
    if (line.foot)
      foot_number = line.index;
  }
  // The label a line opens or closes with ("21 Utilities", "Chapter 3:
  // Utilities 6").
  const auto add_end_labels = [&](const EdgeLine& line, std::string_view read) {
    const std::vector<Word> words = words_of(read);
    if (words.size() < 2)
      return;
    for (const std::size_t slot : {std::size_t{0}, words.size() - 1}) {
      const auto numeral = numeral_of(word_text(read, words[slot]));
      if (!numeral)
        continue;
      const std::string_view rest =
          slot == 0 ? read.substr(words[slot].end) : read.substr(0, words[slot].start);
      // Nothing but dashes on the label's far side, and a space or a dash
      // between it and the rest: "2.3." and "1.5.1" are no labels.
      const std::string_view beyond =
          slot == 0 ? read.substr(0, words[slot].start) : read.substr(words[slot].end);
      if (!trim_dashes(beyond).empty() || !is_head(rest) || !set_apart(rest, slot == 0) ||
          (slot > 0 && names_a_division(word_text(read, words[slot - 1]))))
        continue;
      out.push_back({k, line.index, numeral->kind, numeral->value - k});
    }
  };
  for (const EdgeLine& line : page.lines) {
    // An ornament beside the number, read as stray characters, is no part
    // of the line ("ee 20 Basic Layout Rules").
    const std::string_view text = without_strays(line.text, page.read_exactly);
    const std::string_view label_text = trim_dashes(text);
    if (const auto bare = numeral_of(label_text)) {
      if (line.index == head_number || line.index == foot_number)
        out.push_back({k, line.index, bare->kind, bare->value - k});
      continue;
    }
    add_end_labels(line, text);
    // A roman number of one or two letters reads as strays do ("Widget
    // Manual vi" on a contents page): the line as read may close with it.
    // Only a numbering that follows the pages makes it the page's number.
    if (text.size() != line.text.size())
      add_end_labels(line, line.text);
    const std::vector<Word> words = words_of(text);
    if (words.size() < 2)
      continue;
    // "Widget Manual 19 / 127": a label inside a head, told by the rest of
    // the line, which stays the same from page to page.
    if (!is_head(text))
      continue;
    for (std::size_t slot = 1; slot + 1 < words.size(); ++slot) {
      const auto numeral = numeral_of(word_text(text, words[slot]));
      if (!numeral || names_a_division(word_text(text, words[slot - 1])))
        continue;
      std::string rest = comparable(text.substr(0, words[slot].start));
      rest += " # ";
      rest += comparable(text.substr(words[slot].end));
      inner.push_back({{k, line.index, numeral->kind, numeral->value - k}, std::move(rest)});
    }
  }
}

// A label's numbering and the rest of its line, as heads compare.
using LabelRest = std::tuple<Numbering, std::int64_t, std::string>;

// The labels inside heads whose rest of the line recurs with them on at
// least three pages of one numbering. A rest read with a slip counts with a
// rest that it reads as and that recurs itself, on pages without a text
// layer. Returns the rests counted.
std::set<LabelRest> add_inner_labels(std::vector<InnerLabel> inner,
                                     const std::vector<bool>& read_exactly,
                                     std::vector<LabelLine>& out) {
  std::map<std::pair<Numbering, std::int64_t>, std::map<std::string, std::set<std::uint32_t>>>
      rests;
  for (const InnerLabel& label : inner)
    rests[{label.line.kind, label.line.offset}][label.rest].insert(label.line.page);
  std::set<LabelRest> counted;
  std::set<LabelRest> as_rest;
  for (const auto& [numbering, of] : rests) {
    for (const auto& [rest, pages] : of) {
      if (pages.size() < 2)
        continue;
      std::set<std::uint32_t> all = pages;
      std::vector<const std::string*> read_as;
      for (const auto& [other, other_pages] : of) {
        if (&other == &rest || !reads_with_slip(other, rest))
          continue;
        for (const std::uint32_t k : other_pages) {
          if (!read_exactly[k])
            all.insert(k);
        }
        read_as.push_back(&other);
      }
      if (all.size() < 3)
        continue;
      counted.insert({numbering.first, numbering.second, rest});
      as_rest.insert({numbering.first, numbering.second, rest});
      for (const std::string* other : read_as)
        counted.insert({numbering.first, numbering.second, *other});
    }
  }
  for (const InnerLabel& label : inner) {
    const LabelRest key = {label.line.kind, label.line.offset, label.rest};
    if (as_rest.contains(key) || (counted.contains(key) && !read_exactly[label.line.page]))
      out.push_back(label.line);
  }
  return counted;
}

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
void add_misread_page_of_pages(const std::vector<FurniturePage>& pages,
                               const std::set<LabelRest>& counted, std::vector<LabelLine>& out) {
  struct PageOfPages {
    Numbering kind;
    std::int64_t offset;
    std::u32string before;  // the line before the page's number, as heads compare
    std::u32string total;   // reversed, as its distances are counted from the line's end
    std::size_t slips;
    char32_t zero;  // of the digits the head prints
  };
  std::vector<PageOfPages> heads;
  for (const auto& [kind, offset, rest] : counted) {
    // The page's number is read in arabic figures: a roman front matter's
    // labels give no number to find.
    const std::size_t mark = rest.find(" # ");
    if (kind != Numbering::kArabic || mark == std::string::npos)
      continue;
    std::string_view after = std::string_view(rest).substr(mark + 3);
    if (!after.starts_with('/'))
      continue;
    after.remove_prefix(after.starts_with("/ ") ? 2 : 1);
    // The total in one script's digits, which the page's number shares.
    const auto [digits, end] = leading_digits(after, 10);
    if (digits == 0 || digits > 9 || end != after.size())
      continue;
    const char32_t first = first_code_point(after);
    const char32_t zero = first - static_cast<char32_t>(unicode::decimal_digit_value(first));
    std::u32string before = without_white_space(std::string_view(rest).substr(0, mark));
    std::u32string total = code_points(after);
    std::reverse(total.begin(), total.end());
    // Rests that differ only in their white space ("# / 95", "# /95") are
    // one head: each line is held against it once.
    bool known = false;
    for (const PageOfPages& head : heads)
      known = known || (head.offset == offset && head.before == before && head.total == total);
    if (known)
      continue;
    const std::size_t slips = std::min(kMaxSlips, letter_count(before) / kLettersPerSlip);
    heads.push_back({kind, offset, std::move(before), std::move(total), slips, zero});
  }
  if (heads.empty())
    return;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (pages[k].read_exactly)
      continue;
    for (const EdgeLine& line : pages[k].numbered.lines) {
      const std::u32string reading = without_white_space(comparable(without_strays(line.text)));
      for (const PageOfPages& head : heads) {
        const std::string page = std::to_string(static_cast<std::int64_t>(k) + head.offset);
        std::u32string start = head.before;
        for (const char c : page)
          start.push_back(c == '-' ? U'-' : head.zero + static_cast<char32_t>(c - '0'));
        const std::size_t printed = start.size() + head.total.size();
        // Body lines are longer: no need to count their distances.
        if (reading.size() > printed + head.slips + kMaxMisreadSlash ||
            reading.size() + head.slips < printed)
          continue;
        if (misreads_page_of_pages(reading, start, head.total, head.slips))
          out.push_back({static_cast<std::uint32_t>(k), line.index, head.kind, head.offset, true});
      }
    }
  }
}

struct NumberingKey {
  Numbering kind;
  std::int64_t offset;
  auto operator<=>(const NumberingKey&) const = default;
};

using Numberings = std::map<NumberingKey, std::vector<std::uint32_t>>;

// The numberings printed on the pages, each with the pages it numbers. The
// one on the most pages leads; a page is numbered once, so every further one
// is judged on the pages not numbered yet. One counts on three pages or more
// that stand close together (at least half of the pages from its first to
// its last, so that numbers scattered through the book which happen to agree
// are none) and not across the pages of an earlier one of its kind; or on two
// neighbouring pages that are all the pages of their stretch between
// numbered pages: a two-page roman front matter before arabic page 1.
Numberings counted_numberings(const std::vector<LabelLine>& lines, std::size_t page_count) {
  Numberings evidence;
  for (const LabelLine& line : lines) {
    auto& pages = evidence[{line.kind, line.offset}];
    if (pages.empty() || pages.back() != line.page)
      pages.push_back(line.page);
  }
  std::vector<std::pair<NumberingKey, const std::vector<std::uint32_t>*>> by_size;
  for (const auto& [key, pages] : evidence) {
    if (pages.size() >= 2)
      by_size.emplace_back(key, &pages);
  }
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) {
    return a.second->size() > b.second->size();
  });
  Numberings counted;
  std::vector<std::uint32_t> numbered;  // every counted page, in order
  std::vector<std::uint32_t> of_kind[2];
  const auto left_of = [&](const std::vector<std::uint32_t>& pages) {
    std::vector<std::uint32_t> left;
    std::set_difference(pages.begin(), pages.end(), numbered.begin(), numbered.end(),
                        std::back_inserter(left));
    return left;
  };
  const auto take = [&](const NumberingKey& key, std::vector<std::uint32_t> pages) {
    for (auto* into : {&numbered, &of_kind[key.kind == Numbering::kRoman ? 1 : 0]}) {
      into->insert(into->end(), pages.begin(), pages.end());
      std::sort(into->begin(), into->end());
    }
    counted.emplace(key, std::move(pages));
  };
  for (const auto& [key, all_pages] : by_size) {
    std::vector<std::uint32_t> pages = left_of(*all_pages);
    if (pages.size() < 3)
      continue;
    const std::size_t span = pages.back() - pages.front() + 1;
    if (pages.size() * 2 < span)
      continue;
    const auto& same_kind = of_kind[key.kind == Numbering::kRoman ? 1 : 0];
    const auto between = std::upper_bound(same_kind.begin(), same_kind.end(), pages.front());
    if (between != same_kind.end() && *between < pages.back())
      continue;
    take(key, std::move(pages));
  }
  for (const auto& [key, all_pages] : by_size) {
    std::vector<std::uint32_t> pages = left_of(*all_pages);
    if (pages.size() != 2 || pages.back() != pages.front() + 1)
      continue;
    const auto after = std::upper_bound(numbered.begin(), numbered.end(), pages.back());
    const auto before = std::lower_bound(numbered.begin(), numbered.end(), pages.front());
    const std::uint32_t low = before == numbered.begin() ? 0 : *std::prev(before) + 1;
    const std::uint32_t high =
        after == numbered.end() ? static_cast<std::uint32_t>(page_count - 1) : *after - 1;
    if (low == pages.front() && high == pages.back())
      take(key, std::move(pages));
  }
  return counted;
}

}  // namespace

void mark_page_numbers(const std::vector<FurniturePage>& pages, Marks& marks) {
  std::vector<LabelLine> lines;
  std::vector<InnerLabel> inner;
  std::vector<bool> read_exactly;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    add_label_lines(static_cast<std::uint32_t>(k), pages[k].numbered, lines, inner);
    read_exactly.push_back(pages[k].read_exactly);
  }
  add_misread_page_of_pages(pages, add_inner_labels(std::move(inner), read_exactly, lines), lines);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LabelLine& a, const LabelLine& b) { return a.page < b.page; });
  const Numberings counted = counted_numberings(lines, pages.size());
  std::erase_if(lines, [&](const LabelLine& line) {
    const auto found = counted.find({line.kind, line.offset});
    return found == counted.end() ||
           !std::binary_search(found->second.begin(), found->second.end(), line.page);
  });
  for (auto from = lines.begin(); from != lines.end();) {
    const auto to = std::find_if(from, lines.end(),
                                 [&](const LabelLine& line) { return line.page != from->page; });
    const FurniturePage& page = pages[from->page];
    const std::size_t n = page.trimmed.size();
    const auto text_between = [&](std::size_t begin, std::size_t end) {
      std::size_t count = 0;
      for (std::size_t i = begin; i < end; ++i)
        count += !page.trimmed[i].empty() && !taken(marks, from->page, i) ? 1 : 0;
      return count;
    };
    // The nearest distance and line at each edge; n: none there.
    std::pair<std::size_t, std::size_t> head{n, 0};
    std::pair<std::size_t, std::size_t> foot{n, 0};
    for (auto line = from; line != to; ++line) {
      if (counts_as_header(line->index, n))
        head = std::min(head, std::pair{text_between(0, line->index), std::size_t{line->index}});
      else
        foot = std::min(foot,
                        std::pair{text_between(line->index + 1, n), n - std::size_t{line->index}});
    }
    // As near at both edges: a bare number is the page's number rather than
    // a head ("Chapter 1" over a chapter's first page, "1" at its foot).
    const std::size_t head_line = head.second;
    const std::size_t foot_line = n - foot.second;
    if (head.first < n && head.first == foot.first) {
      const bool head_bare = is_bare_numeral(page.trimmed[head_line], page.read_exactly);
      const bool foot_bare = is_bare_numeral(page.trimmed[foot_line], page.read_exactly);
      if (head_bare != foot_bare)
        (head_bare ? foot : head).first = n + 1;
    }
    // Named by the label that reads it as printed, where one does.
    const auto rule_of = [&](std::size_t i) {
      const bool printed = std::any_of(
          from, to, [&](const LabelLine& line) { return line.index == i && !line.misread; });
      return printed ? FurnitureRule::kPageNumber : FurnitureRule::kMisreadPageOfPages;
    };
    if (head.first < n && head.first <= foot.first && page.rule[0])
      take(marks, from->page, head_line, rule_of(head_line));
    if (foot.first < n && foot.first <= head.first && page.rule[1])
      take(marks, from->page, foot_line, rule_of(foot_line));
    from = to;
  }
}

}  // namespace nimbrel::pdf::furniture
