#include "pdf/formula/formula_extraction.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

constexpr std::string_view kLogTarget = "nimbrel::pdf::pdf";

// A formula opens at a dollar no backslash escapes (the match loops pass
// over the others) and closes at the first such dollar after it.
const RE2& display_pattern() {
  static const RE2 re("(?s)\\$\\$(" NIMBREL_DISPLAY_FORMULA_TEXT ")\\$\\$", tp::pattern_options());
  return re;
}

const RE2& inline_pattern() {
  static const RE2 re("\\$(" NIMBREL_INLINE_FORMULA_TEXT ")\\$", tp::pattern_options());
  return re;
}

const RE2& lone_line_pattern() {
  static const RE2 re("(?m)^" NIMBREL_WS "*\\$(" NIMBREL_INLINE_FORMULA_TEXT ")\\$" NIMBREL_WS
                      "*(?:\\(" NIMBREL_DIGIT "+\\))?" NIMBREL_WS "*$",
                      tp::pattern_options());
  return re;
}

constexpr auto kUnescaped = tp::MatchStart::unescaped;

std::optional<FormulaCapture> capture(std::string_view match,
                                      std::optional<std::string_view> group1) {
  if (!group1)
    return std::nullopt;
  const std::string_view trimmed = unicode::trim(*group1);
  if (trimmed.empty())
    return std::nullopt;
  return FormulaCapture{std::string(match), std::string(trimmed)};
}

std::optional<std::string_view> group_of(const tp::Match<1>& m) {
  if (!m.took_part(1))
    return std::nullopt;
  return m.group(1);
}

// Replaces every occurrence of each match text, at a dollar no backslash
// escapes, by its placeholder in one left-to-right pass instead of one pass
// per formula, which would cost the number of formulas times the text's
// length. Match texts all begin with "$" and placeholders hold none, so a
// replacement cannot make a new occurrence of another text; where two texts
// match at one spot, the earlier in the list wins, as it does when the texts
// are replaced one after another.
class TextReplacer {
 public:
  void add(std::string_view text, std::string_view with) {
    if (text.empty() || text.front() != '$')
      return;
    if (by_text_.contains(text))
      return;  // a repeated text finds nothing left
    const std::size_t index = entries_.size();
    const Entry& entry = entries_.emplace_back(Entry{std::string(text), std::string(with)});
    by_text_.emplace(entry.text, index);
    const std::size_t key_length = std::min(text.size(), kKeyLength);
    auto& lengths = by_prefix_[key_length - 1][std::string(text.substr(0, key_length))];
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), text.size());
    if (at == lengths.end() || *at != text.size())
      lengths.insert(at, text.size());
  }

  std::string apply(std::string_view text) const {
    if (entries_.empty())
      return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = text.find('$');
    while (pos != std::string_view::npos) {
      const std::optional<std::size_t> hit =
          tp::is_escaped(text, pos) ? std::nullopt : entry_at(text.substr(pos));
      if (!hit) {
        pos = text.find('$', pos + 1);
        continue;
      }
      out.append(text.substr(copied, pos - copied));
      out.append(entries_[*hit].with);
      copied = pos + entries_[*hit].text.size();
      pos = text.find('$', copied);
    }
    out.append(text.substr(copied));
    return out;
  }

 private:
  static constexpr std::size_t kKeyLength = 16;
  struct Entry {
    std::string text;
    std::string with;
  };

  // The earliest-added text that `rest` begins with. Texts are grouped by
  // their first bytes and then looked up whole, one length at a time.
  std::optional<std::size_t> entry_at(std::string_view rest) const {
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < kKeyLength && k < rest.size(); ++k) {
      const auto& map = by_prefix_[k];
      if (map.empty())
        continue;
      const auto bucket = map.find(std::string(rest.substr(0, k + 1)));
      if (bucket == map.end())
        continue;
      for (std::size_t length : bucket->second) {
        if (length > rest.size())
          break;
        const auto found = by_text_.find(rest.substr(0, length));
        if (found != by_text_.end() && (!best || found->second < *best))
          best = found->second;
      }
    }
    return best;
  }

  std::deque<Entry> entries_;  // stable addresses: by_text_ views their texts
  std::unordered_map<std::string_view, std::size_t> by_text_;
  std::array<std::unordered_map<std::string, std::vector<std::size_t>>, kKeyLength> by_prefix_;
};

}  // namespace

