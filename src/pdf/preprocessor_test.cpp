#include "pdf/preprocessor.hpp"

#include <gtest/gtest.h>

#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

MistralPage page_of(std::string markdown, std::uint32_t index = 0) {
  MistralPage page;
  page.index = index;
  page.markdown = std::move(markdown);
  return page;
}

std::vector<std::string> markdowns(const std::vector<MistralPage>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages)
    out.push_back(p.markdown);
  return out;
}

TEST(MathSuperscript, BareSuperscriptNumbersBecomeSupTags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x$^{12}$ y", "x<sup>12</sup> y"},
      {"$ ^ 3 $", "<sup>3</sup>"},
      {"${}^{1}$", "<sup>1</sup>"},
      {"$\\{\\}^2$", "<sup>2</sup>"},
      {"$\\{ \\}^ {7}$", "<sup>7</sup>"},
      {"$\u00A0^{4}\u3000$", "<sup>4</sup>"},  // Unicode white space
      {"$^{\u0663}$", "<sup>\u0663</sup>"},    // an Arabic-Indic digit
      {"$x^{2}$", "$x^{2}$"},                  // a base letter
      {"$^{a}$", "$^{a}$"},                    // not digits
      {"Energy is $mc^2$", "Energy is $mc^2$"},
      {"no formula", "no formula"},
  };
  for (const auto& [input, expected] : cases) {
    MistralPage page = page_of(input, 4);
    page.images.push_back(MistralImage{"img", 1, 2, 3, 4, std::nullopt});
    const MistralPage out = replace_math_superscript(page);
    EXPECT_EQ(out.markdown, expected) << input;
    EXPECT_EQ(out.index, 4u);
    EXPECT_EQ(out.images.size(), 1u);
  }
}

TEST(FootnoteMarkers, MarkersAreRemovedAndTheTextTrimmed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"See note [^12] here", "See note  here"},  {"word<sup>2</sup> text", "word text"},
      {"a<sup>\u0663</sup>[^\u0664]b", "ab"},     {"\u00A0 body \u3000", "body"},
      {"<sup>x</sup> [^a]", "<sup>x</sup> [^a]"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(strip_footnote_markers(input), expected);
}

TEST(FootnoteMarkers, AMarkerWhoseRemovalWouldUnmakeCodeStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The marker's line would become a fence and close the listing below.
      {"[^1]```\nprose\n~~~\n$x$ [^2]", "[^1]```\nprose\n~~~\n$x$ [^2]"},
      {"`$HOME` and `\\[\n```\n}\n```\nProse[^3]\n\n[^1]```\n \n\ntext\n~~~\n| `-n` |",
       "`$HOME` and `\\[\n```\n}\n```\nProse\n\n[^1]```\n \n\ntext\n~~~\n| `-n` |"},
      // Two backtick runs would join and leave the span without a partner.
      {"a ``[^1]` b ` c[^2]", "a ``[^1]` b ` c"},
      // The backslash would escape the span's opening backtick.
      {"\\[^1]`x`<sup>2</sup>", "\\[^1]`x`"},
      // Without code in the text, every marker goes.
      {"[^1]```\nprose", "```\nprose"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(strip_footnote_markers(input), expected) << input;
}

TEST(FootnoteBlock, TheBlockAndWhatFollowsAreCut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[^1]: a note", ""},
      {"Body text\n\n---\n[^1]: the note", "Body text"},
      {"Body\n* * *\n***\n\n[^1]: x\nMore text below", "Body\n* * *"},
      {"Body[^1]\n[^1]\n12 The note text", "Body"},
      {"Body\n[^1]\n: defined", "Body"},
      // A bare marker opening a body line, with nothing confirming below: kept.
      {"[^1] starts this line\nand more words", "starts this line\nand more words"},
      // Four blank lines push the definition out of the look-ahead: the block
      // starts at the definition, the bare marker line above stays (stripped).
      {"Body\n[^2]\n\n\n\n\n[^2]: def", "Body"},
      // Carriage returns stay part of their lines.
      {"Body\r\nMore\r\n[^1]: x", "Body\r\nMore"},
      {"No notes at all [^3].", "No notes at all ."},
      // The OCR service's notes: a line opening with a mark used above.
      {"Body<sup>1</sup> text\n\n<sup>1</sup> The note.\nbelow", "Body text"},
      {"Body$^{2}$ text\n---\n  ${ }^{2}$ The note.", "Body$^{2}$ text"},
      {"Body<sup>1</sup>\n<sup>2</sup> no mark 2 above", "Body\n no mark 2 above"},
      {"<sup>1</sup> opens the page\nmore", "opens the page\nmore"},
      // Marks and notes inside a listing count for nothing; the listing stays.
      {"```\nx<sup>1</sup>\n```\n<sup>1</sup> kept", "```\nx<sup>1</sup>\n```\n kept"},
      {"Body<sup>1</sup>\n```\n<sup>1</sup> code\n[^1]: code\n```",
       "Body\n```\n<sup>1</sup> code\n[^1]: code\n```"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(split_page_footnotes(page_of(input)).markdown, expected) << input;
  }
}

TEST(PageLineFilter, HeadAndFootPositionsDecide) {
  const LineSet header{"THE TITLE", "```"};
  const LineSet footer{"Printed", "~~~"};
  struct Case {
    std::size_t line_count;
    std::size_t index;
    std::string line;
    bool keep;
  };
  const std::vector<Case> cases = {
      {20, 0, "THE TITLE", false}, {20, 4, " THE TITLE\u00A0", false},
      {20, 5, "THE TITLE", true},  {20, 15, "Printed", false},
      {20, 14, "Printed", true},   {3, 0, "Printed", false},
      {8, 2, "THE TITLE", false},  {20, 0, "Other", true},
      {20, 0, " ```", true},       {20, 19, "~~~", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_page_line(header, footer, c.line_count, c.index, c.line), c.keep)
        << c.line << " at " << c.index << " of " << c.line_count;
  }
  EXPECT_TRUE(keep_page_line({}, {}, 3, 0, "THE TITLE"));
}

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(RepeatedLines, FewerThanThreePagesKeepEverything) {
  const std::vector<MistralPage> pages = {page_of("CHAPTER ONE\ntext a"),
                                          page_of("CHAPTER ONE\ntext b")};
  EXPECT_EQ(markdowns(preprocess_ocr_pages(pages)), markdowns(pages));
}

TEST(RepeatedLines, AHeaderOnMostPagesGoesOnlyFromTheTop) {
  std::vector<MistralPage> pages = {
      page_of("THE BOOK TITLE\n" + lines(1, 12), 0),
      page_of("THE BOOK TITLE\u00A0\n" + lines(13, 20) + "THE BOOK TITLE\n" + lines(21, 30), 1),
      page_of("THE BOOK TITLE\n" + lines(31, 40), 2),
      page_of("Another first line\n" + lines(41, 50), 3),
  };
  const auto out = preprocess_ocr_pages(pages);
  EXPECT_EQ(out[0].markdown, lines(1, 12).substr(0, lines(1, 12).size() - 1));
  EXPECT_EQ(out[1].markdown.find("THE BOOK TITLE"), lines(13, 20).size());
  EXPECT_EQ(out[2].markdown.rfind("THE BOOK TITLE"), std::string::npos);
  EXPECT_TRUE(out[3].markdown.starts_with("Another first line\n"));
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i].index, i);
}

