// Page furniture on a real book kept out of the rules' making: twelve pages
// of a ConTeXt manual ("an excursion"), its chapter's title centred in every
// head and the page number at the foot, as its text layer reads them with the
// paragraphs joined and the titles marked as headings. Beside them, the OCR
// lines that are the printed heads and numbers, taken from the lines' boxes
// on the page, and the same pages drawn as pictures with no text layer.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "infrastructure/ocr_response.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/page_bands.hpp"
#include "pdf/preprocessor.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "pdf/text_layer.hpp"

namespace nimbrel::pdf {
namespace {

std::vector<MistralPage> book_pages() {
  auto answer = parse_ocr_response(nimbrel::testing::read_file("testdata/context_manual.ocr.json"));
  EXPECT_TRUE(answer.ok()) << answer.error();
  return answer.ok() ? answer->pages : std::vector<MistralPage>{};
}

// Per page, the OCR lines the book prints as heads and numbers.
std::vector<std::multiset<std::string>> printed_furniture(std::size_t pages) {
  std::vector<std::multiset<std::string>> furniture(pages);
  std::istringstream rows(nimbrel::testing::read_file("testdata/context_manual.furniture.tsv"));
  for (std::string row; std::getline(rows, row);) {
    const std::size_t tab = row.find('\t');
    furniture.at(std::stoul(row.substr(0, tab))).insert(row.substr(tab + 1));
  }
  return furniture;
}

std::multiset<std::string> trimmed_lines(std::string_view text) {
  std::multiset<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line(unicode::trim(text.substr(start, end - start)));
    if (!line.empty())
      lines.insert(line);
    start = end + 1;
  }
  return lines;
}

FurnitureEvidence evidence_of(const char* pdf) {
  testing::use_build_resources();
  auto layer = read_text_layer(pdf, std::stop_token{});
  EXPECT_TRUE(layer.ok());
  return layer.ok() ? furniture_evidence(*layer) : FurnitureEvidence{};
}

// The chapter "Itemize" ends two pages into the slice: the text rule keeps
// its title in both heads, since it repeats on two pages only. Where each
// line sits tells: every printed head and number goes, every other line
// stays as the page stages alone leave it.
TEST(FurnitureOnARealBook, TheTextLayerTakesEveryHeadAndNumberAndNoBodyLine) {
  const std::vector<MistralPage> pages = book_pages();
  ASSERT_EQ(pages.size(), 12u);
  const auto furniture = printed_furniture(pages.size());
  const FurnitureEvidence evidence = evidence_of("testdata/context_manual.pdf");
  ASSERT_EQ(evidence.pages.size(), pages.size());
  const std::vector<MistralPage> out = preprocess_ocr_pages(pages, evidence);
  ASSERT_EQ(out.size(), pages.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::multiset<std::string> expected =
        trimmed_lines(split_page_footnotes(replace_math_superscript(pages[k])).markdown);
    for (const std::string& line : furniture[k]) {
      const auto found = expected.find(line);
      ASSERT_NE(found, expected.end()) << "page " << k << " has no line \"" << line << "\"";
      expected.erase(found);
    }
    EXPECT_EQ(trimmed_lines(out[k].markdown), expected) << "page " << k;
  }
}

// Pages drawn as pictures have no text layer: the evidence says nothing (no
// page has text, and no bands are found) and the text rule judges every page,
// exactly as without the PDF.
TEST(FurnitureOnARealBook, AnImageOnlyCopyGivesWhatTheTextRuleGives) {
  const std::vector<MistralPage> pages = book_pages();
  ASSERT_EQ(pages.size(), 12u);
  const FurnitureEvidence evidence = evidence_of("testdata/context_manual_pictures.pdf");
  for (const PageEdgeEvidence& page : evidence.pages)
    EXPECT_FALSE(page.has_text);
  const std::vector<MistralPage> by_text = preprocess_ocr_pages(pages);
  const std::vector<MistralPage> with_pictures = preprocess_ocr_pages(pages, evidence);
  ASSERT_EQ(with_pictures.size(), by_text.size());
  for (std::size_t k = 0; k < by_text.size(); ++k)
    EXPECT_EQ(with_pictures[k].markdown, by_text[k].markdown) << "page " << k;
  // The text rule here leaves the short chapter's heads.
  EXPECT_NE(by_text[0].markdown.find("Itemize\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::pdf
