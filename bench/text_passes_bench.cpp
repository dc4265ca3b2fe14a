// Times the whole chain of text passes over a generated OCR answer of N pages
// (about 3 KB of markdown each, with running heads and feet, footnotes,
// numbered paragraphs and formulas) and reports the median and the peak
// resident memory of the process.
//   text_passes_bench PAGES [REPETITIONS]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdf/pdf.hpp"

namespace {

std::string page_text(int n) {
  const std::string number = std::to_string(n);
  // The same first line on every page, with the printer's line and page number at the end,
  // imitates the running head and foot of a printed book.
  std::string md = "A TREATISE ON NUMBERS AND FORMS\n";
  // n counts from 0 here, so page 0 opens chapter 1 and page 20 opens chapter 2.
  if (n % 20 == 0)
    md += "# Chapter " + std::to_string(n / 20 + 1) + ": On Series\n\n";
  // Sections begin on pages 3, 10, 17 and so on, out of step with the chapters.
  if (n % 7 == 3)
    md += "## Section " + number + ".1\n\n";
  for (int p = 0; p < 8; ++p) {
    md += "The discussion on page " + number + " continues with a careful look at the sum $a_" +
          std::to_string(p) + " + b^2$ and its bounds,\nwhich the author takes up again";
    // The eight paragraphs carry note marks 1 to 8, while the page's foot defines only notes 1 and
    // 2, so the passes also meet marks without a note.
    md += " in the following pages$^{" + std::to_string(p + 1) +
          "}$. Every line of the printed page\nbecomes a line here, and the reader sees the "
          "breaks as they were set in type.\n";
    md += "A second sentence refers to \\(\\alpha_" + std::to_string(p) +
          "\\) and to <b>bold</b> words<br>with a break.\n\n";
  }
  // Every third page has numbered paragraphs, the first under a joined number, 1-2.
  if (n % 3 == 0) {
    md += "1-2. The first two rules of the page.\n\n3. The third rule.\n\n4. The fourth rule.\n\n";
  }
  // Three ways to write a formula follow: bracketed with a tag, between double dollars, and inline
  // with its number behind it. Page 4 ends them with $y = 4$ (5).
  md += "\\[ \\sum_{k=1}^{" + number + "} k = \\frac{n(n+1)}{2} \\tag{" + number + "} \\]\n\n";
  md += "$$ x_" + number + " = " + std::to_string(n * 3) + " $$\n\n";
  md += "$y = " + number + "$ (" + std::to_string(n + 1) + ")\n\n";
  md += "---\n[^1]: The first note of page " + number + ", with a long explanation of the text.\n";
  md += "[^2]: A second note.\n\nPrinted in Testland\n" + number + "\n";
  return md;
}

// Linux gives this value in KiB. It is the highest point of the whole process, so the input and
// the copies count too, and it never falls between repetitions.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGES [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const int pages = std::atoi(argv[1]);
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<nimbrel::pdf::MistralPage> input;
  std::size_t bytes = 0;
  for (int i = 0; i < pages; ++i) {
    nimbrel::pdf::MistralPage page;
    page.index = static_cast<std::uint32_t>(i);
    page.markdown = page_text(i);
    // Counted before the page is moved into the list.
    bytes += page.markdown.size();
    input.push_back(std::move(page));
  }
  std::vector<double> seconds;
  std::size_t formulas = 0;
  for (int r = 0; r < repetitions; ++r) {
    // The passes consume their input, so each repetition gets a fresh copy, made before the clock
    // starts.
    auto copy = input;
    const auto start = std::chrono::steady_clock::now();
    auto result = nimbrel::pdf::run_text_passes(std::move(copy), {1, true, std::nullopt});
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result.ok())
      return 1;
    formulas = result->formulas.size();
  }
  // Once sorted, the front is the fastest repetition and, with 7, index 3 is the median.
  std::sort(seconds.begin(), seconds.end());
  std::printf("pages=%d bytes=%zu formulas=%zu median_s=%.4f min_s=%.4f peak_rss_mib=%.1f\n", pages,
              bytes, formulas, seconds[seconds.size() / 2], seconds.front(),
              static_cast<double>(peak_rss_kib()) / 1024.0);
  return 0;
}
