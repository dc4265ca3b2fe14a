// libFuzzer target for the whole chain of text passes. The first byte picks
// the options, the rest is split into OCR pages at form feeds; the Step 2
// passes then run over the result. Any crash, sanitizer report or hang is a
// finding; the properties below must hold for every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pdf/chapter_selector.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/formula/formula_placement.hpp"
#include "pdf/latex_passes.hpp"
#include "pdf/markdown_cleanup.hpp"
#include "pdf/numbered_paragraphs.hpp"
#include "pdf/page_markers.hpp"
#include "pdf/pdf.hpp"
#include "pdf/preprocessor.hpp"

namespace {

void check(bool condition) {
  if (!condition)
    std::abort();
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
  check(split_page_markers(result->markdown).size() <= page_count + text.size());
  return 0;
}
