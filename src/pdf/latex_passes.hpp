#pragma once
// LaTeX passes over the page-marked markdown, run in this order before the
// formulas are cut out: every formula ends up between dollar delimiters, a
// \tag becomes a plain number after its display formula, and runs of numbered
// formulas become stacks of display formulas with one line of numbers below.
// Code (fenced blocks and inline code spans) is left as it stands. Pure text
// functions: no state, no logging, no failure.

#include <string>
#include <string_view>

namespace nimbrel::pdf {

// \[...\] becomes a display formula on lines of its own, \(...\) an inline one;
// an escaped bracket pair around words inside a line of prose stays as it is.
std::string normalize_latex_delimiters(std::string_view text);

// «$$E=mc^2 \tag{1}$$» becomes «$$ E=mc^2 $$ (1)».
std::string convert_equation_tags(std::string_view text);

// Runs of formulas carrying numbers become display formulas separated by
// blank lines, followed by a centred `equation-numbers` line.
std::string restructure_numbered_formulas(std::string_view text);

}  // namespace nimbrel::pdf
