// OCR pages shaped like real manuals (listings, LaTeX sources, the OCR
// service's footnotes, tables with breaks in their cells) through the text
// passes and the EPUB writer, the book checked by EPUBCheck.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ebook_processor.hpp"
#include "pdf/code_runs.hpp"
#include "pdf/formula/formula_placement.hpp"
#include "pdf/pdf.hpp"
#include "test_support.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using brevane::testing::read_zip;
using brevane::testing::run_command;
using brevane::testing::shell_quote;
using brevane::testing::TempDir;
using brevane::testing::tool_available;
using brevane::testing::write_file;

// Sends hand-written page texts through the text passes and, in all but the footnote test, on into
// a finished EPUB. passes turns the texts into numbered pages and returns one markdown text with
// the formulas cut out of it. write_book puts their LaTeX back, converts the markdown and returns
// the joined chapters with EPUBCheck's verdict. Where a test checks both stages, it looks at the
// markdown first, so a failure shows whether the passes or the writer caused it. Building a book
// needs java and epubcheck on the machine.
std::vector<MistralPage> pages_of(const std::vector<std::string>& texts) {
  std::vector<MistralPage> pages;
  for (const std::string& text : texts) {
    MistralPage page;
    page.index = static_cast<std::uint32_t>(pages.size());
    page.markdown = text;
    pages.push_back(std::move(page));
  }
  return pages;
}

// A failure is recorded and an empty extraction returned, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then runs on and fails its own checks. The
// error is read only when the expectation fails.
FormulaExtraction passes(const std::vector<std::string>& texts) {
  auto result = run_text_passes(pages_of(texts), TextPassOptions{});
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? std::move(*result) : FormulaExtraction{};
}

struct Book {
  std::string chapters;  // every chapter file, joined
  std::string epubcheck;
  // Stays -1 when no book was written, so a test that expects 0 fails in that case too.
  int epubcheck_status = -1;
};

