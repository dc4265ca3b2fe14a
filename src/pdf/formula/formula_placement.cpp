#include "pdf/formula/formula_placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "infrastructure/logging.hpp"
#include "pdf/formula/formula_extraction.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

constexpr std::string_view kLogTarget = "nimbrel::pdf::pdf";
constexpr double kCaptureScale = 3.0;
constexpr double kFillWidth = 520.0;
constexpr double kShortWidth = 360.0;
constexpr double kTallHeight = 35.0;
constexpr double kTallRatio = 0.7;
constexpr double kHeightAllowance = 2.0;
constexpr double kPixelsPerEm = 22.0;
constexpr double kSmallestEm = 0.8;
constexpr double kLargestEm = 1.05;
constexpr double kLargestTallEm = 1.3;
constexpr double kUnsizedEm = 0.95;

const RE2& standalone_number_pattern() {
  static const RE2 re("(?m)^" NIMBREL_WS "*\\((" NIMBREL_DIGIT "+)\\)" NIMBREL_WS "*$",
                      tp::pattern_options());
  return re;
}

const RE2& placeholder_pattern() {
  static const RE2 re("__FORMULA_(BLOCK|INLINE)_([a-f0-9]+)__", tp::pattern_options());
  return re;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string display_tag(const FormulaData& record, const std::string& file) {
  auto log = logging::get(kLogTarget);
  const double w = record.width / kCaptureScale;
  std::string css_class = "math-display";
  std::string style;
  if (w >= kFillWidth) {
    css_class = "math-display fill";
  } else if (w > 0.0 && w <= kShortWidth) {
    css_class = "math-display short";
    style = fmt::format(
        "width:{:.1f}px !important; height:auto !important; max-width:none !important;", w);
  }
  log->debug("Block formula: canvas {}x{}px -> actual {:.1f}px, class={}", record.width,
             record.height, w, css_class);
  if (style.empty()) {
    return fmt::format("\n\n<img src=\"math_images/{}\" alt=\"{}\" class=\"{}\" />\n\n", file, "",
                       css_class);
  }
  return fmt::format("\n\n<img src=\"math_images/{}\" alt=\"{}\" class=\"{}\" style=\"{}\" />\n\n",
                     file, "", css_class, style);
}

std::string inline_tag(const FormulaData& record, const std::string& file) {
  auto log = logging::get(kLogTarget);
  const double h = record.height / kCaptureScale;
  const double w = record.width / kCaptureScale;
  const bool tall = record.width > 0 && (h > kTallHeight || h / w > kTallRatio);
  double em = kUnsizedEm;
  if (record.height != 0) {
    const double x = h > kHeightAllowance ? h - kHeightAllowance : h;
    em = std::min(tall ? kLargestTallEm : kLargestEm, std::max(kSmallestEm, x / kPixelsPerEm));
  }
  log->debug(
      "Inline formula: canvas {}x{}px, actual {:.1f}x{:.1f}px (ratio {:.2f}), tall={}, "
      "target_height={:.2f}em",
      record.width, record.height, w, h, record.width > 0 ? h / w : 0.0, tall, em);
  return fmt::format(
      "<img src=\"math_images/{}\" alt=\"{}\" class=\"math-inline\"{} style=\"height:{:.3f}em;\" "
      "/>",
      file, "", tall ? " data-tall=\"true\"" : "", em);
}

// A placeholder's kind and hash, as one key.
std::string placeholder_key(bool is_block, std::string_view hash) {
  std::string key(is_block ? "B" : "I");
  key.append(hash);
  return key;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_placeholder_hash(std::string_view hash) {
  return !hash.empty() && std::all_of(hash.begin(), hash.end(), is_hex_digit);
}

// Calls on_match(start, length, entry) for every placeholder whose key `known`
// holds (entry: its element of `known`), left to right and not overlapping, as a search for each of
// those placeholders would find them.
template <typename Known, typename F>
void for_each_placeholder(std::string_view text, Known& known, F&& on_match) {
  constexpr std::string_view kPrefix = "__FORMULA_";
  std::string key;
  std::size_t pos = text.find(kPrefix);
  while (pos != std::string_view::npos) {
    std::size_t at = pos + kPrefix.size();
    const std::string_view rest = text.substr(at);
    const bool block = rest.starts_with("BLOCK_");
    if (block || rest.starts_with("INLINE_")) {
      at += block ? 6 : 7;
      std::size_t end = at;
      while (end < text.size() && is_hex_digit(text[end]))
        ++end;
      if (end > at && text.substr(end).starts_with("__")) {
        key = placeholder_key(block, text.substr(at, end - at));
        if (const auto hit = known.find(key); hit != known.end()) {
          on_match(pos, end + 2 - pos, hit);
          pos = text.find(kPrefix, end + 2);
          continue;
        }
      }
    }
    pos = text.find(kPrefix, pos + 1);
  }
}

}  // namespace

// One left-to-right pass: a book holds thousands of formulas, and rewriting
// the whole text once per formula grows with their product. The first
// record of a placeholder takes every occurrence; a later record with the
// same placeholder finds none, as when the text was rewritten record by record.
FormulaPlacement place_formula_images(std::string_view markdown,
                                      const std::vector<FormulaData>& records,
                                      const std::map<std::string, std::string>& image_files) {
  auto log = logging::get(kLogTarget);
  log->info("Replacing formula placeholders with image tags...");
  FormulaPlacement result;

  // The picture files by hash in a hash table: a tree of thousands of long
  // keys, searched twice for every record, costs more per record the larger
  // the book (every search walks it through memory the cache no longer holds).
  std::unordered_map<std::string_view, const std::string*> files;
  files.reserve(image_files.size());
  for (const auto& [hash, file] : image_files)
    files.emplace(hash, &file);

  // Occurrences of every placeholder a record may place, by key.
  std::unordered_map<std::string, std::size_t> occurrences;
  occurrences.reserve(records.size());
  for (const FormulaData& record : records) {
    if (is_placeholder_hash(record.hash) && files.contains(record.hash))
      occurrences.emplace(placeholder_key(record.is_block, record.hash), 0);
  }
  for_each_placeholder(markdown, occurrences,
                       [](std::size_t, std::size_t, auto hit) { ++hit->second; });

  std::unordered_map<std::string, std::string> tags;  // key -> tag, first record wins
  tags.reserve(occurrences.size());
  std::vector<const FormulaData*> unusual;    // hashes the pattern cannot see
  std::size_t placed_size = markdown.size();  // the text's size once placed
  for (const FormulaData& record : records) {
    const auto file = files.find(record.hash);
    if (file == files.end())
      continue;
    if (!is_placeholder_hash(record.hash)) {
      unusual.push_back(&record);
      continue;
    }
    const std::string placeholder =
        record.is_block ? block_placeholder(record.hash) : inline_placeholder(record.hash);
    std::string tag =
        record.is_block ? display_tag(record, *file->second) : inline_tag(record, *file->second);
    const char* kind = record.is_block ? "block" : "inline";
    const std::string key = placeholder_key(record.is_block, record.hash);
    const auto found = occurrences.find(key);
    if (found == occurrences.end() || found->second == 0 || tags.contains(key)) {
      log->warn("Placeholder not found in markdown ({}): {}", kind, placeholder);
      ++result.not_found;
      continue;
    }
    placed_size = placed_size - found->second * placeholder.size() + found->second * tag.size();
    tags.emplace(key, std::move(tag));
    (record.is_block ? result.block_replaced : result.inline_replaced) += found->second;
    log->debug("Replaced {} occurrences of {} placeholder: {} -> {}", found->second, kind,
               placeholder, *file->second);
  }
  std::size_t copied = 0;
  result.markdown.reserve(placed_size);
  for_each_placeholder(markdown, tags, [&](std::size_t start, std::size_t length, auto hit) {
    result.markdown.append(markdown.substr(copied, start - copied));
    result.markdown.append(hit->second);
    copied = start + length;
  });
  result.markdown.append(markdown.substr(copied));

  // Records whose hash is not lowercase hexadecimal cannot come from the
  // extraction; they are placed the slow way so that nothing changes for them.
  for (const FormulaData* record : unusual) {
    const std::string placeholder =
        record->is_block ? block_placeholder(record->hash) : inline_placeholder(record->hash);
    const std::string& file = image_files.at(record->hash);
    const std::string tag =
        record->is_block ? display_tag(*record, file) : inline_tag(*record, file);
    const char* kind = record->is_block ? "block" : "inline";
    const std::size_t count = count_occurrences(result.markdown, placeholder);
    if (count == 0) {
      log->warn("Placeholder not found in markdown ({}): {}", kind, placeholder);
      ++result.not_found;
      continue;
    }
    result.markdown = tp::replace_all_text(result.markdown, placeholder, tag);
    (record->is_block ? result.block_replaced : result.inline_replaced) += count;
    log->debug("Replaced {} occurrences of {} placeholder: {} -> {}", count, kind, placeholder,
               file);
  }
  log->info("Formula replacement completed: {} block, {} inline replaced, {} not found",
            result.block_replaced, result.inline_replaced, result.not_found);
  return result;
}

std::string remove_standalone_equation_numbers(std::string_view markdown) {
  const RE2& re = standalone_number_pattern();
  if (!re.ok())
    return std::string(markdown);
  std::string out = tp::replace_all_literal(re, markdown, "");
  if (out.size() != markdown.size()) {
    logging::get(kLogTarget)->info("Removed standalone equation numbers from markdown");
  }
  return out;
}

namespace {

// The LaTeX as markdown text that reads back as the LaTeX: the book's
// markdown reader takes a backslash before punctuation for an escape and
// pairs of asterisks for emphasis, so \{x \,|\, x\} would lose its
// backslashes and a*b*c its asterisks in the book.
// The characters a markdown backslash escapes, whatever the process locale.
bool ascii_punctuation(char c) {
  return c >= '!' && c <= '~' && std::isalnum(static_cast<unsigned char>(c)) == 0;
}

void append_latex_as_markdown(std::string_view latex, std::string& out) {
  for (std::size_t i = 0; i < latex.size(); ++i) {
    const char c = latex[i];
    if (c == '\\' && i + 1 < latex.size() && ascii_punctuation(latex[i + 1])) {
      out.append("\\\\");
      continue;
    }
    if (c == '*')
      out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string restore_formula_placeholder(std::string_view hash, const RestoreMap& formulas,
                                        std::size_t& restored) {
  const auto hit = formulas.find(std::string(hash));
  if (hit == formulas.end()) {
    logging::get(kLogTarget)
        ->warn("Cannot restore formula with hash {}: original LaTeX not found", hash);
    return "[Formula rendering failed]";
  }
  ++restored;
  const std::string_view delimiter = hit->second.is_block ? "$$" : "$";
  std::string out;
  out.reserve(hit->second.latex.size() + 4);
  out.append(delimiter);
  append_latex_as_markdown(hit->second.latex, out);
  out.append(delimiter);
  return out;
}

AppResult<FormulaRestoration> restore_unresolved_formulas(
    std::string_view markdown, const std::vector<ExtractedFormula>& formulas) {
  auto log = logging::get(kLogTarget);
  log->info("Restoring original LaTeX for unresolved formula placeholders...");
  RestoreMap map;
  for (const ExtractedFormula& formula : formulas) {
    map.insert_or_assign(formula_hash(formula.latex), formula);
  }
  const RE2& re = placeholder_pattern();
  if (!re.ok())
    return AppError::processing("Regex error: " + re.error());
  FormulaRestoration result;
  result.markdown = tp::replace_each<2>(re, markdown, [&](const tp::Match<2>& m, std::string& out) {
    out.append(restore_formula_placeholder(m.group(2), map, result.restored));
  });
  if (result.restored > 0) {
    log->warn("Restored {} failed formulas to original LaTeX", result.restored);
  }
  return result;
}

}  // namespace nimbrel::pdf
