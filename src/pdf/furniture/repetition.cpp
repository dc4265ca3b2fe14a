#include "pdf/furniture/repetition.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/furniture/line_text.hpp"
#include "pdf/furniture/page_words.hpp"
#include "pdf/furniture/slips.hpp"

namespace nimbrel::pdf {

bool keep_page_line(const LineSet& header_lines, const LineSet& footer_lines,
                    std::size_t line_count, std::size_t index, std::string_view line) {
  const std::string key(unicode::trim(line));
  if (is_fence_line(key))
    return true;
  if (index < furniture::kEdgeLines && !header_lines.empty() && header_lines.contains(key))
    return false;
  if (index >= furniture::footer_start(line_count) && !footer_lines.empty() &&
      footer_lines.contains(key)) {
    return false;
  }
  return true;
}

namespace furniture {
namespace {

// The OCR may set a head's words apart where the page prints them as one
// ("Bertrand G arrigues"), and facing pages may print a head's two parts in
// the other order ("Chang, Connors CONTROL EQUALS CHAOS" over "CONTROL EQUALS
// CHAOS Chang, Connors"). Such readings are one line: their characters run
// the same, white space aside, or do so once one of them is read from one of
// its word breaks on, round to that break, where both its parts hold a letter
// (a year before a title or after it is another line). A space between two
// digits stays ("1 2" is no "12").
std::string squeezed_from(const std::vector<std::string_view>& tokens, std::size_t first) {
  std::string out;
  for (std::size_t step = 0; step < tokens.size(); ++step) {
    const std::string_view token = tokens[(first + step) % tokens.size()];
    if (!out.empty() && is_digit(last_code_point(out)) && is_digit(first_code_point(token)))
      out.push_back(' ');
    out.append(token);
  }
  return out;
}

// Rewrites each key to the one of its readings that stands on the most
// lines (the first in order where as many), so that the rules below count
// them together.
void join_spaced_and_swapped(std::vector<std::vector<std::string>>& keys) {
  std::vector<std::string> distinct;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> lines;
  for (const auto& page : keys) {
    for (const std::string& key : page) {
      if (key.empty())
        continue;
      const auto [at, added] = index.try_emplace(key, distinct.size());
      if (added) {
        distinct.push_back(key);
        lines.push_back(0);
      }
      ++lines[at->second];
    }
  }
  std::vector<std::size_t> parent(distinct.size());
  for (std::size_t i = 0; i < parent.size(); ++i)
    parent[i] = i;
  const auto root = [&](std::size_t i) {
    while (parent[i] != i)
      i = parent[i] = parent[parent[i]];
    return i;
  };
  // Each reading's characters without white space, then each reading read
  // from one of its word breaks on: the parts swapped, each with a letter.
  std::vector<std::vector<std::string_view>> tokens(distinct.size());
  std::unordered_map<std::string, std::size_t> by_run;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t start = 0; start < distinct[i].size();) {
      const std::size_t end = std::min(distinct[i].find(' ', start), distinct[i].size());
      tokens[i].push_back(std::string_view(distinct[i]).substr(start, end - start));
      start = end + 1;
    }
    // Only a short line may be a head repeated; a line of text stays its own.
    if (tokens[i].size() > kMaxHeadWords || !holds_letter(distinct[i])) {
      tokens[i].clear();
      continue;
    }
    const auto [at, added] = by_run.try_emplace(squeezed_from(tokens[i], 0), i);
    if (!added)
      parent[root(i)] = root(at->second);
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const std::vector<std::string_view>& words = tokens[i];
    const auto part_holds_letter = [&](std::size_t from, std::size_t to) {
      return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(from),
                         words.begin() + static_cast<std::ptrdiff_t>(to), holds_letter);
    };
    for (std::size_t first = 1; first < words.size(); ++first) {
      if (!part_holds_letter(0, first) || !part_holds_letter(first, words.size()))
        continue;
      const auto found = by_run.find(squeezed_from(words, first));
      if (found != by_run.end())
        parent[root(i)] = root(found->second);
    }
  }
  std::vector<std::size_t> best(distinct.size(), SIZE_MAX);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    std::size_t& chosen = best[root(i)];
    if (chosen == SIZE_MAX || lines[i] > lines[chosen])
      chosen = i;
  }
  for (auto& page : keys) {
    for (std::string& key : page) {
      if (key.empty())
        continue;
      const std::size_t chosen = best[root(index.at(key))];
      if (distinct[chosen] != key)
        key = distinct[chosen];
    }
  }
}

