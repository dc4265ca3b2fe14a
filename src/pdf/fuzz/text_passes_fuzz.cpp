// libFuzzer target for the whole chain of text passes. The first byte picks
// the options, the rest is split into OCR pages at form feeds; the Step 2
// passes then run over the result. Any crash, sanitizer report or hang is a
// finding; the properties below must hold for every input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "infrastructure/unicode_text.hpp"
#include "pdf/chapter_selector.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/formula/formula_placement.hpp"
#include "pdf/latex_passes.hpp"
#include "pdf/markdown_cleanup.hpp"
#include "pdf/numbered_paragraphs.hpp"
#include "pdf/page_markers.hpp"
#include "pdf/pdf.hpp"
#include "pdf/preprocessor.hpp"
#include "pdf/preview/html_sanitizer.hpp"
#include "pdf/preview/page_blocks.hpp"

namespace {

// Names the property that broke before aborting.
void check_at(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "property of line %d does not hold\n", line);
    std::abort();
  }
}
#define check(condition) check_at((condition), __LINE__)

std::size_t count_fence_lines(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    count += nimbrel::pdf::is_fence_line(text.substr(start, end - start)) ? 1 : 0;
    start = end + 1;
  }
  return count;
}

std::size_t count_text(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

bool is_hash(std::string_view text) {
  if (text.size() != 64)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Every code run of `input` stands in `output`, byte for byte and in order.
bool keeps_code(std::string_view input, std::string_view output) {
  std::size_t found = 0;
  for (const nimbrel::pdf::TextRun& run : nimbrel::pdf::split_code_runs(input)) {
    if (!run.code)
      continue;
    const std::string_view code = input.substr(run.start, run.end - run.start);
    found = output.find(code, found);
    if (found == std::string_view::npos)
      return false;
    found += code.size();
  }
  return true;
}

// Lines as the page preprocessor reads them: split at "\n", a "\r" before
// it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Every line of `before` that lies below its page's first five lines and
// above its last five, or in code, is still a line of `after` (both compared
// trimmed, blank lines aside): the preprocessor takes the printed page's
// furniture from its edges and never from a listing.
bool keeps_inner_and_code_lines(std::string_view before, std::string_view after) {
  const auto lines = lines_of(before);
  const auto runs = nimbrel::pdf::split_code_runs(before);
  std::map<std::string_view, long> missing;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = nimbrel::unicode::trim(lines[i]);
    if (trimmed.empty())
      continue;
    const auto begin = static_cast<std::size_t>(lines[i].data() - before.data());
    const bool edge = i < 5 || i + 5 >= lines.size();
    if (!edge || nimbrel::pdf::overlaps_code(runs, begin, begin + lines[i].size()))
      ++missing[trimmed];
  }
  for (const std::string_view line : lines_of(after)) {
    const auto found = missing.find(nimbrel::unicode::trim(line));
    if (found != missing.end())
      --found->second;
  }
  return std::all_of(missing.begin(), missing.end(),
                     [](const auto& entry) { return entry.second <= 0; });
}

// A line as coarse as any comparison of the furniture rules: lower case,
// without white space (any of Unicode's), '#' and '.'.
std::string coarse_key(std::string_view line) {
  const std::string lower = nimbrel::unicode::to_lower(line);
  std::string out;
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t at = pos;
    const char32_t c = nimbrel::unicode::next_code_point(lower, pos);
    if (!nimbrel::unicode::is_white_space(c) && c != '#' && c != '.')
      out.append(lower, at, pos - at);
  }
  return out;
}

// Whether a line may hold a page label: an ASCII digit, or a word of roman
// letters only.
bool may_hold_a_number(std::string_view line) {
  std::size_t word = 0;
  bool roman = true;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char c = i < line.size() ? line[i] : ' ';
    if (c >= '0' && c <= '9')
      return true;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      ++word;
      roman = roman && std::string_view("ivxlcdmIVXLCDM").find(c) != std::string_view::npos;
      continue;
    }
    if (word > 0 && roman)
      return true;
    word = 0;
    roman = true;
  }
  return false;
}

