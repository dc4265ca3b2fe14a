#pragma once
// The last text step of Step 1: every formula between dollar delimiters is
// cut out and replaced by "__FORMULA_BLOCK_{hash}__" or
// "__FORMULA_INLINE_{hash}__", hash = formula_hash of its decoded LaTeX. An
// inline formula that stands alone on its line counts as a display formula.
// Dollar signs in code blocks (fenced or indented) and code spans are no
// formulas, nor is a dollar after an odd run of backslashes (the markdown's
// escape of a printed dollar) a formula's delimiter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/error.hpp"
#include "pdf/formula/formula_records.hpp"

namespace nimbrel::pdf {

// (the whole match text, the trimmed formula text)
using FormulaCapture = std::pair<std::string, std::string>;

// One match of `(?s)\$\$(.*?)\$\$` resp. `\$([^\$\n]+?)\$`: nothing when
// group 1 is absent or only white space.
std::optional<FormulaCapture> capture_block_formula(std::string_view match,
                                                    std::optional<std::string_view> group1);
std::optional<FormulaCapture> capture_inline_formula(std::string_view match,
                                                     std::optional<std::string_view> group1);

// "&lt;", "&gt;", then "&amp;", each replaced once over the whole text.
std::string decode_formula_entities(std::string_view text);

std::string block_placeholder(std::string_view hash);
std::string inline_placeholder(std::string_view hash);

struct FormulaExtraction {
  std::string markdown;
  std::vector<ExtractedFormula> formulas;  // display formulas first, then inline ones
};

AppResult<FormulaExtraction> extract_formulas(std::string_view markdown);

}  // namespace nimbrel::pdf
