/*
 * Parses "#" heading lines, picks the one that opens a page, and rewrites a whole text so that its
 * heading-like lines outside code end in an attribute block. A PageHeading's trimmed line is the
 * key between these steps: the marker pass counts the selected lines and uses up one count per
 * match, in text order. Code runs are computed once on the input, so positions checked against
 * them must be input offsets, not offsets in the growing output.
 */
#include "pdf/chapter_selector.hpp"

#include <algorithm>
#include <unordered_map>

#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"

namespace nimbrel::pdf {
namespace {

constexpr std::size_t kMaxHeadingLevel = 5;
constexpr std::uint32_t kMaxChapterLevel = 3;
constexpr std::string_view kChapterClass = ".chapter-marker";
constexpr std::string_view kChapterType = "epub-type=\"chapter\"";
constexpr std::string_view kUnlisted = ".unlisted";

// Splits at runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  std::string current;
  while (pos < text.size()) {
    const std::size_t before = pos;
    // The call moves pos past one code point, so the bytes from before to pos are copied whole and
    // multi-byte characters survive.
    const char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c)) {
      if (!current.empty())
        pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(before, pos - before));
    }
  }
  if (!current.empty())
    pieces.push_back(std::move(current));
  return pieces;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// No blank is needed after the "#" signs: "#####Word" gives level 5 with the text "Word", while
// six signs give no heading.
std::optional<PageHeading> parse_heading_line(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  if (trimmed.empty() || trimmed.front() != '#')
    return std::nullopt;
  // A line of nothing but "#" signs makes the search return npos; the clamp turns that into the
  // line's length, and the empty text is then rejected below.
  const std::size_t hashes = std::min(trimmed.find_first_not_of('#'), trimmed.size());
  if (hashes > kMaxHeadingLevel)
    return std::nullopt;
  const std::string_view text = unicode::trim(trimmed.substr(hashes));
  if (text.empty())
    return std::nullopt;
  return PageHeading{std::string(trimmed), std::string(text), static_cast<std::uint32_t>(hashes)};
}

std::optional<PageHeading> page_first_heading(const MistralPage& page) {
  std::string_view rest = unicode::trim(page.markdown);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (unicode::trim(line).empty())
      continue;
    auto heading = parse_heading_line(line);
    // Levels 4 and 5 parse but do not open a chapter. They still end the search, so "#### Deep"
    // hides a "# Top" on the next line.
    if (heading && heading->level <= kMaxChapterLevel)
      return heading;
    return std::nullopt;
  }
  return std::nullopt;
}

void drop_hidden_attributes(std::vector<std::string>& attributes) {
  std::erase_if(attributes, [](const std::string& a) {
    return a == kUnlisted || a == "style=\"display:none\"";
  });
}

std::string inject_chapter_markers(std::string_view text,
                                   const std::vector<PageHeading>& headings) {
  // Without a selection the text stays as it is, instead of having its headings marked unlisted.
  if (headings.empty())
    return std::string(text);
  // A count rather than a set, because heading lines can repeat: with "# Twice" selected once, the
  // first occurrence is marked and the second becomes unlisted.
  std::unordered_map<std::string, std::size_t> selected;
  for (const PageHeading& heading : headings)
    ++selected[heading.line];

  const auto runs = split_code_runs(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t line_start = start;
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;

    const std::string_view trimmed = unicode::trim(line);
    // A "#" line of a listing is a comment, not a heading.
    if (trimmed.empty() || trimmed.front() != '#' || unicode::code_point_count(trimmed) < 2 ||
        in_code(runs, line_start)) {
      out.append(line);
      continue;
    }
    // The line is cut into body, trailing blanks and line feed so that the block goes right after
    // the body and the rest is put back unchanged. In "# A\r\n" the "\r" is part of the trailing
    // piece.
    const std::string_view feed = line.ends_with('\n') ? line.substr(line.size() - 1) : "";
    const std::string_view without_feed = line.substr(0, line.size() - feed.size());
    const std::string_view body = unicode::trim_end(without_feed);
    const std::string_view trailing = without_feed.substr(body.size());

    std::string_view base = body;
    std::vector<std::string> attributes;
    // Braces that belong to a code span are no attribute block.
    const std::size_t open = body.rfind('{');
    if (body.ends_with('}') && open != std::string_view::npos &&
        !overlaps_code(runs, line_start + open, line_start + body.size())) {
      base = unicode::trim_end(body.substr(0, open));
      // The length leaves out both braces: in "# A {.b}" open is 4 and the size 8, so two bytes
      // from position 5 give ".b".
      attributes = split_white_space(body.substr(open + 1, body.size() - open - 2));
    }

    // The key includes an existing attribute block, so a selected line must carry the same block
    // as the text does.
    auto hit = selected.find(std::string(trimmed));
    if (hit != selected.end() && hit->second > 0) {
      drop_hidden_attributes(attributes);
      if (!contains(attributes, kChapterClass))
        attributes.emplace_back(kChapterClass);
      // An epub-type that is already there, such as "part", is kept and no second one is added.
      const bool has_type = std::any_of(attributes.begin(), attributes.end(),
                                        [](const auto& a) { return a.starts_with("epub-type="); });
      if (!has_type)
        attributes.emplace_back(kChapterType);
      --hit->second;
    } else if (!contains(attributes, kUnlisted)) {
      attributes.emplace_back(kUnlisted);
    }

    // The block is rebuilt even when no attribute changed, which reduces white space between
    // attributes to single blanks. Both branches above leave at least one attribute, so "{}" is
    // not written.
    out.append(base);
    if (!base.ends_with(' '))
      out.push_back(' ');
    out.push_back('{');
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i > 0)
        out.push_back(' ');
      out.append(attributes[i]);
    }
    out.push_back('}');
    out.append(trailing);
    out.append(feed);
  }
  return out;
}

}  // namespace nimbrel::pdf
