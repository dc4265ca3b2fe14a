/*
 * Splits a page's text into lines and flags each line that a code run overlaps, in one walk over
 * lines and runs that counts on both being in text order.
 */
#include "pdf/furniture/page_lines.hpp"

#include <algorithm>

#include "pdf/code_runs.hpp"
#include "pdf/furniture/line_text.hpp"

namespace nimbrel::pdf {

ScannedPage scan_page(std::string_view text) {
  ScannedPage page;
  page.text = text;
  page.lines = furniture::page_lines(text);
  page.code.assign(page.lines.size(), false);
  const std::vector<TextRun> runs = split_code_runs(text);
  auto run = runs.begin();
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const auto begin = static_cast<std::size_t>(page.lines[i].data() - text.data());
    // An empty line is code when the run holds its line feed.
    const std::size_t end = begin + std::max<std::size_t>(page.lines[i].size(), 1);
    // A run that ends by this line's start can't reach a later line, so `run` only moves forward.
    while (run != runs.end() && run->end <= begin)
      ++run;
    for (auto r = run; r != runs.end() && r->start < end; ++r) {
      if (r->code) {
        page.code[i] = true;
        break;
      }
    }
  }
  return page;
}

}  // namespace nimbrel::pdf