TEST(RepeatedLines, PageNumbersShortLinesAndHeadingsAreNoCandidates) {
  const std::vector<MistralPage> pages = {
      page_of("# Contents\nbody a\n12"),
      page_of("# Contents\nbody b\n13"),
      page_of("# Contents\nbody c\n7"),
      page_of("# Contents\nbody d\n7"),
  };
  EXPECT_EQ(markdowns(preprocess_ocr_pages(pages)), markdowns(pages));
}

TEST(RepeatedLines, AFooterOnHalfOfTenPagesGoesAndEveryPageIsRejoined) {
  std::vector<MistralPage> pages;
  for (int i = 0; i < 10; ++i) {
    std::string text =
        "\r\nbody of page " + std::to_string(i) + "\r\nmore " + std::to_string(i) + "\r\n";
    if (i % 2 == 0)
      text += "Printed in 2019\r\n";
    pages.push_back(page_of(text, static_cast<std::uint32_t>(i)));
  }
  const auto out = preprocess_ocr_pages(pages);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].markdown, "body of page " + std::to_string(i) + "\nmore " + std::to_string(i));
  }
}

// Code listings broken at page ends: a fence closes at the foot of one page
// and opens at the head of the next, and code lines repeat at the edges too.
TEST(RepeatedLines, FencesAndCodeInsideThemAreNeverHeadOrFootLines) {
  std::vector<MistralPage> pages;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    bodies.push_back("```\n  return 0;\n```\n\nProse " + n +
                     " names MANUAL TITLE.\n\n~~~sh\n$ make install\n~~~");
    pages.push_back(page_of("MANUAL TITLE\n" + bodies.back(), static_cast<std::uint32_t>(i)));
  }
  testing::LogCapture log;
  const auto out = preprocess_ocr_pages(pages);
  EXPECT_EQ(markdowns(out), bodies);
  // Only the running head was a candidate that reached the threshold.
  EXPECT_NE(log.text().find("Detected 1 header line(s) and 0 footer line(s) to remove"),
            std::string::npos)
      << log.text();
}

TEST(Preprocess, AFootnoteMarkAsSuperscriptIsRemovedWithTheFootnotes) {
  const auto out = preprocess_ocr_pages(
      {page_of("The word$^{3}$ carries a note.\n\n[^3]: The note.\nstray line")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].markdown, "The word carries a note.");
}

}  // namespace
}  // namespace nimbrel::pdf
