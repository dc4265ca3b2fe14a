// Times Step 2's three text passes (placement, equation numbers, restoration)
// over a generated page-marked book of N pages with 18 formulas a page, each
// with a picture, and reports the median of the repetitions.
//   placement_bench PAGES [REPETITIONS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pdf/formula/formula_extraction.hpp"
#include "pdf/formula/formula_placement.hpp"

namespace {

// Since every sixth formula is a block, 18 of them make 15 inline formulas and 3 blocks a page.
constexpr int kFormulasPerPage = 18;

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::pdf;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGES [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const int pages = std::atoi(argv[1]);
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string markdown;
  std::vector<FormulaData> records;
  std::vector<ExtractedFormula> formulas;
  std::map<std::string, std::string> files;
  for (int page = 0; page < pages; ++page) {
    if (page > 0)
      markdown += "\n\n";
    markdown += "<!--NIMBREL_PAGE:" + std::to_string(page + 1) + "-->\n";
    for (int k = 0; k < kFormulasPerPage; ++k) {
      // True for k = 5, 11 and 17; the other formulas sit inside a line of prose.
      const bool block = k % 6 == 5;
      // Page and position go into the text, as in x_{0,5}^2, so no two formulas are the same.
      // Equal ones would share a hash, and the emplace below would keep just the first.
      const std::string latex = "x_{" + std::to_string(page) + "," + std::to_string(k) + "}^2";
      FormulaData record;
      record.latex = latex;
      record.hash = formula_hash(latex);
      record.is_block = block;
      record.width = block ? 1200 : 90;
      record.height = block ? 150 : 60;
      files.emplace(record.hash, formula_image_name(record.hash));
      formulas.push_back({latex, block});
      markdown += "A sentence of prose around the formula, long enough to look like a line ";
      // A block stands between blank lines, with a number such as (5) as the next paragraph, which
      // gives the equation number pass something to work on.
      markdown +=
          block ? "\n\n" + block_placeholder(record.hash) + "\n\n(" + std::to_string(k) + ")\n\n"
                : inline_placeholder(record.hash) + " of a printed page.\n";
      records.push_back(std::move(record));
    }
  }
  std::vector<double> seconds;
  std::vector<double> placing;
  std::size_t placed_count = 0;
  using Clock = std::chrono::steady_clock;
  // Each repetition starts again from the generated markdown, and within it each later pass takes
  // the text that the one before returned.
  for (int r = 0; r < repetitions; ++r) {
    const auto start = Clock::now();
    FormulaPlacement placed = place_formula_images(markdown, records, files);
    const auto placed_at = Clock::now();
    const std::string numbers_gone = remove_standalone_equation_numbers(placed.markdown);
    auto restored = restore_unresolved_formulas(numbers_gone, formulas);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    placing.push_back(std::chrono::duration<double>(placed_at - start).count());
    // Checked after the clock is read, so it adds nothing to the times. One formula not found ends
    // the program with 1, and no median is printed for incomplete work.
    if (!restored.ok() || placed.not_found != 0)
      return 1;
    placed_count = placed.block_replaced + placed.inline_replaced;
  }
  // The lists are sorted separately, so the two medians may come from different repetitions. With
  // 7 of them, index 3 is the fourth smallest.
  std::sort(seconds.begin(), seconds.end());
  std::sort(placing.begin(), placing.end());
  std::printf("pages=%d formulas=%zu bytes=%zu placed=%zu placement_s=%.6f median_s=%.6f\n", pages,
              records.size(), markdown.size(), placed_count, placing[placing.size() / 2],
              seconds[seconds.size() / 2]);
  return 0;
}