// Heads that repeat the current heading: "4.2 Options" over a page of the
// section "## 4.2 Options", or over the page where that section begins.

std::size_t heading_level(std::string_view trimmed) {
  std::size_t level = 0;
  while (level < trimmed.size() && trimmed[level] == '#')
    ++level;
  if (level == 0 || level > 6 ||
      (level < trimmed.size() && trimmed[level] != ' ' && trimmed[level] != '\t'))
    return 0;
  return level;
}

// A heading as a head may print it: whole, or its title without the label
// ("Chapter 4. Ordered factors" over a page that says "Ordered factors").
struct HeadingKeys {
  std::string whole;
  std::string title;

  bool operator==(const std::string& key) const {
    return !key.empty() && (key == whole || key == title);
  }
};

bool is_section_label(std::string_view token) {
  while (!token.empty() && (token.back() == '.' || token.back() == ':'))
    token.remove_suffix(1);
  if (token.empty())
    return false;
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z')
    return true;
  if (numeral_of(token))
    return true;
  return is_dotted_number(token) && token.front() != '.';
}

HeadingKeys heading_keys(std::string_view trimmed) {
  HeadingKeys keys{comparable(trimmed), {}};
  std::string_view rest = keys.whole;
  const auto first_token = [&] { return rest.substr(0, std::min(rest.find(' '), rest.size())); };
  if (names_a_division(first_token()) && rest.size() > first_token().size())
    rest.remove_prefix(first_token().size() + 1);
  if (is_section_label(first_token()) && rest.size() > first_token().size()) {
    rest.remove_prefix(first_token().size() + 1);
    keys.title = std::string(rest);
  }
  return keys;
}

}  // namespace

std::array<LineSet, 2> mark_repeated_lines(const std::vector<EdgePage>& pages,
                                           const std::array<std::size_t, 2>& rule_pages,
                                           Marks& marks) {
  // An edge that the bands judge takes no part: half of the pages whose edge
  // the text rule judges, and two at the least.
  const std::size_t threshold[2] = {std::max<std::size_t>(2, (rule_pages[0] + 1) / 2),
                                    std::max<std::size_t>(2, (rule_pages[1] + 1) / 2)};
  SeenLines exact[2];
  SeenLines folded[2];
  std::vector<std::vector<std::string>> keys(pages.size());
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (const EdgeLine& line : pages[k].lines)
      keys[k].push_back(line.text.size() >= 2 ? comparable(line.text) : std::string());
  }
  join_spaced_and_swapped(keys);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (std::size_t l = 0; l < pages[k].lines.size(); ++l) {
      const EdgeLine& line = pages[k].lines[l];
      for (const int edge : {0, 1}) {
        if (!(edge == 0 ? line.head : line.foot))
          continue;
        if (line.text.size() >= 2) {
          Seen& seen = exact[edge][std::string(line.text)];
          if (seen.last_page != k)
            seen.pages.push_back(static_cast<std::uint32_t>(k));
          seen.last_page = k;
        }
        // A number alone follows the pages or is text: never a head repeated.
        // A running head stands next to the border, a line of text further in.
        if (line.text.size() < 2 || is_bare_numeral(line.text, pages[k].read_exactly) ||
            !is_short_line(line.text) || !pages[k].among_outer_two(line.index, edge))
          continue;
        Seen& seen = folded[edge][keys[k][l]];
        if (seen.last_page != k)
          seen.pages.push_back(static_cast<std::uint32_t>(k));
        seen.last_page = k;
      }
    }
  }
  std::array<LineSet, 2> exact_found;
  for (const int edge : {0, 1}) {
    for (const auto& [text, seen] : exact[edge]) {
      if (seen.pages.size() >= threshold[edge])
        exact_found[edge].insert(text);
    }
  }
  std::vector<std::unordered_set<std::string>> local_found[2] = {
      std::vector<std::unordered_set<std::string>>(pages.size()),
      std::vector<std::unordered_set<std::string>>(pages.size())};
  std::vector<bool> read_exactly;
  for (const EdgePage& page : pages)
    read_exactly.push_back(page.read_exactly);
  const std::array<ReadAs, 2> read_as = {readings_with_slips(folded[0], read_exactly),
                                         readings_with_slips(folded[1], read_exactly)};
  // Whether the key of line `l` of page `k` is `key`, or a reading of it.
  const auto is_key = [&](int edge, std::size_t k, std::size_t l, const std::string& key) {
    if (keys[k][l] == key)
      return true;
    const auto found = read_as[edge].lines.find(keys[k][l]);
    return found != read_as[edge].lines.end() && found->second == key;
  };
  for (const int edge : {0, 1}) {
    for (const auto& [key, seen] : folded[edge]) {
      const auto joined = read_as[edge].pages.find(key);
      const auto& on = joined == read_as[edge].pages.end() ? seen.pages : joined->second;
      for (std::size_t from = 0; from < on.size();) {
        // A run of neighbouring pages: no more than one page between two.
        std::size_t to = from + 1;
        while (to < on.size() && on[to] - on[to - 1] <= 2)
          ++to;
        bool found = to - from >= 3;
        if (to - from == 2 && count_tokens(key) >= 3 && is_head(key)) {
          // Two pages are enough for a long head nearest to the border.
          found = true;
          for (std::size_t r = from; r < to && found; ++r) {
            const EdgePage& page = pages[on[r]];
            const auto outermost = edge == 0 ? page.outermost_head : page.outermost_foot;
            found = false;
            for (std::size_t l = 0; l < page.lines.size(); ++l) {
              if (is_key(edge, on[r], l, key) && page.lines[l].index == outermost)
                found = true;
            }
          }
        }
        if (found) {
          for (std::size_t r = from; r < to; ++r)
            local_found[edge][on[r]].insert(key);
        }
        from = to;
      }
    }
  }
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (std::size_t l = 0; l < pages[k].lines.size(); ++l) {
      const EdgeLine& line = pages[k].lines[l];
      if (!keep_page_line(exact_found[0], exact_found[1], pages[k].line_count, line.index,
                          line.text)) {
        take(marks, k, line.index, FurnitureRule::kRepeatedOnHalf);
        continue;
      }
      for (const int edge : {0, 1}) {
        if (!(edge == 0 ? line.head : line.foot) ||
            !local_found[edge][k].contains(read_as[edge].line_of(keys[k][l])))
          continue;
        take(marks, k, line.index,
             read_as[edge].lines.contains(keys[k][l]) ? FurnitureRule::kSlipOfRecurringHead
                                                      : FurnitureRule::kRepeatedNearby);
      }
    }
  }
  return exact_found;
}