// Step 2 without pictures (every formula back to its LaTeX), then the writer.
Book write_book(const FormulaExtraction& extracted) {
  auto restored = restore_unresolved_formulas(extracted.markdown, extracted.formulas);
  EXPECT_TRUE(restored.ok());
  // The folder lasts only as long as this call, so all that a test needs from the book is copied
  // into strings before the return.
  TempDir dir;
  const fs::path markdown = dir.path() / "work" / "content.md";
  // If restoring failed, the markdown is used with its placeholders still in it, so the later
  // checks can still show how far the text came.
  write_file(markdown, restored.ok() ? restored->markdown : extracted.markdown);
  auto epub = brevane::convert_markdown_to_epub(markdown.string(), "Manual", "book.epub", true,
                                                {(dir.path() / "out").string()}, {});
  EXPECT_TRUE(epub) << epub.error().message();
  Book book;
  if (!epub)
    return book;
  for (const auto& [name, data] : read_zip(*epub).files) {
    // Only chapter files count: a text that appears elsewhere in the archive must not satisfy a
    // check on what the reader sees in the chapters.
    if (name.starts_with("OEBPS/chapter_"))
      book.chapters += data;
  }
  // A missing tool fails the test instead of skipping it, so the check cannot drop out unnoticed.
  EXPECT_TRUE(tool_available("epubcheck")) << "epubcheck is not installed";
  // The file found on the path is handed to java as a jar, so it must be readable as one; a plain
  // wrapper script would not work here.
  const auto check = run_command("java -jar \"$(command -v epubcheck)\" " + shell_quote(*epub));
  book.epubcheck = check.output;
  book.epubcheck_status = check.exit_code;
  return book;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Each kind of code on the page, a backtick fence, a tilde fence and two inline spans, holds text
// that would be a formula in prose: `$x$`, `\[ a \]`, `$HOME $PATH`, `x$^{2}$`. The prose around
// it holds four real formulas, so the passes have to tell the two apart by position, not by form.
TEST(BookChain, CodeComesThroughByteForByteWhileProseFormulasAreCut) {
  const std::string latex_listing =
      "```latex\n\\[ a \\]\n$x$\n\\begin{equation} y \\tag{1} \\end{equation}\n```";
  const std::string shell_listing = "~~~sh\necho $HOME $PATH\n# a comment\nx$^{2}$\n~~~";
  const std::string page =
      "# Listings\n\nProse with $a+b$ and \\(c\\) around the code.\n\n" + latex_listing +
      "\n\nThe spans `$1/2$` and `\\[...\\]` stay, while \\[ d^2 \\] is shown.\n\n" +
      shell_listing + "\n\nAfter the block $e$ ends the page.\n";
  const FormulaExtraction extracted = passes({page});

  for (const std::string& code :
       {latex_listing, shell_listing, std::string("`$1/2$`"), std::string("`\\[...\\]`")}) {
    EXPECT_TRUE(contains(extracted.markdown, code)) << code << "\n---\n" << extracted.markdown;
  }
  // Looks from the other side: the result is split into code and prose again, and no code run may
  // hold a placeholder, even one added beside text that is otherwise whole.
  for (const TextRun& run : split_code_runs(extracted.markdown)) {
    if (run.code) {
      EXPECT_FALSE(
          contains(extracted.markdown.substr(run.start, run.end - run.start), "__FORMULA_"))
          << extracted.markdown;
    }
  }
  std::vector<std::string> latex;
  for (const ExtractedFormula& formula : extracted.formulas)
    latex.push_back(formula.latex);
  // The list is not in page order: the display formula d^2 stands third on the page but comes
  // first, and the inline ones follow in the order of the text. Nothing from the code may appear
  // in it.
  EXPECT_EQ(latex, (std::vector<std::string>{"d^2", "a+b", "c", "e"}));

  const Book book = write_book(extracted);
  EXPECT_TRUE(contains(book.chapters, "<code>$1/2$</code>")) << book.chapters;
  EXPECT_TRUE(contains(book.chapters, "echo $HOME $PATH\n# a comment\nx$^{2}$\n")) << book.chapters;
  // This stands inside the LaTeX listing, so even a complete equation environment with its tag
  // stays source text.
  EXPECT_TRUE(contains(book.chapters, "\\begin{equation} y \\tag{1} \\end{equation}"));
  EXPECT_EQ(book.epubcheck_status, 0) << book.epubcheck;
  // EPUBCheck can end with status 0 and still report warnings, so its closing line is matched as
  // well.
  EXPECT_TRUE(contains(book.epubcheck, "No errors or warnings detected")) << book.epubcheck;
}

// Formulas that are not drawn come back as their LaTeX, and the book shows
// that LaTeX as written: the markdown reader must not take its backslashes
// before punctuation for escapes or its asterisks for emphasis.
TEST(BookChain, FormulasLeftAsLatexReadAsTheirLatex) {
  // The four pages cover a display formula, escaped braces, a double backslash with other escaped
  // punctuation, and asterisks that pair up within one formula and across two.
  const Book book = write_book(passes({
      "$$\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}$$",
      "The set $\\{x \\mid x \\ge 0\\}$ here.",
      "Rows $a \\\\ b$ and $\\!x\\;y\\_z\\#\\%$ end.",
      "Stars $a*b*c$ and $f^*(x) = g^*(x)$.",
  }));
  // Read as plain markdown, `\{` would lose its backslash, `\\` would become one, and the middle
  // of `a*b*c` would turn into emphasis. None of these texts holds an angle bracket or an
  // ampersand, so they can be looked for in the XHTML without entities.
  for (const char* shown :
       {"\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}", "\\{x \\mid x \\ge 0\\}",
        "a \\\\ b", "\\!x\\;y\\_z\\#\\%", "a*b*c", "f^*(x) = g^*(x)"}) {
    EXPECT_TRUE(contains(book.chapters, shown)) << shown << "\n---\n" << book.chapters;
  }
  EXPECT_EQ(book.epubcheck_status, 0) << book.epubcheck;
}

// The service writes a raised number as `${ }^{1}$`, both after a word and at the start of the
// note's line. Page two starts again at 1, so marks and notes are paired within a page. Page three
// has a line that starts like a note but no mark for it: it must stay in the body and lose only
// the number.
TEST(BookChain, NotesInTheOcrServicesFormLeaveThePagesAndTheirMarksGo) {
  const FormulaExtraction extracted = passes({
      "Body one${ }^{1}$ text.\n\nMore body.\n\n${ }^{1}$ The first note.",
      "Two marks${ }^{1}$ and${ }^{2}$ here.\n\n${ }^{1}$ Note one of page two.\n"
      "${ }^{2}$ Note two of page two.",
      "Third page body.\n\n${ }^{3}$ starts this body line, with no mark above.",
  });
  const std::string& md = extracted.markdown;
  for (const char* note : {"The first note", "Note one of page two", "Note two of page two"})
    EXPECT_FALSE(contains(md, note)) << md;
  // The mark goes without leaving a gap or a doubled space behind it.
  EXPECT_TRUE(contains(md, "Body one text.")) << md;
  EXPECT_TRUE(contains(md, "Two marks and here.")) << md;
  EXPECT_TRUE(contains(md, "starts this body line, with no mark above.")) << md;
  EXPECT_FALSE(contains(md, "<sup>")) << md;
  EXPECT_FALSE(contains(md, "^{")) << md;
  // A mark is also a well-formed inline formula, so an empty list shows that none was taken for
  // one.
  EXPECT_TRUE(extracted.formulas.empty());
}

// A table row has to stay on one line in markdown, so a break in a cell is kept as a tag, written
// `<br />` because the book is XHTML. Outside tables it becomes markdown's own hard break, two
// spaces and a line feed, and inside a code span it is text and stays as typed.
TEST(BookChain, BreaksInTableCellsKeepTheTableWhole) {
  const FormulaExtraction extracted = passes({
      "| Name | Value |\n|---|---|\n| a<br>b | c<br/>d |\n| `x<br>y` | e |\n\n"
      "A sentence<br>with a break.\n",
  });
  EXPECT_TRUE(contains(extracted.markdown, "| a<br />b | c<br />d |\n")) << extracted.markdown;
  EXPECT_TRUE(contains(extracted.markdown, "| `x<br>y` | e |")) << extracted.markdown;
  EXPECT_TRUE(contains(extracted.markdown, "A sentence  \nwith a break.")) << extracted.markdown;

  const Book book = write_book(extracted);
  std::size_t tables = 0;
  for (std::size_t at = book.chapters.find("<table"); at != std::string::npos;
       at = book.chapters.find("<table", at + 1)) {
    ++tables;
  }
  // A row broken in the middle could end the table early or start another, so the number of tables
  // is checked and not just that there is one.
  EXPECT_EQ(tables, 1u) << book.chapters;
  EXPECT_TRUE(contains(book.chapters, "<td>a<br />b</td>")) << book.chapters;
  EXPECT_TRUE(contains(book.chapters, "<td>c<br />d</td>")) << book.chapters;
  // The markdown hard break turns into a tag again in the book.
  EXPECT_TRUE(contains(book.chapters, "A sentence<br />")) << book.chapters;
  EXPECT_EQ(book.epubcheck_status, 0) << book.epubcheck;
}

// Six OCR pages of a technical manual (after the libtasn1 reference): code
// blocks broken at page ends, so a bare fence closes the foot of one page and
// opens the head of the next; a running head on most pages; headings between
// the blocks; inline formulas and names in angle brackets in the prose.
TEST(BookChain, CodeBlocksBrokenAtPageEndsStayCodeBlocks) {
  // The first five pages start with this line and the sixth does not, so the running head has to
  // be recognised without being on every page.
  const std::string head = "GNU Libtasn1 Reference Manual\n";
  const std::vector<std::string> pages = {
      head +
          "## 3.2 Invoking asn1Coding\n\nThe tool reads a definitions file of at most "
          "$2^{16}$ lines; include <stdlib.h> before its header.\n\n```\nPKIX1 { }\n"
          "DEFINITIONS IMPLICIT TAGS ::=\nBEGIN\nOtherStruct := SEQUENCE {\n```\n"
          "Chapter 3: Utilities 6",
      head +
          "```\n     x       INTEGER,\n     y       CHOICE {\n         y1 INTEGER,\n"
          "         y2 OCTET STRING },\n}\n```\n\nAnd an assignments file of $n$ lines:\n\n"
          "```\ndp MYPKIX1.Dss-Sig-Value\nr 42\n```\nChapter 3: Utilities 7",
      head +
          "```\ns 47\nother.x 66\nz (NULL)\n```\n\n## 3.3 Invoking asn1Decoding\n\n"
          "Running the command writes massif.out.<pid> beside the $k$-th input.\n\n"
          "```\n$ asn1Coding pkix.asn assign.asn1\n```\nChapter 3: Utilities 8",
      head +
          "```\nUsage: asn1Decoding [OPTION] DEFINITIONS ENCODED ASN1TYPE\n"
          "  -b, --benchmark           perform a benchmark on decoding\n```\n\n"
          "The decoder takes $\\ell \\le 2^{31} - 1$ bytes.\n\n```\n"
          "  -s, --strict              use strict DER decoding\n```\nChapter 3: Utilities 9",
      head +
          "```\n  -h, --help                display this help and exit\n```\n\n"
          "## 4.1 ASN.1 schema functions\n\nThe parser returns $0$ on success.\n\n```\n"
          "int asn1_parser2tree (const char * file, asn1_node * definitions,\n```\n"
          "Chapter 4: Function reference 10",
      "```\n        char * error_desc)\n```\n\nIt fills <filename> with the error text when "
      "$e \\ne 0$.\n\nChapter 4: Function reference 11",
  };
  // Fences are counted from the input, so the expectation follows the page texts. Here there are
  // 20, which makes 10 blocks.
  std::size_t fences_in = 0;
  for (const std::string& page : pages)
    for (std::size_t at = page.find("```"); at != std::string::npos; at = page.find("```", at + 3))
      ++fences_in;
  const FormulaExtraction extracted = passes(pages);
  std::size_t fences_out = 0;
  for (std::size_t at = extracted.markdown.find("```"); at != std::string::npos;
       at = extracted.markdown.find("```", at + 3)) {
    ++fences_out;
  }
  // An equal count shows that no fence was dropped, doubled or merged with its neighbour where the
  // running heads and page foots between the blocks were taken out.
  EXPECT_EQ(fences_out, fences_in) << extracted.markdown;
  EXPECT_FALSE(contains(extracted.markdown, "GNU Libtasn1 Reference Manual")) << extracted.markdown;
  // One formula from each page's prose. The shell prompt `$ asn1Coding` in a listing is a lone
  // dollar sign and must not open a seventh.
  EXPECT_EQ(extracted.formulas.size(), 6u);

  const Book book = write_book(extracted);
  std::size_t blocks = 0;
  for (std::size_t at = book.chapters.find("<pre>"); at != std::string::npos;
       at = book.chapters.find("<pre>", at + 1)) {
    ++blocks;
    const std::size_t end = book.chapters.find("</pre>", at);
    // Without a closing tag the slice below would run to the end of the chapters, and the search
    // for strays would report prose that is in its right place.
    ASSERT_NE(end, std::string::npos);
    const std::string block = book.chapters.substr(at, end - at);
    // If one fence were paired the wrong way round, code and prose would swap from there on. These
    // are pieces of the prose, as markup or as formula text, and finding one inside a block gives
    // that away.
    for (const char* stray : {"<h", "<p>", "$2^", "$n$", "$k$", "\\ell", "$e", "__FORMULA_"})
      EXPECT_FALSE(contains(block, stray)) << stray << " in\n" << block;
  }
  // Two fences make one block, so 20 give 10: a listing cut by a page end stays two blocks and is
  // not joined.
  EXPECT_EQ(blocks, fences_in / 2) << book.chapters;
  // The five leading spaces of the listing's first line at the head of page two must survive the
  // joining of the pages.
  EXPECT_TRUE(contains(book.chapters, "<pre><code>     x       INTEGER,\n")) << book.chapters;
  EXPECT_TRUE(contains(book.chapters, "<h2")) << book.chapters;
  // Names in angle brackets look like HTML tags; they have to reach the reader as escaped text and
  // not vanish as unknown elements.
  EXPECT_TRUE(contains(book.chapters, "massif.out.&lt;pid&gt;")) << book.chapters;
  EXPECT_TRUE(contains(book.chapters, "&lt;filename&gt;")) << book.chapters;
  EXPECT_FALSE(contains(book.chapters, "GNU Libtasn1 Reference Manual")) << book.chapters;
  EXPECT_EQ(book.epubcheck_status, 0) << book.epubcheck;
  EXPECT_TRUE(contains(book.epubcheck, "No errors or warnings detected")) << book.epubcheck;
}

}  // namespace
}  // namespace nimbrel::pdf