std::optional<FormulaCapture> capture_block_formula(std::string_view match,
                                                    std::optional<std::string_view> group1) {
  return capture(match, group1);
}

std::optional<FormulaCapture> capture_inline_formula(std::string_view match,
                                                     std::optional<std::string_view> group1) {
  return capture(match, group1);
}

std::string decode_formula_entities(std::string_view text) {
  std::string out = tp::replace_all_text(text, "&lt;", "<");
  out = tp::replace_all_text(out, "&gt;", ">");
  return tp::replace_all_text(out, "&amp;", "&");
}

std::string block_placeholder(std::string_view hash) {
  return "__FORMULA_BLOCK_" + std::string(hash) + "__";
}

std::string inline_placeholder(std::string_view hash) {
  return "__FORMULA_INLINE_" + std::string(hash) + "__";
}

AppResult<FormulaExtraction> extract_formulas(std::string_view markdown) {
  for (const RE2* re : {&display_pattern(), &inline_pattern(), &lone_line_pattern()}) {
    if (!re->ok())
      return AppError::processing("Regex error: " + re->error());
  }
  auto log = logging::get(kLogTarget);
  FormulaExtraction result;
  if (markdown.find('$') == std::string_view::npos) {
    result.markdown = std::string(markdown);
    log->info("Extracted 0 formulas (0 block, 0 inline)");
    return result;
  }

  // Formulas are looked for, and replaced, in the prose only: a listing or a
  // code span shows its dollar signs as they stand.
  const auto runs = split_code_runs(markdown);

  // Display formulas, all found before anything is replaced.
  TextReplacer display_replacer;
  std::size_t block_count = 0;
  for_each_prose_match<1>(
      display_pattern(), markdown, runs,
      [&](const tp::Match<1>& m) {
        const auto captured = capture_block_formula(m.group(0), group_of(m));
        if (!captured)
          return;
        std::string latex = decode_formula_entities(captured->second);
        const std::string hash = formula_hash(latex);
        const std::string placeholder = block_placeholder(hash);
        result.formulas.push_back({std::move(latex), true});
        display_replacer.add(captured->first, placeholder);
        ++block_count;
        log->debug("Extracted block formula (hash: {}) -> placeholder {}", hash.substr(0, 8),
                   placeholder);
      },
      kUnescaped);

  // Inline formulas are looked for in a copy where every display formula,
  // rejected ones included, is blanked to one space.
  const MappedText search_copy =
      replace_all_literal_in_prose(display_pattern(), markdown, runs, " ", kUnescaped);
  std::unordered_set<std::string> lone_line;
  for_each_prose_match<1>(
      lone_line_pattern(), search_copy.text, search_copy.runs,
      [&](const tp::Match<1>& m) { lone_line.emplace(unicode::trim(m.group(1))); });
  if (!lone_line.empty()) {
    log->info("Heuristic: detected {} inline formulas that are actually block-level",
              lone_line.size());
  }
  TextReplacer inline_replacer;
  for_each_prose_match<1>(
      inline_pattern(), search_copy.text, search_copy.runs,
      [&](const tp::Match<1>& m) {
        const auto captured = capture_inline_formula(m.group(0), group_of(m));
        if (!captured)
          return;
        const bool promoted = lone_line.contains(captured->second);
        std::string latex = decode_formula_entities(captured->second);
        const std::string hash = formula_hash(latex);
        const std::string placeholder =
            promoted ? block_placeholder(hash) : inline_placeholder(hash);
        result.formulas.push_back({std::move(latex), promoted});
        if (promoted)
          ++block_count;
        inline_replacer.add(captured->first, placeholder);
        log->debug("Extracted {} formula (hash: {}) -> placeholder {}",
                   promoted ? "block(heuristic)" : "inline", hash.substr(0, 8), placeholder);
      },
      kUnescaped);
  result.markdown = map_prose_runs(markdown, runs, [&](std::string_view prose, std::size_t) {
                      return inline_replacer.apply(display_replacer.apply(prose));
                    }).text;
  log->info("Extracted {} formulas ({} block, {} inline)", result.formulas.size(), block_count,
            result.formulas.size() - block_count);
  return result;
}

}  // namespace nimbrel::pdf
