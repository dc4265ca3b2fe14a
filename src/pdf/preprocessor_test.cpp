#include "pdf/preprocessor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "infrastructure/ocr_response.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/chapter_selector.hpp"
#include "pdf/page_furniture.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

MistralPage page_of(std::string markdown, std::uint32_t index = 0) {
  MistralPage page;
  page.index = index;
  page.markdown = std::move(markdown);
  return page;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> markdowns(const std::vector<MistralPage>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages)
    out.push_back(p.markdown);
  return out;
}

// The evidence of a born-digital book: a text layer on every page that reads
// its lines as the OCR does, all a body's spacing apart, so that no line
// stands apart in a band and the text rule judges every page.
FurnitureEvidence born_digital(const std::vector<MistralPage>& pages) {
  TextLayer layer;
  for (const MistralPage& page : pages) {
    TextLayerPage printed;
    printed.height = 792;
    float baseline = 60;
    for (const std::string_view line : split_lines(page.markdown)) {
      if (unicode::trim(line).empty())
        continue;
      printed.lines.push_back({std::string(line), baseline - 8, baseline + 2, baseline});
      baseline += 14;
    }
    layer.pages.push_back(std::move(printed));
  }
  FurnitureEvidence evidence = furniture_evidence(layer);
  EXPECT_TRUE(evidence.pages.empty()) << "a band was found";
  return evidence;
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

// A one-byte line is no running head; "7" on every page follows no pages.
TEST(RepeatedLines, HeadingsAndShortLinesAreNoCandidates) {
  const std::vector<MistralPage> pages = {
      page_of("# Contents\nbody a\n7"),
      page_of("# Contents\nbody b\n7"),
      page_of("# Contents\nbody c\n7"),
      page_of("# Contents\nbody d\n7"),
  };
  EXPECT_EQ(markdowns(preprocess_ocr_pages(pages)), markdowns(pages));
}

TEST(RepeatedLines, AFooterOnHalfOfTenPagesGoesAndEveryPageIsRejoined) {
  // The pages are named by letters: a line that ends in its own page's
  // number on every page would be a numbered running head.
  std::vector<MistralPage> pages;
  for (int i = 0; i < 10; ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    std::string text = "\r\nbody of page " + name + "\r\nmore " + name + "\r\n";
    if (i % 2 == 0)
      text += "Printed in 2019\r\n";
    pages.push_back(page_of(text, static_cast<std::uint32_t>(i)));
  }
  const auto out = preprocess_ocr_pages(pages);
  for (int i = 0; i < 10; ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    EXPECT_EQ(out[i].markdown, "body of page " + name + "\nmore " + name);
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

// ---------------------------------------------------------------------------
// Page numbers and the heads and feet that carry them, on pages shaped after
// Debian's manuals as the OCR service reads them.

// Marks a line that must go as the printed page's furniture.
std::string gone(std::string_view line) {
  return "\x1e" + std::string(line);
}

bool is_gone(std::string_view line) {
  return line.starts_with('\x1e');
}

struct FurnitureBook {
  std::string name;
  std::vector<std::vector<std::string>> pages;
  std::string header_and_footer_figures = {};  // as the log line gives them
};

std::string joined(const std::vector<std::string>& lines, bool with_gone) {
  std::string out;
  for (const std::string& line : lines) {
    if (is_gone(line) && !with_gone)
      continue;
    if (!out.empty() || &line != &lines.front())
      out += '\n';
    out += is_gone(line) ? line.substr(1) : line;
  }
  return out;
}

std::vector<MistralPage> ocr_pages(const FurnitureBook& book) {
  std::vector<MistralPage> pages;
  for (const auto& lines : book.pages)
    pages.push_back(page_of(joined(lines, true), static_cast<std::uint32_t>(pages.size())));
  return pages;
}

// What every page must become: the marked lines gone and the page trimmed
// (leading blank lines, trailing white space) when anything went anywhere,
// the page untouched otherwise; then the superscript and footnote stages.
std::vector<std::string> expected_pages(const FurnitureBook& book) {
  bool any_gone = false;
  for (const auto& lines : book.pages)
    any_gone = any_gone || std::any_of(lines.begin(), lines.end(), is_gone);
  std::vector<std::string> out;
  for (const auto& lines : book.pages) {
    std::string text = joined(lines, !any_gone);
    if (any_gone) {
      text.erase(0, text.find_first_not_of('\n') == std::string::npos
                        ? text.size()
                        : text.find_first_not_of('\n'));
      text.erase(text.find_last_not_of(" \n") + 1);
    }
    out.push_back(split_page_footnotes(replace_math_superscript(page_of(text))).markdown);
  }
  return out;
}

const std::vector<FurnitureBook>& furniture_books() {
  static const std::vector<FurnitureBook> books = {
      {"libtasn1: the number at the head of a chapter's first page, a numbered head on the others",
       {{gone("1"), "# 1 Introduction",
         "This document describes the Libtasn1 library that provides Abstract Syntax Notation One",
         "(ASN.1, as specified by the X.680 ITU-T recommendation) parsing and structures"},
        {gone("2"), "# 2 ASN.1 structure handling", "## 2.1 ASN.1 syntax",
         "The parser is case sensitive. The comments begin with -- and end either with another "
         "--,"},
        {gone("Chapter 2: ASN.1 structure handling 3"), "• UTF8String;", "• VisibleString;",
         "• SEQUENCE;"},
        {gone("Chapter 2: ASN.1 structure handling 4"), "## 2.3 Simple parsing",
         "For simple types like OCTET STRING the simple parsing functions listed below may be used",
         "instead."},
        {gone("5"), "# 3 Utilities", "## 3.1 Invoking asn1Parser",
         "asn1Parser reads a single file with ASN.1 definitions and generates a file with an "
         "array"},
        {gone("Chapter 3: Utilities 6"), "Report bugs to: help-libtasn1@gnu.org",
         "GNU Libtasn1 home page: <https://www.gnu.org/software/libtasn1/>"},
        {gone("Chapter 3: Utilities 7"), "## 3.3 Invoking asn1Decoding",
         "asn1Decoding generates an ASN.1 structure from a file with ASN.1 definitions and a",
         "binary file with a DER encoding."}},
       "7 header line(s) and 0 footer line(s)"},
      {"R-intro: roman numbers on the contents, arabic from the preface on",
       {{"An Introduction to R", "Notes on R: A Programming Environment for Data Analysis"},
        {"This manual is for R, version 4.2.2 Patched (2022-11-10).",
         "Copyright © 1990 W. N. Venables"},
        {gone("i"), "Table of Contents", "Preface . . . . . . . . . . . . . . . . . . . . . . 1",
         "1 Introduction and preliminaries . . . . . . . . . . . . . . . . 2"},
        {gone("ii"), "5.4.1 Mixed vector and array arithmetic. The recycling rule . . . . . 22",
         "5.5 The outer product of two arrays . . . . . . . . . . . . . . . 23"},
        {gone("iii"), "10 Writing your own functions . . . . . . . . . . . . . . 45"},
        {gone("1"), "# Preface",
         "This introduction to R is derived from an original set of notes describing the S and"},
        {gone("2"), "# 1 Introduction and preliminaries", "## 1.1 The R environment"},
        {gone("Chapter 1: Introduction and preliminaries 3"),
         "into the base R environment, but many are supplied as packages."},
        {gone("Chapter 1: Introduction and preliminaries 4"),
         "At this point you will be asked whether you want to save the data from your R session."},
        // Appendices of one page each.
        {gone("Appendix B: Invoking R 5"), "## B.1 Invoking R from the command line"},
        {gone("Appendix C: The command-line editor 6"), "## C.1 Preliminaries"}},
       "9 header line(s) and 0 footer line(s)"},
      {"gnuplot: the number at the left of the head on even pages, at the right on odd ones",
       {{gone("2 gnuplot 5.4 CONTENTS"), "## Contents", "### I Gnuplot 21", "Copyright 21"},
        {gone("CONTENTS gnuplot 5.4 3"), "Canvas size 32", "Command-line-editing 32"},
        {gone("4 gnuplot 5.4 CONTENTS"), "Glossary 47", "Inline data and datablocks 48"},
        {gone("CONTENTS gnuplot 5.4 5"), "### II Plotting styles 62", "Arrows 62"}},
       "4 header line(s) and 0 footer line(s)"},
      {"bzip2: numbers at the foot, one of them under a footnote block",
       {{"# 1. Introduction",
         "bzip2 compresses files using the Burrows-Wheeler block-sorting text compression",
         "algorithm, and Huffman coding.", gone("1")},
        {"# 2. How to use bzip2", "# Table of Contents",
         "2.1. NAME . . . . . . . . . . . . . . . . . . . 2",
         "2.2. SYNOPSIS . . . . . . . . . . . . . . . . 2", gone("2")},
        {gone("How to use bzip2"), "# 2.3. DESCRIPTION",
         "bzip2 expects a list of file names to accompany the command-line flags.[^1]", "",
         "[^1]: With none, it reads standard input.", gone("3")},
        {gone("How to use bzip2"),
         "50 bytes. Random data (including the output of most file compressors) is coded at",
         "about 8.05 bits per byte, giving an expansion of around 0.5%.", gone("4")},
        {gone("How to use bzip2"), "-v --verbose",
         "Verbose mode -- show the compression ratio for each file processed.", gone("5")}},
       "1 header line(s) and 5 footer line(s)"},
      {"R-admin: numbers in lists, tables and figures, and chapter lines, stay",
       // The number of a chapter's first page at its head; at its foot, the
       // mark of a footnote with the same number.
       {{gone("1"), "# 1 Obtaining R",
         "Sources, binaries and documentation for R can be obtained via CRAN.", "1",
         "e.g. GNU tar version 1.15 or later."},
        {"Chapter 3", "Installing R under Windows", "The bin/windows directory of a CRAN site",
         gone("2")},
        // A list item, a table row and a column of figures whose first number
        // is the page's own number, at the head of the page.
        {"3. At this point R commands may be issued (see later).",
         "4. To quit the R program the command is", gone("3")},
        {"| 4 | 400k | 2100k |", "| 5 | 500k | 2600k |", "The block size affects both speed",
         gone("4")},
        {"1", "3", "5", "Figures of the three runs", gone("5")},
        // Pages that print no number, with a number at the head that follows
        // the pages by another offset, scattered among numbered pages.
        {"20", "Figure 2.1: compression ratio against block size"},
        {"Most files compress better with larger blocks.", gone("7")},
        {"Memory use grows with the block size.", gone("8")},
        {"23", "Figure 2.2: decompression speed"},
        {"Decompression is about twice as fast.", gone("10")},
        {"Small files gain nothing from large blocks.", gone("11")},
        {"Chapter 4", "Installing R under macOS", "The front page of a CRAN site", gone("12")}},
       "1 header line(s) and 9 footer line(s)"},
      {"nettle: chapters of one page, listings with line numbers at the page's edges",
       {{gone("Chapter 3: Conventions 3"), "# 3 Conventions",
         "For each supported algorithm, there is an include file that defines a context struct,",
         "", "```", "1 #include <nettle/sha1.h>", "2", "3", "```"},
        {gone("Chapter 4: Example 4"), "# 4 Example", "```", "4", "5 int main(void)", "```",
         "A simple example program that reads a file from standard input and writes its SHA1",
         "checksum on standard output should give the flavor of Nettle."},
        // The page opens with an indented listing once its head is gone.
        {gone("Chapter 4: Example 5"), "", "    5 return 0;", "    6 }", "",
         "On a typical Unix system, this program can be compiled and linked with the command",
         "`5`"},
        {gone("Chapter 5: Linking 6"), "# 5 Linking",
         "Nettle actually consists of two libraries, libnettle and libhogweed.", "`6`"},
        {gone("Chapter 6: Compatibility 7"), "# 6 Compatibility",
         "Nettle is not binary compatible with earlier releases."}},
       "5 header line(s) and 0 footer line(s)"},
      {"nettle's index: heads the OCR took for headings stay",
       {{"### Function and Concept Index 100", "A", "aes128_decrypt . . . . . . . . . . 34"},
        {"### Function and Concept Index 101", "cbc_decrypt . . . . . . . . . . 40"},
        {"### Function and Concept Index 102", "gcm_aes128_update . . . . . . . . . . 51"}}},
      {"numbers on fewer than half of the pages stay",
       {{"Concept Index", "asn1Coding program . . . . . . . . . . 5", "32"},
        {"Function and Data Index", "asn1_array2tree . . . . . . . . . . 9", "33"},
        {"This page is intentionally left blank."},
        {"Notes"},
        {"Notes"},
        {"GNU Libtasn1 4.19.0"}}},
      // A DocBook manual typeset by FOP, run whole: the chapter's title is
      // the head of every page of its chapter but the first, the number
      // stands at the foot. No head reaches half of the pages.
      {"DocBook/FOP: six chapters, each with its own head",
       {{"# Chapter 1. Introduction and preliminaries", "## 1.1 The R environment",
         "R is an integrated suite of software facilities for data manipulation.", gone("1")},
        {gone("Introduction and preliminaries"), "", "## 1.2 Related software and documentation",
         "R can be regarded as an implementation of the S language.", gone("2")},
        {gone("Introduction and preliminaries"), "", "## 1.3 R and statistics",
         "Our introduction to the R environment did not mention statistics.", gone("3")},
        {"# Chapter 2. Simple manipulations; numbers and vectors", "## 2.1 Vectors and assignment",
         "R operates on named data structures.", gone("4")},
        {gone("Simple manipulations; numbers and vectors"), "",
         "The elementary arithmetic operators are the usual +, -, *, / and ^.", gone("5")},
        {gone("Simple manipulations; numbers and vectors"), "",
         "## 2.3 Generating regular sequences",
         "R has a number of facilities for generating commonly used sequences of numbers.",
         gone("6")},
        {gone("Simple manipulations; numbers and vectors"), "",
         "As well as numerical vectors, R allows manipulation of logical quantities.", gone("7")},
        {"# Chapter 3. Objects, their modes and attributes", "## 3.1 Intrinsic attributes",
         "The entities R operates on are technically known as objects.", gone("8")},
        {gone("Objects, their modes and attributes"), "",
         "Note however that length(object) does not always contain intrinsic useful information.",
         gone("9")},
        {gone("Objects, their modes and attributes"), "", "## 3.3 Getting and setting attributes",
         "The function attributes(object) returns a list of all the non-intrinsic attributes.",
         gone("10")},
        {"# Chapter 4. Ordered and unordered factors", "## 4.1 A specific example",
         "Suppose, for example, we have a sample of 30 tax accountants from all the states.",
         gone("11")},
        {gone("Ordered and unordered factors"), "", "## 4.2 The function tapply()",
         "To continue the previous example, suppose we have the incomes of the same accountants.",
         gone("12")},
        {"# Chapter 5. Arrays and matrices", "## 5.1 Arrays",
         "An array can be considered as a multiply subscripted collection of data entries.",
         gone("13")},
        {gone("Arrays and matrices"), "", "## 5.2 Array indexing",
         "Individual elements of an array may be referenced by giving the name of the array.",
         gone("14")},
        {gone("Arrays and matrices"), "",
         "More generally, an index matrix may be used in place of the subscripts.", gone("15")},
        {"# Chapter 6. Lists and data frames", "## 6.1 Lists",
         "An R list is an object consisting of an ordered collection of objects.", gone("16")},
        {gone("Lists and data frames"), "", "## 6.2 Constructing and modifying lists",
         "New lists may be formed from existing objects by the function list().", gone("17")},
        {gone("Lists and data frames"), "", "A data frame is a list with class \"data.frame\".",
         gone("18")}},
       "6 header line(s) and 18 footer line(s)"},
      // Heads that name the part, not the heading below them: only their
      // repetition on neighbouring pages tells them, never half of the pages.
      {"FOP: heads that name the part over three pages each",
       {{"# Part I. Tutorial", "## 1 Starting", "The tutorial takes an afternoon.", gone("1")},
        {gone("Part I: Tutorial"), "## 2 Data", "Data is read from text files.", gone("2")},
        {gone("Part I: Tutorial"), "## 3 Plots", "Plots are drawn on the screen.", gone("3")},
        {gone("Part I: Tutorial"), "## 4 Saving", "A session can be saved.", gone("4")},
        {"# Part II. Reference", "## 5 Commands", "Each command is listed here.", gone("5")},
        {gone("Part II: Reference"), "## 6 Options", "Options follow the command.", gone("6")},
        {gone("Part II: Reference"), "## 7 Files", "Files are named on the command line.",
         gone("7")},
        {gone("Part II: Reference"), "## 8 Variables", "Variables hold values.", gone("8")},
        {"# Part III. Appendices", "## A Licence", "The program is free software.", gone("9")},
        {gone("Part III: Appendices"), "## B History", "The first release was small.", gone("10")},
        {gone("Part III: Appendices"), "## C Index", "Every term is listed.", gone("11")},
        {gone("Part III: Appendices"), "## D Thanks", "Many people helped.", gone("12")}},
       "3 header line(s) and 12 footer line(s)"},
      // LaTeX's book class: the number at the outer side, the chapter on the
      // even pages and the section on the odd ones, the number at the foot of
      // a chapter's first page.
      {"LaTeX book class: even and odd heads with changing titles",
       {{"# Chapter 2", "# Getting started", "This chapter shows a first session.", "", gone("11")},
        {gone("12 CHAPTER 2. GETTING STARTED"), "## 2.1. Invoking the program",
         "The program reads its input from the files named on the command line."},
        {gone("2.2. The configuration file 13"),
         "Every setting of the configuration file may be given on the command line too."},
        {gone("14 CHAPTER 2. GETTING STARTED"), "## 2.3. Options",
         "Options that take a value accept it after an equals sign or as the next word."},
        {gone("2.3. Options 15"), "The option --quiet suppresses the progress messages."},
        {"# Chapter 3", "# Class Documentation", "Each class is described on a page of its own.",
         gone("17")},
        {gone("18 CHAPTER 3. CLASS DOCUMENTATION"), "## 3.1. siscone::Carea Class Reference",
         "Extension of the Csiscone class that also computes the area of the jets."},
        {gone("3.2. siscone::Cborder_store Class Reference 19"),
         "Class for storing a border momentum, with its angle."}},
       "6 header line(s) and 2 footer line(s)"},
      // A Sphinx-built manual from its roman contents pages into chapter one.
      {"Sphinx: roman contents pages, then arabic heads and feet",
       {{"5.2 Configuration . . . . . . . . . . . . . . . . . . 49",
         "5.3 Managing provers . . . . . . . . . . . . . . . . 50", "", gone("vii")},
        {"9.3 MLCFG: function bodies . . . . . . . . . . . . . 119",
         "Bibliography . . . . . . . . . . . . . . . . . . . . 125", "", gone("viii")},
        {gone("Why3 Documentation, Release 1.5.1"),
         "Authors François Bobot, Jean-Christophe Filliâtre, Claude Marché", "",
         gone("CONTENTS 1")},
        {gone("Why3 Documentation, Release 1.5.1"),
         "This is the manual for Why3, a platform for deductive program verification.", "",
         gone("2 CONTENTS")},
        {"CHAPTER ONE", "# Foreword", "Why3 is a platform for deductive program verification.",
         gone("3")}},
       "1 header line(s) and 5 footer line(s)"},
      // pbuilder's manual (DBLaTeX): the title and the page's number in every
      // head, in roman on the last two contents pages, a number as short as
      // an ornament's strays.
      {"DBLaTeX: two contents pages whose heads close with v and vi, then page of pages",
       {{gone("pbuilder User\u2019s Manual v"), "9 Minor archaeological details 22",
         "9.1 Documentation history . . . . . . . . . . . . . . 22"},
        {gone("pbuilder User\u2019s Manual vi"), "# List of Tables",
         "5.1 Directory structure of the testsuite . . . . . . . . . 13"},
        {gone("pbuilder User\u2019s Manual 1 / 23"), "# Chapter 1", "# Introducing pbuilder",
         "## 1.1 Aims of pbuilder"},
        {gone("pbuilder User\u2019s Manual 2 / 23"),
         "pbuilder stands for personal builder, and it is an automatic Debian package building "
         "system for personal environments."},
        {gone("pbuilder User\u2019s Manual 3 / 23"), "## 2.2 Configuring pbuilder",
         "It is possible to configure pbuilder in /etc/pbuilderrc."}},
       "5 header line(s) and 0 footer line(s)"},
      // groff's ms macros number the pages between dashes, at the top.
      {"groff: page numbers between dashes",
       {{"Portable Document Format", "Publishing with GNU Troff", "A GNU MANUAL"},
        // A lone roman number on one page is no numbering.
        {"-i-", "", "Table of Contents", "1. Introduction . . . . . . . . . . . . . 1",
         "2. Exploiting PDF Document Features . . . . . . . . 2"},
        {"# 1. Introduction",
         "It might appear that it is a fairly simple matter to produce documents in PDF."},
        {gone("-2-"), "", "# 2. Exploiting PDF Document Features",
         "To do this, we use the pdfinfo macro."},
        {gone("- 3 -"), "", "2.1. Document Outlines",
         "The bookmarks are created with pdfbookmark."},
        {gone("\u2014 4 \u2014"), "", "- a list item at the page's top",
         "2.2. Hyperlinks work within the document and to outside references."}},
       "3 header line(s) and 0 footer line(s)"},
      // Heads whose section number changes from page to page while the page
      // number follows the pages, and the same heads where it does not.
      {"heads whose section number changes with the page number at their end",
       {{gone("Manual, section 3.1 \u2014 12"), "Each entry of the table names a file."},
        {gone("Manual, section 3.2 \u2014 13"), "The entries are kept in the order read."},
        {gone("Manual, section 4.1 \u2014 14"), "A file is read once and kept open."},
        {gone("Manual, section 4.1 \u2014 15"), "Closing the file writes its entries back."}},
       "4 header line(s) and 0 footer line(s)"},
      {"heads whose section number changes and whose last number follows no pages",
       {{"Manual, section 3.1 \u2014 12", "Each entry of the table names a file."},
        {"Manual, section 3.2 \u2014 14", "The entries are kept in the order read."},
        {"Manual, section 4.1 \u2014 13", "A file is read once and kept open."},
        {"Manual, section 4.1 \u2014 17", "Closing the file writes its entries back."}}},
      // The current heading repeated as the head of the pages after it; a
      // body line that equals an older heading stays.
      {"heads that repeat the current heading",
       {{"# 4 Usage", "The program is started from a shell.", "## 4.1 Invoking",
         "It takes the names of its input files."},
        {gone("4 USAGE"), "Options may be given in any order."},
        {"## 4.2 Options", "Every option has a long and a short form."},
        {gone("4.2. Options"), "The short forms may be grouped."},
        {"4.1 Invoking", "was described above; this page lists the files.", "## 4.3 Files"}},
       "2 header line(s) and 0 footer line(s)"},
      // A head stands at the border or under furniture: a byline under a
      // title is the body's, though it repeats the title page's heading.
      {"a line under the body's own text is no head, whatever heading it repeats",
       {{"# Control Equals Chaos", "## by", "Joe Chang and Brad Connors"},
        {"Control Equals Chaos: the impact of serial music", "by", "Joe Chang",
         "The article begins here."},
        {"## Serial music", "Serial music orders the twelve tones."},
        {gone("Serial music"), "Its rows are heard in turn."},
        {gone("12"), gone("Chang, Connors"), "The tones follow the row.", "None comes twice."},
        {gone("13"), gone("Chang, Connors"), gone("Rows"), "A row may be turned round.", "## Rows",
         "Rows are read both ways."},
        {gone("14"), gone("Chang, Connors"), "Every row has a mirror.", "It is read backwards."}},
       "6 header line(s) and 0 footer line(s)"},
      // Lines that look like furniture and are not, on pages that print their
      // numbers at the foot.
      {"traps: lists, tables, contents, a short note and older headings stay",
       {{"1. Start the program with the command", "2. Quit with q()", "# 1 Usage",
         "The session is described below.", "| 12 | 400k |", gone("1")},
        {"2. Give the name of the data file", "| Option | Meaning |", "| --- | --- |",
         "| -q | quiet |", "Note", "The data file is read once.", "| 13 | 500k |", gone("2")},
        {"3. Wait for the prompt", "| Option | Meaning |", "| --- | --- |", "| -v | verbose |",
         "Note", "The prompt shows the session's name.", "Introduction 1", gone("3")},
        {"| Option | Meaning |", "| --- | --- |", "| -h | help |", "", "# 2 Files", "Usage 5",
         gone("4")},
        {"1 Usage", "is the chapter that came before; Page 3 of 36 is a line of text.",
         "    10 int main(void)", "    11 {", gone("5")}},
       "0 header line(s) and 5 footer line(s)"},
      {"two pages: nothing goes",
       {{"1", "# 1 Introduction", "This document describes the Libtasn1 library."},
        {"Chapter 1: Introduction 2", "The library is thread-safe."}}},
      {"numbers that follow no pages: nothing goes",
       {{"Table of Contents", "1 Introduction . . . . . . . . 1", "9"},
        {"2 ASN.1 structure handling . . . . . . . . 2", "7"},
        {"3 Utilities . . . . . . . . 5", "5"},
        {"4 Function reference . . . . . . . . 8", "3"}}},
  };
  return books;
}

TEST(PageFurniture, PageNumbersAndTheHeadsThatCarryThemGoAndNothingElse) {
  for (const FurnitureBook& book : furniture_books()) {
    testing::LogCapture log;
    const auto out = preprocess_ocr_pages(ocr_pages(book));
    EXPECT_EQ(markdowns(out), expected_pages(book)) << book.name;
    if (book.header_and_footer_figures.empty()) {
      EXPECT_EQ(log.text().find("Detected"), std::string::npos) << book.name;
    } else {
      EXPECT_NE(log.text().find("Detected " + book.header_and_footer_figures + " to remove"),
                std::string::npos)
          << book.name << "\n"
          << log.text();
    }
  }
}

// A head that prints "page of pages" after the book's title: its page's
// number stands inside the line, and the rest of it stays the same.
TEST(PageFurniture, APageOfPagesLabelInsideAHeadGoesWhereItsRestRecurs) {
  const auto head = [](int k, int total) {
    return "Widget Manual " + std::to_string(19 + k) + " / " + std::to_string(total);
  };
  const struct {
    std::string name;
    std::vector<int> headed;  // the pages that print the head
    bool total_follows;       // the second number changes with the page too
    bool gone;
  } cases[] = {
      {"on every page", {0, 1, 2, 3, 4, 5}, false, true},
      {"on three pages", {0, 2, 4}, false, true},
      {"on two pages", {0, 3}, false, false},
      {"the rest of the line changing", {0, 1, 2, 3, 4, 5}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<MistralPage> pages;
    for (int k = 0; k < 6; ++k) {
      std::string text = "Plain words of page " + std::string(1, static_cast<char>('a' + k)) +
                         " that go on and end here.";
      if (std::find(c.headed.begin(), c.headed.end(), k) != c.headed.end())
        text = head(k, c.total_follows ? 127 + 3 * k : 127) + "\n\n" + text;
      pages.push_back(page_of(text, static_cast<std::uint32_t>(k)));
    }
    const auto out = preprocess_ocr_pages(pages);
    for (const int k : c.headed) {
      EXPECT_EQ(out[k].markdown.starts_with("Widget Manual"), !c.gone)
          << c.name << ", page " << k << ": " << out[k].markdown;
    }
  }
}

// Page numbers printed in the digits of another script are page numbers:
// alone, opening or closing a head, between dashes or as page of pages. A
// number whose digits come from two scripts is none.
TEST(PageFurniture, APageNumberInAnyScriptsDigitsGoes) {
  const struct {
    std::string name;
    char32_t zero;  // of the page number's digits; 0: its first digit ASCII, the rest Persian
    std::string printed;
    bool foot;
    bool gone;
  } cases[] = {
      {"ASCII, opening a Persian head", U'0', "{n} \u0641\u0635\u0644 \u062F\u0648\u0645", false,
       true},
      {"Persian, opening a head", U'\u06F0', "{n} \u0641\u0635\u0644 \u062F\u0648\u0645", false,
       true},
      {"Arabic-Indic, alone at the foot", U'\u0660', "{n}", true, true},
      {"Devanagari, closing a head", U'\u0966', "\u0905\u0927\u094D\u092F\u093E\u092F {n}", false,
       true},
      {"Bengali, between dashes", U'\u09E6', "\u2014 {n} \u2014", true, true},
      {"Thai, alone at the foot", U'\u0E50', "{n}", true, true},
      {"full-width, alone in the head", U'\uFF10', "{n}", false, true},
      {"Persian page of pages", U'\u06F0',
       "\u0631\u0627\u0647\u0646\u0645\u0627 {n} / \u06F1\u06F2\u06F7", false, true},
      // The OCR of a right-to-left page writes direction marks beside numbers.
      {"Arabic-Indic, a right-to-left mark after it", U'\u0660',
       "{n}\u200F \u0641\u0635\u0644 \u062F\u0648\u0645", false, true},
      {"Persian, a right-to-left mark before it, alone", U'\u06F0', "\u200F{n}", true, true},
      {"digits of two scripts", 0, "{n} \u0641\u0635\u0644 \u062F\u0648\u0645", false, false},
      {"digits of two scripts, alone", 0, "{n}", true, false},
  };
  for (const auto& c : cases) {
    const auto number = [&](std::size_t k) {
      std::string out;
      for (const char digit : std::to_string(19 + k)) {
        const bool ascii = c.zero == U'0' || (c.zero == 0 && out.empty());
        unicode::append_utf8(out, (ascii         ? U'0'
                                   : c.zero == 0 ? U'\u06F0'
                                                 : c.zero) +
                                      static_cast<char32_t>(digit - '0'));
      }
      return out;
    };
    std::vector<MistralPage> pages;
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < 6; ++k) {
      std::string line = c.printed;
      line.replace(line.find("{n}"), 3, number(k));
      const std::string text = "Plain words of page " + std::string(1, static_cast<char>('a' + k)) +
                               " that go on and end here.";
      pages.push_back(page_of(c.foot ? text + "\n\n" + line : line + "\n\n" + text,
                              static_cast<std::uint32_t>(k)));
      lines.push_back(std::move(line));
    }
    const auto out = preprocess_ocr_pages(pages);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(out[k].markdown.find(lines[k]) == std::string::npos, c.gone)
          << c.name << ", page " << k << ": " << out[k].markdown;
    }
  }
}

// Each line of a page that goes is named by the rule it fell to, in the
// order in which they judge; the body's lines are kept. Page 3 of a scanned
// manual: its title on every page, a section's head on its neighbours read
// with a slip, a head that repeats the heading above it, and its number.
TEST(PageFurniture, EachLineIsNamedByTheRuleThatTookIt) {
  std::vector<std::vector<std::string>> book;
  for (int k = 0; k < 8; ++k) {
    std::vector<std::string> lines = {"Widget Manual"};
    if (k == 1 || k == 2 || k == 4)
      lines.push_back("Options and Flags");
    if (k == 3)
      lines.insert(lines.end(), {"Options and F1ags", "Exit codes"});
    lines.insert(lines.end(), {"", "Plain words of page " + std::to_string(k) + " go on.", ""});
    if (k == 2)
      lines.insert(lines.end(), {"## Exit codes", "", "The codes are listed here.", ""});
    lines.insert(lines.end(),
                 {"More words end page " + std::to_string(k) + ".", "", std::to_string(19 + k)});
    book.push_back(std::move(lines));
  }
  std::vector<std::string> texts;
  std::vector<ScannedPage> scanned;
  for (const auto& lines : book) {
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts)
    scanned.push_back(scan_page(text));
  const PageFurniture found = find_page_furniture(scanned);
  using enum FurnitureRule;
  const std::vector<FurnitureRule> expected = {
      kRepeatedOnHalf, kSlipOfRecurringHead, kCurrentHeading, kKept, kKept, kKept, kKept,
      kKept,           kPageNumber};
  EXPECT_EQ(found.lines[3], expected);
  EXPECT_EQ(found.lines[2][1], kRepeatedNearby);
  EXPECT_EQ(found.lines[2][4], kKept) << "the heading itself";
}

// Scanned pages: a head or foot the OCR reads with a slip on one page, or
// with an ornament beside it read as stray characters, is still that line;
// lines it merely resembles stay. "{n}" stands for the page's number.
TEST(PageFurniture, AHeadOrFootReadWithASlipOrStraysGoesWithTheOthers) {
  const struct {
    std::string printed;
    std::string read;  // on page `slipped`
    bool gone;
    bool foot = false;
    std::size_t slipped = 2;
    std::vector<std::size_t> on = {0, 1, 2, 3, 4, 5};  // the pages that print the line
  } cases[] = {
      // A number at the line's start: stray tokens beyond it, at most two of
      // at most two characters each.
      {"{n} Basic Layout Rules", "ee {n} Basic Layout Rules", true, true},
      {"{n} Basic Layout Rules", "eee {n} Basic Layout Rules", false, true},
      {"{n} Basic Layout Rules", "e ': {n} Basic Layout Rules", true, true},
      {"{n} Basic Layout Rules", "e e e {n} Basic Layout Rules", false, true},
      {"Basic Layout Rules {n}", "Basic Layout Rules {n} ':", true, true},
      {"{n}", "\u00A9 {n}", true, true},
      {"{n}", "\u00A9\u00A9\u00A9 {n}", false, true},
      // "Page of pages" after a title: its rest read with a slip. At most a
      // tenth of the letters: 9 letters take none, 10 one, 19 one, 20 two.
      {"Page Rules {n} / 127", "Page Ru1es {n} / 127", false},
      {"Paper Rules {n} / 127", "Paper Ru1es {n} / 127", true},
      {"Layout Rules for Pages {n} / 127", "Lagout Rules for Pages {n} / 127", true},
      {"Layout Rules for Pages {n} / 127", "Lagout Rules for Pagas {n} / 127", false},
      {"Layout Rules for Papers {n} / 127", "Lagout Rules for Papars {n} / 127", true},
      // And at most two characters, however long the line.
      {"The Basic Layout Rules of Printed Pages {n} / 127",
       "The Basic Layuot Rules of Printed Pages {n} / 127", true},
      {"The Basic Layout Rules of Printed Pages {n} / 127",
       "The Basic Layuot Rulas of Printed Pages {n} / 127", false},
      {"Widget Manual {n} / 127", "ee Widget Manua1 {n} / 127", true},
      {"A Guide to Layout {n}/127", "A Guide to Lay0ut {n}/127", true},
      // A digit changed, added or lost is another number, never a slip
      // (a head that prints its page's number with a slash is held against
      // that page's own head instead: see the page-of-pages test).
      {"Widget Manual {n} of 127", "Widget Manual {n} of 128", false},
      {"Widget Manual {n} of 127", "Widget Manual {n} of 1127", false},
      {"Widget Manual {n} of 127", "Widget Manua1 {n} of 127", true},
      // A head without the page's number: read with a digit for a letter, or
      // with strays beside a number of its own, it goes with the others ...
      {"Basic Layout Rules", "Basic Layout Ru1es", true},
      {"Chapter 3 Basic Layout Rules", "ee Chapter 3 Basic Layout Rules", true},
      {"Chapter 3 Basic Layout Rules", "Chapter 3 Basic Layout Ru1es", true},
      // ... but not another chapter's head, a title that adds a number, a
      // line without a digit that stands once (it may be the body's own), or
      // a reading far from the pages of the line it resembles.
      {"Chapter 3 Basic Layout Rules", "Chapter 8 Basic Layout Rules", false},
      {"Basic Layout Rules", "Basic Layout Rules 2", false},
      {"Basic Layout Rules", "Basic Layuot Rules", false},
      {"Basic Layout Rules", "ee Basic Layout Rules", false},
      {"Basic Layout Rules", "Basic Layout Ru1es", false, false, 5, {0, 1, 2, 5}},
      {"Basic Layout Rules", "Basic Layout Ru1es", true, false, 4, {0, 1, 2, 4}},
      // A line of the body one slip from the head: it goes with a scan.
      {"Release 2.1 Notes", "Release 2.1 notes:", true},
  };
  const auto with_number = [](std::string line, std::size_t k) {
    const std::size_t at = line.find("{n}");
    return at == std::string::npos ? line : line.replace(at, 3, std::to_string(19 + k));
  };
  for (const auto& c : cases) {
    std::vector<MistralPage> pages;
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < 6; ++k) {
      const std::string name(1, static_cast<char>('a' + k));
      std::string text = "Plain words of page " + name + " that go on and end here.\n" +
                         "More words of page " + name + " follow them.";
      lines.push_back(std::find(c.on.begin(), c.on.end(), k) == c.on.end()
                          ? std::string()
                          : with_number(k == c.slipped ? c.read : c.printed, k));
      if (!lines.back().empty())
        text = c.foot ? text + "\n\n" + lines.back() : lines.back() + "\n\n" + text;
      pages.push_back(page_of(text, static_cast<std::uint32_t>(k)));
    }
    const auto out = preprocess_ocr_pages(pages);
    // A page with a text layer reads as it prints: what differs from the
    // head is no slip, and the line stays.
    const auto born = preprocess_ocr_pages(pages, born_digital(pages));
    for (std::size_t k = 0; k < 6; ++k) {
      if (lines[k].empty())
        continue;
      const bool gone = out[k].markdown.find(lines[k]) == std::string::npos;
      EXPECT_EQ(gone, k != c.slipped || c.gone)
          << c.printed << " / " << c.read << ", page " << k << ": " << out[k].markdown;
      const bool born_gone = born[k].markdown.find(lines[k]) == std::string::npos;
      EXPECT_EQ(born_gone, k != c.slipped) << "born-digital: " << c.printed << " / " << c.read
                                           << ", page " << k << ": " << born[k].markdown;
    }
  }
}

// Scanned pages: the OCR misreads page 2's page-of-pages head, whose number
// is 21. Its slash and spaces may read as up to two other characters or as
// none; the rest of it, the page's number and the total included, may read
// with a slip of one character for each ten letters of the head, at most two.
TEST(PageFurniture, APageOfPagesHeadMisreadGoesWithTheOthers) {
  const struct {
    std::string read;  // page 2's head, or a line of its body where it has none
    bool gone;
    std::string printed = "Widget Manual {n} / 127";  // twelve letters: one slip
    bool in_body = false;
  } cases[] = {
      // The slash and its spaces read as one or two other characters, lost,
      // or three (one more than the two, as the one slip).
      {"Widget Manual 214127", true},
      {"Widget Manual 21.7127", true},
      {"Widget Manual 214127", true, "Widget Manual {n}/127"},
      {"Widget Manual 21127", true},
      {"Widget Manual 21.77127", true},
      {"Widget Manual 21.777127", false},
      // One slip: a letter, a digit of the page's number or of the total, a
      // comma after it. Two are another line.
      {"Widget Manua1 21/127", true},
      {"Widget Manual 22/127", true},
      {"Widget Manual 21/128", true},
      {"Widget Manual 21/1127", true},
      {"Widget Manual 21/127,", true},
      {"Widget Manua1 224127", false},
      {"Widget Manual 22/128", false},
      {"Widget Manual Index 21/127", false},
      // The shortest reading the head may have: a letter and the slash lost
      // (the longest is "21.77127" above).
      {"Widget Manal 21127", true},
      // Nine letters allow no slip, ten one; nineteen one, twenty two; never
      // more than two.
      {"Web Manual 21:127", true, "Web Manual {n} / 127"},
      {"Web Manual 22:127", false, "Web Manual {n} / 127"},
      {"Webs Manual 22:127", true, "Webs Manual {n} / 127"},
      {"Widget Manual Edition 20:128", false, "Widget Manual Edition {n} / 127"},
      {"Widget Manual Editions 20:128", true, "Widget Manual Editions {n} / 127"},
      {"Widget Manual for Beginners Everywhere 20:128.", false,
       "Widget Manual for Beginners Everywhere {n} / 127"},
      // Inside the body of a page whose head the OCR lost: the body's own.
      {"Widget Manual 214127", false, "Widget Manual {n} / 127", true},
      // Front matter numbered i, ii, iii: page 2's number is iii, and an
      // arabic 3 is another number.
      {"Widget Manual 34127", false, "Widget Manual {r} / 127"},
  };
  for (const auto& c : cases) {
    const auto head_of = [&](std::size_t k) {
      static const std::string kRoman[] = {"i", "ii", "iii", "iv", "v", "vi"};
      std::string head = c.printed;
      if (const std::size_t at = head.find("{r}"); at != std::string::npos)
        head.replace(at, 3, kRoman[k]);
      else
        head.replace(head.find("{n}"), 3, std::to_string(19 + k));
      return head;
    };
    std::vector<MistralPage> pages;
    for (std::size_t k = 0; k < 6; ++k) {
      std::string head = head_of(k);
      if (k == 2)
        head = c.in_body ? "" : c.read;
      std::string text = head.empty() ? "" : head + "\n\n";
      for (int line = 0; line < 12; ++line) {
        text += k == 2 && c.in_body && line == 6
                    ? c.read
                    : "Words of page " + std::to_string(k) + ", line " + std::to_string(line) + ".";
        text += "\n\n";
      }
      pages.push_back(page_of(text, static_cast<std::uint32_t>(k)));
    }
    const auto out = preprocess_ocr_pages(pages);
    EXPECT_EQ(out[2].markdown.find(c.read) == std::string::npos, c.gone)
        << c.printed << " / " << c.read << ": " << out[2].markdown;
    for (const std::size_t k : {0, 1, 3, 4, 5})
      EXPECT_EQ(out[k].markdown.find(head_of(k)), std::string::npos)
          << c.read << ", page " << k << ": " << out[k].markdown;
    // Born-digital, the line as read is what the page prints: it stays,
    // unless it is another page's head with its spaces set otherwise.
    const auto squeezed = [](std::string text) {
      std::erase(text, ' ');
      return text;
    };
    bool another_head = false;
    for (const std::size_t k : {0, 1, 3, 4, 5})
      another_head = another_head || squeezed(head_of(k)) == squeezed(c.read);
    const auto born = preprocess_ocr_pages(pages, born_digital(pages));
    EXPECT_EQ(born[2].markdown.find(c.read) == std::string::npos, another_head)
        << "born-digital: " << c.read << ": " << born[2].markdown;
    for (const std::size_t k : {0, 1, 3, 4, 5})
      EXPECT_EQ(born[k].markdown.find(head_of(k)), std::string::npos)
          << "born-digital: " << c.read << ", page " << k << ": " << born[k].markdown;
  }
}

// Scanned pages: the OCR sets a head's words apart where the page prints
// them as one, and facing pages print a head's two parts in the other order.
// Such readings are one head; a number split in two, a part without a letter
// and the same words in another order are not.
TEST(PageFurniture, AHeadReadWithItsWordsSetApartOrItsPartsSwappedGoesWithTheOthers) {
  const std::string automake = "Bertrand Garrigues Using Automake";
  const std::string spaced = "Bertrand G arrigues Using Automake";
  const std::string release = "Widget Manual Release 12";
  const std::string split = "Widget Manual Release 1 2";
  const struct {
    std::string name;
    std::vector<std::string> heads;  // per page; empty: none
    std::vector<bool> gone;
  } cases[] = {
      {"a space inside a word",
       {spaced, automake, spaced, spaced, spaced, automake},
       {true, true, true, true, true, true}},
      {"a space inside a number",
       {release, split, release, release, release, split},
       {true, false, true, true, true, false}},
      {"the parts swapped on facing pages",
       {"", "", "", "Chang, Connors Control Equals Chaos", "Control Equals Chaos Chang, Connors",
        ""},
       {false, false, false, true, true, false}},
      {"a year swapped with the title",
       {"", "", "", "Control Equals Chaos 2015", "2015 Control Equals Chaos", ""},
       {false, false, false, false, false, false}},
      {"the words in another order",
       {"", "", "", "Chang, Connors Control Equals Chaos", "Chaos Equals Control Chang, Connors",
        ""},
       {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<MistralPage> pages;
    for (std::size_t k = 0; k < c.heads.size(); ++k) {
      const std::string name(1, static_cast<char>('a' + k));
      std::string text = "Plain words of page " + name + " that go on and end here.\n" +
                         "More words of page " + name + " follow them.";
      if (!c.heads[k].empty())
        text = c.heads[k] + "\n\n" + text;
      pages.push_back(page_of(text, static_cast<std::uint32_t>(k)));
    }
    const auto out = preprocess_ocr_pages(pages);
    for (std::size_t k = 0; k < c.heads.size(); ++k) {
      if (c.heads[k].empty())
        continue;
      EXPECT_EQ(out[k].markdown.find(c.heads[k]) == std::string::npos, c.gone[k])
          << c.name << ", page " << k << ": " << out[k].markdown;
    }
  }
}

// Where nothing is furniture, the pages come out as the page stages alone
// leave them: not re-joined, "\r\n" and blank lines kept.
TEST(PageFurniture, WhereNothingIsFoundEveryPageIsAsItWas) {
  const std::vector<MistralPage> pages = {
      page_of("\r\nTable of Contents\r\n1 Introduction . . . 1\r\n7\r\n"),
      page_of("\r\n2 ASN.1 structure handling . . . 2\r\n7\r\n"),
      page_of("\r\n3 Utilities . . . 5\r\n7\r\n"),
  };
  std::vector<std::string> expected;
  for (const MistralPage& page : pages)
    expected.push_back(split_page_footnotes(replace_math_superscript(page)).markdown);
  EXPECT_EQ(markdowns(preprocess_ocr_pages(pages)), expected);
}

// The heading under a page number opens its page again, so the chapters of
// the editor and of the book start there.
TEST(PageFurniture, AHeadingUnderThePageNumberOpensItsPage) {
  const auto out = preprocess_ocr_pages(ocr_pages(furniture_books().front()));
  std::vector<std::string> openings;
  for (const MistralPage& page : out) {
    const auto heading = page_first_heading(page);
    openings.push_back(heading ? heading->text : "");
  }
  EXPECT_EQ(openings, (std::vector<std::string>{"1 Introduction", "2 ASN.1 structure handling", "",
                                                "2.3 Simple parsing", "3 Utilities", "",
                                                "3.3 Invoking asn1Decoding"}));
}

// A whole manual: R's introduction typeset from DocBook by FOP, 109 pages
// in 16 chapters and 3 appendices, each page as its text layer reads with the
// titles marked as headings (the middle of long pages left out). Beside it,
// the lines printed in each page's margins: every head or number printed on
// three pages or more must go, and nothing else.
TEST(PageFurniture, AWholeManualLosesItsHeadsAndNumbersAndNothingElse) {
  auto manual = parse_ocr_response(nimbrel::testing::read_file("testdata/docbook_manual.ocr.json"));
  ASSERT_TRUE(manual.ok()) << manual.error();
  ASSERT_GE(manual->pages.size(), 80u);
  std::vector<std::vector<std::string>> furniture(manual->pages.size());
  std::istringstream margins(nimbrel::testing::read_file("testdata/docbook_manual.furniture.tsv"));
  for (std::string line; std::getline(margins, line);) {
    const std::size_t tab = line.find('\t');
    furniture.at(std::stoul(line.substr(0, tab))).push_back(line.substr(tab + 1));
  }
  // A printed line's shape: its numbers set aside.
  const auto shape = [](std::string text) {
    static const RE2 number("\\b([0-9]+|[ivxlcdm]+)\\b");
    RE2::GlobalReplace(&text, number, "#");
    return text;
  };
  std::map<std::string, std::set<std::size_t>> pages_of_shape;
  std::size_t printed = 0;
  for (std::size_t k = 0; k < furniture.size(); ++k) {
    for (const std::string& line : furniture[k])
      pages_of_shape[shape(line)].insert(k);
    printed += furniture[k].size();
  }
  EXPECT_GE(printed, 180u);
  const auto out = preprocess_ocr_pages(manual->pages);
  ASSERT_EQ(out.size(), manual->pages.size());
  std::size_t left = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::multiset<std::string> lines_out;
    for (const std::string_view line : split_lines(out[k].markdown))
      lines_out.insert(std::string(unicode::trim(line)));
    for (const std::string& line : furniture[k]) {
      if (pages_of_shape[shape(line)].size() >= 3 && lines_out.contains(line)) {
        ++left;
        ADD_FAILURE() << "page " << k << " keeps \"" << line << "\"";
      }
    }
    // Every other line is there as the page stages alone leave it.
    const std::string staged =
        split_page_footnotes(replace_math_superscript(manual->pages[k])).markdown;
    std::multiset<std::string> others;
    for (const std::string_view line : split_lines(staged))
      others.insert(std::string(unicode::trim(line)));
    for (const std::string& line : furniture[k]) {
      if (const auto found = others.find(line); found != others.end())
        others.erase(found);
    }
    for (const std::string& line : others) {
      if (const auto found = lines_out.find(line); found != lines_out.end())
        lines_out.erase(found);
      else if (!line.empty())
        ADD_FAILURE() << "page " << k << " lost \"" << line << "\"";
    }
  }
  EXPECT_EQ(left, 0u);
}

// An indented listing or a code span that repeats at the pages' edges is code
// as much as a fenced one: nothing is found, nothing changes.
TEST(RepeatedLines, IndentedListingsAndCodeSpansAreNeverHeadOrFootLines) {
  std::vector<MistralPage> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(page_of("`asn1Parser -c file.asn`\nThe run " + std::string(1, 'a' + i) +
                                " compiles the definitions.\n\n    $ make check\n",
                            static_cast<std::uint32_t>(i)));
  }
  std::vector<std::string> expected;
  for (const MistralPage& page : pages)
    expected.push_back(split_page_footnotes(replace_math_superscript(page)).markdown);
  EXPECT_EQ(markdowns(preprocess_ocr_pages(pages)), expected);
}

TEST(Preprocess, AFootnoteMarkAsSuperscriptIsRemovedWithTheFootnotes) {
  const auto out = preprocess_ocr_pages(
      {page_of("The word$^{3}$ carries a note.\n\n[^3]: The note.\nstray line")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].markdown, "The word carries a note.");
}

}  // namespace
}  // namespace nimbrel::pdf
