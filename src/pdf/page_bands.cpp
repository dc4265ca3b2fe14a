#include "pdf/page_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::pdf {
namespace {

// Lines recur at one place when their baselines lie within this many points.
constexpr float kRecurrence = 2.0f;
// A band holds on at least this share of the pages (of one parity) that
// have a text layer, and on two pages at least.
constexpr float kBandShare = 0.25f;
constexpr std::size_t kBandMinimumPages = 2;
// A head or foot stands apart from the body: the step from its baseline to
// the next line's is more than the body's line spacing by this factor.
constexpr float kApart = 1.2f;

// The body's line spacing: the commonest step between neighbouring lines,
// taken as the median step over the whole conversion.
float body_spacing(const TextLayer& layer) {
  std::vector<float> steps;
  for (const TextLayerPage& page : layer.pages) {
    for (std::size_t i = 1; i < page.lines.size(); ++i) {
      const float step = page.lines[i].baseline - page.lines[i - 1].baseline;
      if (step >= 1.0f)
        steps.push_back(step);
    }
  }
  return median(std::move(steps));
}

// The step from a page's edge line at `i` to the next line inward.
float step_inward(const TextLayerPage& page, std::size_t i, bool head) {
  const std::size_t next = head ? i + 1 : i - 1;
  return std::abs(page.lines[next].baseline - page.lines[i].baseline);
}

struct Band {
  float low = 0;   // the smallest baseline of the band's lines
  float high = 0;  // the largest
};

// The band at one edge of the pages of one parity: the place where the
// edge lines that stand apart recur most, when they recur on enough pages.
std::optional<Band> find_band(const TextLayer& layer, int parity, bool head, float spacing) {
  std::vector<float> places;
  std::size_t with_text = 0;
  for (std::size_t k = static_cast<std::size_t>(parity); k < layer.pages.size(); k += 2) {
    const TextLayerPage& page = layer.pages[k];
    if (page.lines.empty())
      continue;
    ++with_text;
    if (page.lines.size() < 2)
      continue;
    const std::size_t edge = head ? 0 : page.lines.size() - 1;
    if (step_inward(page, edge, head) > kApart * spacing)
      places.push_back(page.lines[edge].baseline);
  }
  std::sort(places.begin(), places.end());
  std::size_t best_count = 0;
  Band best;
  for (std::size_t from = 0, to = 0; from < places.size(); ++from) {
    to = std::max(to, from);
    while (to < places.size() && places[to] - places[from] <= kRecurrence)
      ++to;
    if (to - from > best_count) {
      best_count = to - from;
      best = {places[from], places[to - 1]};
    }
  }
  const auto needed = std::max<std::size_t>(
      kBandMinimumPages,
      static_cast<std::size_t>(std::ceil(kBandShare * static_cast<float>(with_text))));
  if (with_text == 0 || best_count < needed)
    return std::nullopt;
  return best;
}

char32_t ligature_free(char32_t c, std::string& out) {
  static constexpr std::array<std::string_view, 7> kLigatures = {"ff",  "fi", "fl", "ffi",
                                                                 "ffl", "st", "st"};
  if (c >= 0xFB00 && c <= 0xFB06) {
    out.append(kLigatures[c - 0xFB00]);
    return 0;
  }
  return c;
}

}  // namespace

std::vector<std::string> evidence_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  const auto close = [&] {
    if (!current.empty())
      words.push_back(unicode::to_lower(current));
    current.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (ligature_free(c, current) == 0)
      continue;
    const bool word =
        c < 0x80 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                 : unicode::is_alphanumeric(c);
    if (word)
      unicode::append_utf8(current, c);
    else
      close();
  }
  close();
  return words;
}

FurnitureEvidence furniture_evidence(const TextLayer& layer) {
  FurnitureEvidence evidence;
  if (layer.pages.empty())
    return evidence;
  const float spacing = body_spacing(layer);
  std::optional<Band> bands[2][2];  // [head 0, foot 1][parity]
  if (spacing > 0) {
    for (const int parity : {0, 1}) {
      bands[0][parity] = find_band(layer, parity, true, spacing);
      bands[1][parity] = find_band(layer, parity, false, spacing);
      if (bands[0][parity])
        evidence.head_band[parity] = bands[0][parity]->high;
      if (bands[1][parity])
        evidence.foot_band[parity] = bands[1][parity]->low;
    }
  }
  // A book without bands gives no evidence: its heads, if it has any, do not
  // stand where the bands look for them, and the text rule judges them.
  if (!bands[0][0] && !bands[0][1] && !bands[1][0] && !bands[1][1])
    return evidence;
  evidence.pages.resize(layer.pages.size());
  for (std::size_t k = 0; k < layer.pages.size(); ++k) {
    const TextLayerPage& page = layer.pages[k];
    PageEdgeEvidence& out = evidence.pages[k];
    if (page.lines.empty())
      continue;
    out.has_text = true;
    for (const TextLayerLine& line : page.lines) {
      std::vector<std::string> words = evidence_words(line.text);
      std::move(words.begin(), words.end(), std::back_inserter(out.words));
    }
    const std::size_t n = page.lines.size();
    // From the top: the lines in the head band or above it, between the
    // band and the page's edge; from the bottom likewise. A full page's body
    // may come as close to its foot as a line's spacing: the band's place
    // decides, not the gap.
    std::size_t head_end = 0;
    if (const auto& band = bands[0][k % 2]) {
      while (head_end < n && page.lines[head_end].baseline <= band->high + kRecurrence)
        ++head_end;
    }
    std::size_t foot_begin = n;
    if (const auto& band = bands[1][k % 2]) {
      while (foot_begin > head_end &&
             page.lines[foot_begin - 1].baseline >= band->low - kRecurrence)
        --foot_begin;
    }
    if (head_end == 0 && n >= 2 && step_inward(page, 0, true) > kApart * spacing)
      out.apart_top = page.lines[0].text;
    if (foot_begin == n && n >= 2 && step_inward(page, n - 1, false) > kApart * spacing)
      out.apart_bottom = page.lines[n - 1].text;
    for (std::size_t i = 0; i < head_end; ++i)
      out.head.push_back(page.lines[i].text);
    for (std::size_t i = n; i-- > foot_begin;)
      out.foot.push_back(page.lines[i].text);
    if (head_end < foot_begin) {
      out.body_first = page.lines[head_end].text;
      out.body_last = page.lines[foot_begin - 1].text;
    }
  }
  return evidence;
}

}  // namespace nimbrel::pdf
