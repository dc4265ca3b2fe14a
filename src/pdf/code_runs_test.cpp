/*
 * Tests the split into code and prose, the helpers that work on prose alone, and the text passes
 * built on them. Most split cases go through code_pieces, which also checks the shape of the runs.
 * The last test feeds one page with spans, a listing and numbered paragraphs through the passes
 * and demands that each changes prose and keeps every code piece.
 */
#include "pdf/code_runs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pdf/chapter_selector.hpp"
#include "pdf/formula/formula_extraction.hpp"
#include "pdf/latex_passes.hpp"
#include "pdf/markdown_cleanup.hpp"
#include "pdf/numbered_paragraphs.hpp"
#include "pdf/preprocessor.hpp"

namespace nimbrel::pdf {
namespace {

// Returns the code pieces and, along the way, checks that the runs are not empty, follow each
// other without a gap and reach the end of the text.
std::vector<std::string> code_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t covered = 0;
  for (const TextRun& run : split_code_runs(text)) {
    EXPECT_EQ(run.start, covered) << "runs leave a gap or overlap in: " << text;
    EXPECT_LT(run.start, run.end) << text;
    covered = run.end;
    if (run.code)
      pieces.emplace_back(text.substr(run.start, run.end - run.start));
  }
  EXPECT_EQ(covered, text.size()) << text;
  return pieces;
}

TEST(CodeRuns, FencedBlocksAndSpansAreCode) {
  using Pieces = std::vector<std::string>;
  // In the "\\`a` b`" row the first backtick is escaped, so the span starts at the second; with
  // two backslashes the first escapes the other and the backtick opens a span. The "~~~sh" block
  // closes at "```" because any fence line does. The "\r\n" row keeps the "\r" of the closing line
  // in the run and leaves out only the "\n".
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"plain $x$ prose\n", {}},
      {"a `b` c `d`", {"`b`", "`d`"}},
      {"``a ` b`` c", {"``a ` b``"}},
      {"` `` `", {"` `` `"}},
      {"`a`` b", {}},
      {"\\`a` b`", {"` b`"}},
      {"\\\\`a`", {"`a`"}},
      {"`a\nb`", {}},
      {"a ```b``` c", {"```b```"}},
      {"x\n```\n\\[ a \\]\n```\nafter `y`", {"```\n\\[ a \\]\n```", "`y`"}},
      {"~~~sh\n# c\n```\nz", {"~~~sh\n# c\n```"}},
      {"```\nnever closed `x`\n\nstill\n", {"```\nnever closed `x`\n\nstill\n"}},
      {"  ```\r\nx\r\n  ```\r\ny", {"  ```\r\nx\r\n  ```\r"}},
      {"``\nnot a fence\n``", {}},
      {"```", {"```"}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(code_pieces(text), expected) << text;
}

// A listing printed indented (an XML sample, a shell session) is code as the
// book's reader sees it; an indented continuation of a paragraph or a list
// item is prose.
TEST(CodeRuns, IndentedListingsAreCodeAndIndentedContinuationsAreNot) {
  using Pieces = std::vector<std::string>;
  // In the list rows the item's content starts at column 3. Seven blanks are thus four beyond it
  // and make code, with the run still starting at the line's first byte, while four blanks are
  // only one beyond it and continue the item. An indented line right after a paragraph line
  // continues that paragraph, but after the page marker comment it is code.
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"Example:\n\n    <glob pattern=\"*.diff\"/><br>\n    $HOME and $PATH\n\nAfter.",
       {"    <glob pattern=\"*.diff\"/><br>\n    $HOME and $PATH"}},
      {"    first\n\n\n    after blanks\n\n\nz `c`", {"    first\n\n\n    after blanks", "`c`"}},
      {"\t<i>tab</i>", {"\t<i>tab</i>"}},
      {"a\r\n\r\n    b\r\n\r\nc", {"    b\r"}},
      {"<!--NIMBREL_PAGE:2-->\n    <b>x</b>\n", {"    <b>x</b>"}},
      {"1. item\n\n       <b>code in the item</b>\n", {"       <b>code in the item</b>"}},
      {"para\n    lazy <b>continuation</b>", {}},
      {"- item\n\n    continued <b>paragraph</b>", {}},
      {"1. item\n\n    continued <b>paragraph</b>", {}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(code_pieces(text), expected) << text;

  // The passes that once rewrote such a listing leave it as printed.
  const std::string listing =
      "Example:\n\n    <mime-type type=\"text/x-diff\"><br>\n      <i>x</i> $HOME and "
      "$PATH\n    </mime-type>\n\nAfter.";
  EXPECT_EQ(clean_html_tags(listing), listing);
  auto extracted = extract_formulas(listing);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(extracted.ok());
  EXPECT_EQ(extracted->markdown, listing);
  EXPECT_TRUE(extracted->formulas.empty());
}

TEST(CodeRuns, ProseMatchesStayOutOfCodeAndSeeTheWholeLine) {
  // The class allows backticks, so over the whole text the pattern would match from "$5" across
  // the span to the "$" of "$6". Searching each prose run separately prevents this, as neither
  // side holds two dollar signs.
  const RE2 formula("\\$[^$\\n]+\\$");
  EXPECT_EQ(replace_all_literal_in_prose(formula, "$a$ `$b$` $c$\n```\n$d$\n```\n$e$", "F"),
            "F `$b$` F\n```\n$d$\n```\nF");
  // Two dollar signs on either side of a span are no formula.
  EXPECT_EQ(replace_all_literal_in_prose(formula, "cost $5 `x` and $6", "F"), "cost $5 `x` and $6");
  // "$" at the end of a prose run before a span on the same line is no line end.
  const RE2 lone_line("(?m)^\\$y\\$$");
  // The first "$y$" ends its prose run but not its line, so the anchored pattern passes it by; the
  // second fills its line and is replaced.
  EXPECT_EQ(replace_all_literal_in_prose(lone_line, "$y$`c`\n$y$", "L"), "$y$`c`\nL");

  const std::string text = "a `b` c";
  const auto runs = split_code_runs(text);
  // The span covers bytes 2 to 4, so both backticks count as code and the blanks around them do
  // not.
  for (std::size_t pos = 0; pos < text.size(); ++pos)
    EXPECT_EQ(in_code(runs, pos), pos >= 2 && pos <= 4) << pos;

  // The added bar shows where each prose run ends: the pass is called once before and once after
  // the span.
  EXPECT_EQ(map_prose("x `x` x", [](std::string_view prose) { return std::string(prose) + "|"; }),
            "x |`x` x|");
}

// Prose that every pass below rewrites, and code that holds what each pass
// looks for.
constexpr std::string_view kBookPage =
    R"md(5-6. Prose <p>para</p> <b>bold</b> line<br>next $^{2}$ <sup>3</sup> [^4] \[ a \] \(b\) $$c \tag{1}$$ $y$

7. Next `<b>x</b><br>$^{2}$<sup>3</sup>[^4]\[ a \]\(b\)$$c \tag{1}$$ $y$` `\[` open

8. More

# Heading
## Other {`a  b`}

$$e$$ (2)

```sh
# comment <b>x</b><br> $^{2}$ <sup>3</sup> [^4] \[ a \] \(b\) $$c \tag{1}$$ $z$
$$e$$ (2)
$w$ (3)
```

