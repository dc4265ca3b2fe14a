#pragma once
// Step 2's text passes over the page-marked markdown, in this order: rendered
// formulas become <img> tags, equation numbers left alone on their lines go,
// and every placeholder still there turns back into its LaTeX.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/formula/formula_records.hpp"

namespace nimbrel::pdf {

struct FormulaPlacement {
  std::string markdown;
  std::size_t block_replaced = 0;   // placeholder occurrences
  std::size_t inline_replaced = 0;  // placeholder occurrences
  std::size_t not_found = 0;        // formulas
};

// `image_files` maps a hash to its file name in "math_images".
FormulaPlacement place_formula_images(std::string_view markdown,
                                      const std::vector<FormulaData>& records,
                                      const std::map<std::string, std::string>& image_files);

std::string remove_standalone_equation_numbers(std::string_view markdown);

// hash → formula; with equal LaTeX the later formula wins.
using RestoreMap = std::unordered_map<std::string, ExtractedFormula>;

// The replacement of one leftover placeholder, by its hash (group 2): the
// stored LaTeX in the delimiters of the stored formula (counted in
// `restored`), or "[Formula rendering failed]" for an unknown hash. The LaTeX
// is escaped so that the markdown reads back as it: a backslash before
// punctuation is doubled and "*" gets a backslash.
std::string restore_formula_placeholder(std::string_view hash, const RestoreMap& formulas,
                                        std::size_t& restored);

struct FormulaRestoration {
  std::string markdown;
  std::size_t restored = 0;
};

AppResult<FormulaRestoration> restore_unresolved_formulas(
    std::string_view markdown, const std::vector<ExtractedFormula>& formulas);

}  // namespace nimbrel::pdf
