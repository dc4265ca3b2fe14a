#include "pdf/page_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "infrastructure/unicode_text.hpp"
#include "pdf/page_flow.hpp"

namespace nimbrel::pdf {
namespace {

// Lines recur at one place when their baselines lie within this many points.
constexpr float kRecurrence = 2.0f;
// A place at a page's edge is a band when the furniture recurs there on at
// least this share of the pages (of one parity) that have a text layer, and
// on two pages at least: the line there repeats a line at that place on
// another page, or carries a number that follows the pages.
constexpr float kBandShare = 0.25f;
constexpr std::size_t kBandMinimumPages = 2;
// A number follows the pages when at least this many lines at the place
// carry one whose value minus the page's position is the same.
constexpr std::size_t kNumberingLines = 3;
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
  // The pages whose edge line there recurs as furniture, in order.
  std::vector<std::size_t> recurring;
};

// A page's outermost line at one edge, as the band's search compares it:
// its letters without case, digits, spaces or punctuation ("Chapter 4:
// Handlers 23" and "CHAPTER 4. HANDLERS 24" are one), and the numberings
// its numbers would give (the number minus the page's position).
struct EdgeCandidate {
  float baseline = 0;
  std::size_t page = 0;
  std::string letters;
  std::vector<std::pair<Numbering, std::int64_t>> numberings;
  bool own = false;  // on a page of the parity whose band is looked for
};

EdgeCandidate edge_candidate(const TextLayerLine& line, std::size_t k);

// The band at one edge of the pages of one parity: the place where the
// edge lines that stand apart from the body recur as furniture on the most
// pages, when it recurs on enough of them. A
// line repeats, or numbers the pages, with the lines at the same place on
// pages of either parity (a chapter's title over its two pages). Where the
// lines at a place neither repeat nor number the pages (the type block's
// first or last line) there is none; nor where as many of the pages' edge
// lines lie at the place set in the body as stand apart there: the type
// block's own edge, where a long table repeats its header row atop a run of
// pages.
std::optional<Band> find_band(const TextLayer& layer, int parity, bool head, float spacing) {
  std::vector<EdgeCandidate> lines;
  std::vector<float> in_body;  // the own pages' edge lines set in the body
  std::size_t with_text = 0;
  for (std::size_t k = 0; k < layer.pages.size(); ++k) {
    const TextLayerPage& page = layer.pages[k];
    if (page.lines.empty())
      continue;
    const bool own = k % 2 == static_cast<std::size_t>(parity);
    with_text += own ? 1 : 0;
    // A head or foot stands apart from the body as well.
    const std::size_t edge = head ? 0 : page.lines.size() - 1;
    if (page.lines.size() < 2 || step_inward(page, edge, head) <= kApart * spacing) {
      if (own && page.lines.size() >= 2)
        in_body.push_back(page.lines[edge].baseline);
      continue;
    }
    lines.push_back(edge_candidate(page.lines[edge], k));
    lines.back().own = own;
  }
  std::sort(lines.begin(), lines.end(),
            [](const EdgeCandidate& a, const EdgeCandidate& b) { return a.baseline < b.baseline; });
  std::sort(in_body.begin(), in_body.end());
  std::size_t best_count = 0;
  Band best;
  std::map<std::string_view, std::size_t> letters;
  std::map<std::pair<Numbering, std::int64_t>, std::size_t> numberings;
  for (std::size_t from = 0; from < lines.size(); ++from) {
    if (from > 0 && lines[from].baseline == lines[from - 1].baseline)
      continue;  // a window from an equal place holds no more
    std::size_t to = from;
    while (to < lines.size() && lines[to].baseline - lines[from].baseline <= kRecurrence)
      ++to;
    letters.clear();
    numberings.clear();
    for (std::size_t i = from; i < to; ++i) {
      if (!lines[i].letters.empty())
        ++letters[lines[i].letters];
      for (const auto& numbering : lines[i].numberings)
        ++numberings[numbering];
    }
    std::size_t count = 0;
    std::optional<Band> place;
    for (std::size_t i = from; i < to; ++i) {
      if (!lines[i].own)
        continue;
      bool recurs = !lines[i].letters.empty() && letters[lines[i].letters] >= 2;
      for (const auto& numbering : lines[i].numberings)
        recurs = recurs || numberings[numbering] >= kNumberingLines;
      if (!recurs)
        continue;
      ++count;
      place = place ? Band{place->low, lines[i].baseline, std::move(place->recurring)}
                    : Band{lines[i].baseline, lines[i].baseline, {}};
      place->recurring.push_back(lines[i].page);
    }
    const auto body_from =
        std::lower_bound(in_body.begin(), in_body.end(), lines[from].baseline - kRecurrence);
    const auto body_to =
        std::upper_bound(in_body.begin(), in_body.end(), lines[from].baseline + 2 * kRecurrence);
    if (count > 0 && static_cast<std::size_t>(body_to - body_from) >= count)
      continue;
    if (count > best_count) {
      best_count = count;
      best = *place;
    }
  }
  const auto needed = std::max<std::size_t>(
      kBandMinimumPages,
      static_cast<std::size_t>(std::ceil(kBandShare * static_cast<float>(with_text))));
  if (with_text == 0 || best_count < needed)
    return std::nullopt;
  std::sort(best.recurring.begin(), best.recurring.end());
  return best;
}

EdgeCandidate edge_candidate(const TextLayerLine& line, std::size_t k) {
  EdgeCandidate candidate{line.baseline, k, {}, {}, false};
  for (const std::string& word : evidence_words(line.text)) {
    if (const auto numeral = numeral_of(word)) {
      const std::pair<Numbering, std::int64_t> numbering = {
          numeral->kind, numeral->value - static_cast<std::int64_t>(k)};
      if (std::find(candidate.numberings.begin(), candidate.numberings.end(), numbering) ==
          candidate.numberings.end())
        candidate.numberings.push_back(numbering);
    }
    for (std::size_t pos = 0; pos < word.size();) {
      const std::size_t at = pos;
      if (unicode::decimal_digit_value(unicode::next_code_point(word, pos)) < 0)
        candidate.letters.append(word, at, pos - at);
    }
  }
  return candidate;
}

}  // namespace

FurnitureEvidence furniture_evidence(const TextLayer& layer) {
  FurnitureEvidence evidence;
  if (layer.pages.empty())
    return evidence;
  evidence.with_text.reserve(layer.pages.size());
  for (const TextLayerPage& page : layer.pages)
    evidence.with_text.push_back(!page.lines.empty());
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
    // Where the band's own line does not recur on the page, the lines at its
    // place are the band's only when they stand apart from the body as the
    // recurring ones do, and at the head never when the first of them goes
    // on with what the page before left open (a sentence, a word hyphenated
    // over the page).
    const auto recurs = [&](const std::optional<Band>& band) {
      return std::binary_search(band->recurring.begin(), band->recurring.end(), k);
    };
    const auto apart = [&](std::size_t outer, std::size_t inner) {
      return std::abs(page.lines[inner].baseline - page.lines[outer].baseline) > kApart * spacing;
    };
    if (head_end > 0 && !recurs(bands[0][k % 2]) &&
        (head_end == n || !apart(head_end - 1, head_end) ||
         (k > 0 && continues_text(evidence.pages[k - 1].body_last, page.lines[0].text))))
      head_end = 0;
    if (foot_begin < n && !recurs(bands[1][k % 2]) &&
        (foot_begin == head_end || !apart(foot_begin, foot_begin - 1)))
      foot_begin = n;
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