// A line that stands once in the conversion, holds no number and repeats no
// heading (whole or as its title's end) is no furniture: it is still a line
// of its page after the preprocessor.
bool keeps_lines_that_stand_once(const std::vector<nimbrel::pdf::MistralPage>& before,
                                 const std::vector<nimbrel::pdf::MistralPage>& after) {
  std::map<std::string, long> counts;
  std::vector<std::string> headings;
  for (const auto& page : before) {
    for (const std::string_view line : lines_of(page.markdown)) {
      const std::string key = coarse_key(line);
      ++counts[key];
      if (nimbrel::unicode::trim(line).starts_with('#'))
        headings.push_back(key);
    }
  }
  for (std::size_t k = 0; k < before.size(); ++k) {
    std::map<std::string_view, long> missing;
    for (const std::string_view line : lines_of(before[k].markdown)) {
      const std::string key = coarse_key(line);
      if (key.empty() || counts[key] != 1 || may_hold_a_number(line))
        continue;
      if (std::any_of(headings.begin(), headings.end(),
                      [&](const std::string& heading) { return heading.ends_with(key); }))
        continue;
      ++missing[nimbrel::unicode::trim(line)];
    }
    for (const std::string_view line : lines_of(after[k].markdown)) {
      const auto found = missing.find(nimbrel::unicode::trim(line));
      if (found != missing.end())
        --found->second;
    }
    if (!std::all_of(missing.begin(), missing.end(),
                     [](const auto& entry) { return entry.second <= 0; }))
      return false;
  }
  return true;
}

// Every block a session would make of `markdown` is one the page save and
// the export take back: the data of an inlined picture is no block's to
// keep, whether the stand-in store takes it (a base64 payload) or not.
void check_session_blocks(std::string_view markdown) {
  using namespace nimbrel::preview;
  const InlinePictureStore store = [](std::string_view url, std::string_view block_id,
                                      std::size_t number) -> std::optional<std::string> {
    if (url.find(";base64,") == std::string_view::npos)
      return std::nullopt;
    return std::string("images/") + std::string(block_id) + "-inline-" + std::to_string(number) +
           ".png";
  };
  std::uint64_t index = 0;
  for (const PreviewPageText& page : split_preview_pages(markdown, 1)) {
    for (const PreviewBlock& block : build_page_blocks(page.markdown, index++, store)) {
      check(stored_block_fault(block) == StoredBlockFault::none);
      check(block.preview_html == block.export_html);
    }
  }
}

