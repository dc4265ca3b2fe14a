#include "pdf/furniture/band_use.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/furniture/line_text.hpp"
#include "pdf/furniture/page_words.hpp"

namespace nimbrel::pdf::furniture {
namespace {

constexpr double kSharedWords = 0.6;

// The band's lines as one run of case-folded letters and digits without the
// gaps between words (a head set in small capitals reads "C HAPTER" in the
// text layer and "CHAPTER" in the OCR), with the places where words begin or
// end and the stretches already matched.
struct BandRun {
  std::string text;
  std::vector<char> boundary;  // per offset 0..size
  std::vector<char> used;      // per byte

  explicit BandRun(const std::vector<std::string>& words) {
    std::vector<std::size_t> ends;
    for (const std::string& word : words) {
      text += word;
      ends.push_back(text.size());
    }
    boundary.assign(text.size() + 1, 0);
    boundary[0] = 1;
    for (const std::size_t end : ends)
      boundary[end] = 1;
    used.assign(text.size(), 0);
  }

  bool free(std::size_t at, std::size_t size) const {
    return boundary[at] && boundary[at + size] &&
           std::none_of(used.begin() + static_cast<std::ptrdiff_t>(at),
                        used.begin() + static_cast<std::ptrdiff_t>(at + size),
                        [](char u) { return u != 0; });
  }

  // The first free place of `word` from `from` on that begins and ends at a
  // word's edge.
  std::optional<std::size_t> find(std::string_view word, std::size_t from) const {
    if (word.empty())
      return std::nullopt;
    for (std::size_t at = text.find(word, from); at != std::string::npos;
         at = text.find(word, at + 1)) {
      if (free(at, word.size()))
        return at;
    }
    return std::nullopt;
  }

  void mark(std::size_t at, std::size_t size, bool value) {
    std::fill(used.begin() + static_cast<std::ptrdiff_t>(at),
              used.begin() + static_cast<std::ptrdiff_t>(at + size), value ? 1 : 0);
  }
};

std::string squeezed(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words)
    out += word;
  return out;
}

// A line the bands may take: no heading, code, table row or bulleted item.
// A numbered head ("2. Getting started 17") reads as a list item but is no
// list of the body when it lies in the band.
bool may_lie_in_band(const ScannedPage& page, std::size_t i, std::string_view trimmed) {
  if (page.code[i] || is_heading(trimmed) || trimmed.front() == '|')
    return false;
  if (!is_list_item(trimmed) || is_dashed_label(trimmed))
    return true;
  return is_digit(first_code_point(trimmed));
}

// Matches the OCR page's lines from one edge inwards against the band's
// lines, in order, each band word used once. Returns the lines that are
// furniture.
std::vector<std::size_t> match_band(const FurniturePage& furniture_page, bool head,
                                    const std::vector<FurnitureRule>& marks) {
  const ScannedPage& page = *furniture_page.scanned;
  const std::vector<std::string>& band = head ? furniture_page.band.head : furniture_page.band.foot;
  std::vector<std::size_t> matched;
  if ((head ? furniture_page.band.head_lines : furniture_page.band.foot_lines) == 0)
    return matched;
  BandRun run(band);
  struct Use {
    std::size_t at;
    std::size_t size;
  };
  std::size_t cursor = 0;
  const std::size_t n = page.lines.size();
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = head ? step : n - 1 - step;
    if (marks[i] != FurnitureRule::kKept)
      break;
    const std::string_view trimmed = furniture_page.trimmed[i];
    if (trimmed.empty())
      continue;
    if (!may_lie_in_band(page, i, trimmed))
      break;
    const std::vector<std::string>& words = furniture_page.words[i];
    if (words.empty()) {
      if (page.code[i])
        break;
      continue;  // a rule between a head and the body
    }
    std::vector<Use> line_uses;
    const std::string whole = squeezed(words);
    if (const auto at = run.find(whole, cursor)) {
      line_uses.push_back({*at, whole.size()});
      run.mark(*at, whole.size(), true);
    } else {
      // The OCR may set the same words in another order ("17 Options").
      for (const std::string& word : words) {
        const auto found = run.find(word, cursor);
        if (!found) {
          for (const Use& use : line_uses)
            run.mark(use.at, use.size, false);
          line_uses.clear();
          break;
        }
        line_uses.push_back({*found, word.size()});
        run.mark(*found, word.size(), true);
      }
      if (line_uses.empty())
        break;
    }
    for (const Use& use : line_uses)
      cursor = std::max(cursor, use.at + use.size);
    matched.push_back(i);
  }
  // The innermost match may be the body's own first line that repeats the
  // head's words (a chapter title under a head that the OCR lost): a line
  // that is the body's line is the head only when the body's line follows.
  const std::string body_text =
      squeezed(head ? furniture_page.band.body_first : furniture_page.band.body_last);
  const auto text_of = [&](std::size_t i) { return squeezed(furniture_page.words[i]); };
  const auto is_body_line = [&](std::size_t i) {
    return !body_text.empty() && text_of(i) == body_text;
  };
  const auto opens_body = [&](std::size_t i) {
    return !body_text.empty() && text_of(i).starts_with(body_text);
  };
  while (!matched.empty() && is_body_line(matched.back())) {
    std::optional<std::size_t> next;
    for (std::size_t step = 1; step < n; ++step) {
      const std::size_t i = head ? matched.back() + step : matched.back() - step;
      if (i >= n)
        break;
      if (!furniture_page.trimmed[i].empty()) {
        next = i;
        break;
      }
    }
    if (!next || opens_body(*next))
      break;
    matched.pop_back();
  }
  return matched;
}

}  // namespace