    ```
1-2. Intro

3. First

4. Second
    ```

Last line of prose \] and $v$.
[^1]: the note.
)md";

TEST(CodeRuns, EveryPassLeavesCodeAsItStands) {
  // Adapts a pass over a page to the text-to-text form of the table, so that one loop can run them
  // all.
  const auto page_pass = [](MistralPage (*pass)(MistralPage)) {
    return [pass](std::string_view text) {
      MistralPage page;
      page.markdown = std::string(text);
      return pass(std::move(page)).markdown;
    };
  };
  const std::vector<std::pair<const char*, std::function<std::string(std::string_view)>>> passes = {
      {"replace_math_superscript", page_pass(replace_math_superscript)},
      {"split_page_footnotes", page_pass(split_page_footnotes)},
      {"strip_footnote_markers", strip_footnote_markers},
      {"clean_html_tags", clean_html_tags},
      {"escape_numbered_paragraphs", escape_numbered_paragraphs},
      {"add_hard_line_breaks", add_hard_line_breaks},
      {"inject_chapter_markers",
       [](std::string_view text) {
         // Selects one heading, since an empty selection would leave the text unchanged. "##
         // Other" becomes unlisted, and the two blanks inside its code span must survive.
         return inject_chapter_markers(text, {*parse_heading_line("# Heading")});
       }},
      {"normalize_latex_delimiters", normalize_latex_delimiters},
      {"convert_equation_tags", convert_equation_tags},
      {"restructure_numbered_formulas", restructure_numbered_formulas},
      {"extract_formulas",
       [](std::string_view text) {
         auto result = extract_formulas(text);
         // A failed extraction gives an empty text, in which the first code piece cannot be found,
         // so the test fails.
         return result.ok() ? result->markdown : std::string();
       }},
  };
  // The page's indented "```" lines are fence lines despite their four blanks, so the numbered
  // paragraphs between them are code that escape_numbered_paragraphs must not touch.
  const std::string_view input = kBookPage;
  for (const auto& [name, pass] : passes) {
    const std::string output = pass(input);
    // Without this check a pass that does nothing would succeed, as it trivially keeps the code.
    EXPECT_NE(output, input) << name << " changed no prose";
    std::size_t found = 0;
    for (const TextRun& run : split_code_runs(input)) {
      if (!run.code)
        continue;
      const std::string_view code = input.substr(run.start, run.end - run.start);
      // Searches on from the end of the last piece found, so the pieces must appear in their old
      // order and an equal piece that occurs twice needs two copies.
      found = output.find(code, found);
      ASSERT_NE(found, std::string::npos) << name << " rewrote " << code << "\n---\n" << output;
      found += code.size();
    }
  }
}

}  // namespace
}  // namespace nimbrel::pdf