// Runs one pass and checks that it left the code of its input alone.
template <typename Pass>
std::string checked(std::string_view input, Pass&& pass) {
  std::string output = pass(input);
  check(keeps_code(input, output));
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::pdf;
  if (size == 0)
    return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<MistralPage> pages;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = text.find('\f', start);
    MistralPage page;
    page.index = static_cast<std::uint32_t>(pages.size());
    page.markdown =
        std::string(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    pages.push_back(std::move(page));
    if (cut == std::string_view::npos)
      break;
    start = cut + 1;
  }

  // Where the page stages find nothing to cut (no footnote, superscript or
  // mark), every line the preprocessor drops is furniture: it stood at its
  // page's head or foot, outside code, and it repeats, carries a number or
  // repeats a heading.
  if (text.find("[^") == std::string_view::npos && text.find("<sup>") == std::string_view::npos &&
      text.find('$') == std::string_view::npos) {
    const std::vector<MistralPage> preprocessed = preprocess_ocr_pages(pages);
    check(preprocessed.size() == pages.size());
    for (std::size_t k = 0; k < pages.size(); ++k)
      check(keeps_inner_and_code_lines(pages[k].markdown, preprocessed[k].markdown));
    check(keeps_lines_that_stand_once(pages, preprocessed));
  }

  // Code fences and spans come through every pass unchanged: the page stages
  // on each page, then the passes over the page-marked markdown one by one.
  std::vector<MistralPage> staged;
  for (const MistralPage& page : pages) {
    MistralPage copy = page;
    copy.markdown = checked(page.markdown, [&](std::string_view text) {
      MistralPage p = page;
      p.markdown = std::string(text);
      return replace_math_superscript(std::move(p)).markdown;
    });
    copy.markdown =
        checked(copy.markdown, [](std::string_view text) { return strip_footnote_markers(text); });
    staged.push_back(std::move(copy));
  }
  std::string marked = assemble_page_markdown(staged, ImageAssets{}, 1);
  marked = checked(marked, clean_html_tags);
  marked = checked(marked, escape_numbered_paragraphs);
  marked = checked(marked, add_hard_line_breaks);
  std::vector<PageHeading> headings;
  for (const MistralPage& page : staged) {
    if (auto heading = page_first_heading(page))
      headings.push_back(std::move(*heading));
  }
  marked = checked(marked,
                   [&](std::string_view text) { return inject_chapter_markers(text, headings); });
  marked = checked(marked, normalize_latex_delimiters);
  marked = checked(marked, convert_equation_tags);
  marked = checked(marked, restructure_numbered_formulas);
  (void)checked(marked, [](std::string_view text) {
    auto extracted = extract_formulas(text);
    check(extracted.ok());
    return std::move(extracted->markdown);
  });

  TextPassOptions options;
  options.start_page = 1 + (flags >> 1);
  options.enable_heading_correction = (flags & 1) != 0;
  const std::size_t page_count = pages.size();
  auto result = run_text_passes(std::move(pages), options);
  check(result.ok());

  // Valid UTF-8 in, valid UTF-8 out: no pass cuts a character in two.
  if (nimbrel::unicode::is_valid_utf8(text))
    check(nimbrel::unicode::is_valid_utf8(result->markdown));

  // Fences are never taken for running heads or feet: where no pass has a
  // reason to touch a line (no footnote, formula, LaTeX or HTML in sight),
  // every fence of the input is still there.
  if (text.find_first_of("$\\[<&") == std::string_view::npos)
    check(count_fence_lines(result->markdown) >= count_fence_lines(text));

  // With a picture for every formula, placement leaves no placeholder of
  // them and counts every occurrence it replaced.
  std::vector<FormulaData> records;
  std::map<std::string, std::string> files;
  std::set<std::string> placeholders;
  std::size_t occurrences = 0;
  for (const ExtractedFormula& formula : result->formulas) {
    FormulaData record;
    record.latex = formula.latex;
    record.hash = formula_hash(formula.latex);
    record.is_block = formula.is_block;
    record.width = 300;
    record.height = 66;
    files.emplace(record.hash, formula_image_name(record.hash));
    const std::string placeholder =
        formula.is_block ? block_placeholder(record.hash) : inline_placeholder(record.hash);
    if (placeholders.insert(placeholder).second)
      occurrences += count_text(result->markdown, placeholder);
    records.push_back(std::move(record));
  }
  const FormulaPlacement placed = place_formula_images(result->markdown, records, files);
  for (const std::string& placeholder : placeholders)
    check(placed.markdown.find(placeholder) == std::string::npos);
  check(placed.block_replaced + placed.inline_replaced == occurrences);

  // Every formula has text, and its hash is the placeholder's.
  for (const ExtractedFormula& formula : result->formulas) {
    check(!formula.latex.empty());
    check(is_hash(formula_hash(formula.latex)));
  }
  // Restoring with the formula list leaves no placeholder of those formulas.
  auto restored = restore_unresolved_formulas(result->markdown, result->formulas);
  check(restored.ok());
  for (const ExtractedFormula& formula : result->formulas) {
    const std::string hash = formula_hash(formula.latex);
    check(restored->markdown.find(block_placeholder(hash)) == std::string::npos);
    check(restored->markdown.find(inline_placeholder(hash)) == std::string::npos);
  }
  (void)remove_standalone_equation_numbers(result->markdown);
  // One page marker for every OCR page.
  // (A "$$" left open on one page still takes the next page's marker into
  // its formula, so texts with formulas are left out of this one.)
  if (text.find_first_of("<$\\") == std::string_view::npos)
    check(split_page_markers(result->markdown).size() == page_count);

  // Session creation takes the resolved markdown, and any page text at all.
  check_session_blocks(placed.markdown);
  check_session_blocks(text);
  return 0;
}