bool shares_words(const std::vector<std::vector<std::string>>& ocr_lines,
                  const std::vector<std::string>& layer_words) {
  std::size_t count = 0;
  for (const auto& line : ocr_lines)
    count += line.size();
  if (count == 0)
    return false;
  std::unordered_map<std::string_view, std::size_t> layer;
  for (const std::string& word : layer_words)
    ++layer[word];
  std::size_t shared = 0;
  for (const auto& line : ocr_lines) {
    for (const std::string& word : line) {
      const auto found = layer.find(word);
      if (found != layer.end() && found->second > 0) {
        --found->second;
        ++shared;
      }
    }
  }
  return static_cast<double>(shared) >= kSharedWords * static_cast<double>(count);
}

std::optional<std::size_t> body_at_edge(const FurniturePage& page) {
  for (const bool head : {true, false}) {
    if (!page.rule[head ? 0 : 1] || (head ? page.band.apart_top : page.band.apart_bottom))
      continue;
    const std::vector<std::string>& body = head ? page.band.body_first : page.band.body_last;
    const auto i = outermost_line(*page.scanned, head);
    if (i && !body.empty() && page.words[*i] == body)
      return i;
  }
  return std::nullopt;
}

void mark_band_lines(const std::vector<FurniturePage>& pages, Marks& marks) {
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (!pages[k].judged_by_bands)
      continue;
    for (const bool head : {true, false}) {
      for (const std::size_t i : match_band(pages[k], head, marks[k]))
        take(marks, k, i, FurnitureRule::kBandLine);
    }
  }
}

void mark_numbers_beyond_bands(const std::vector<FurniturePage>& pages, Marks& marks) {
  std::map<std::pair<Numbering, std::int64_t>, std::size_t> numberings;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (!pages[k].judged_by_bands)
      continue;
    for (std::size_t i = 0; i < pages[k].trimmed.size(); ++i) {
      if (!taken(marks, k, i))
        continue;
      const std::string_view text = pages[k].trimmed[i];
      const std::vector<Word> words = words_of(text);
      for (const std::size_t slot : {std::size_t{0}, words.size() - 1}) {
        if (words.empty())
          break;
        if (const auto numeral = numeral_of(word_text(text, words[slot])))
          ++numberings[{numeral->kind, numeral->value - static_cast<std::int64_t>(k)}];
        if (words.size() == 1)
          break;
      }
    }
  }
  static const std::vector<std::string> kNoWords;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const FurniturePage& page = pages[k];
    if (!page.judged_by_bands)
      continue;
    for (const bool head : {true, false}) {
      const auto& apart = head ? page.band.apart_top : page.band.apart_bottom;
      if ((head ? page.band.head_lines : page.band.foot_lines) > 0)
        continue;
      const auto i = outermost_line(*page.scanned, head);
      if (!i || taken(marks, k, *i))
        continue;
      const auto numeral = numeral_of(trim_dashes(page.trimmed[*i]));
      if (!numeral || page.words[*i] != (apart ? *apart : kNoWords))
        continue;
      const auto found =
          numberings.find({numeral->kind, numeral->value - static_cast<std::int64_t>(k)});
      if (found != numberings.end() && found->second >= 3)
        take(marks, k, *i, FurnitureRule::kNumberBeyondBands);
    }
  }
}

}  // namespace nimbrel::pdf::furniture