void mark_current_heading_repeats(const std::vector<FurniturePage>& furniture_pages, Marks& marks) {
  std::array<HeadingKeys, 7> current;
  for (std::size_t k = 0; k < furniture_pages.size(); ++k) {
    const ScannedPage& page = *furniture_pages[k].scanned;
    const EdgePage& edges = furniture_pages[k].edges;
    // The headings of this page, in order, with their line numbers.
    std::vector<std::pair<std::size_t, std::pair<std::size_t, HeadingKeys>>> headings;
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      if (page.code[i])
        continue;
      const std::string_view trimmed = unicode::trim(page.lines[i]);
      if (const std::size_t level = heading_level(trimmed))
        headings.push_back({i, {level, heading_keys(trimmed)}});
    }
    auto next_heading = headings.begin();
    const auto follow_headings_to = [&](std::size_t line) {
      for (; next_heading != headings.end() && next_heading->first < line; ++next_heading) {
        const auto& [level, keys] = next_heading->second;
        current[level] = keys;
        for (std::size_t deeper = level + 1; deeper < current.size(); ++deeper)
          current[deeper] = {};
      }
    };
    // A head stands at the border: a line under the body's own text (a
    // byline "by" under a title, after a title page's heading "by") is
    // the body's, whatever it repeats.
    std::size_t checked = 0;
    bool text_above = false;
    for (const EdgeLine& line : edges.lines) {
      if (!line.head)
        break;
      for (; checked < line.index; ++checked) {
        const std::string_view above = furniture_pages[k].trimmed[checked];
        text_above = text_above || (!above.empty() && !taken(marks, k, checked) &&
                                    !is_bare_numeral(above, edges.read_exactly));
      }
      follow_headings_to(line.index);
      if (text_above)
        continue;
      const std::string key = comparable(line.text);
      bool repeats = std::find(current.begin(), current.end(), key) != current.end();
      for (auto later = next_heading; later != headings.end() && !repeats; ++later)
        repeats = later->second.second == key;
      if (repeats)
        take(marks, k, line.index, FurnitureRule::kCurrentHeading);
    }
    follow_headings_to(page.lines.size());
  }
}

}  // namespace furniture
}  // namespace nimbrel::pdf
