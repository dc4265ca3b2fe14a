/*
 * Checks heading parsing, the choice of a page's opening heading, attribute filtering and the
 * marker pass, mostly through tables of input and expected output. The marker cases build their
 * selection with parse_heading_line, so they depend on the parser accepting those lines.
 */
#include "pdf/chapter_selector.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

TEST(HeadingLine, ParsesOneToFiveHashes) {
  struct Case {
    std::string input;
    std::optional<PageHeading> expected;
  };
  // The ideographic space and the no-break space show that trimming follows Unicode, not just
  // ASCII. The six-sign row and the rows without text cover the two ways a "#" line is refused.
  const std::vector<Case> cases = {
      {"#Intro", PageHeading{"#Intro", "Intro", 1}},
      {"  ## Methods  ", PageHeading{"## Methods", "Methods", 2}},
      {"\u3000### A \u00A0", PageHeading{"### A", "A", 3}},
      {"#####Word", PageHeading{"#####Word", "Word", 5}},
      {"###### Six", std::nullopt},
      {"## ", std::nullopt},
      {"#", std::nullopt},
      {"text # not", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_heading_line(c.input);
    // Must stop the test on a mismatch, since the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.input;
    if (!got)
      continue;
    EXPECT_EQ(got->line, c.expected->line);
    EXPECT_EQ(got->text, c.expected->text);
    EXPECT_EQ(got->level, c.expected->level);
  }
}

TEST(PageFirstHeading, OnlyTheFirstNonBlankLineAtLevelsOneToThree) {
  // A row without a value means that the first non-blank line settled the matter, even where a
  // valid "# A" follows it, or that the page is blank throughout.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\n\n  ## Methods  \nmore", "## Methods"},
      {"\r\n# Title\r\ntext", "# Title"},
      {"#### Deep\n# Top", std::nullopt},
      {"![img](img-0.jpeg)\n# A", std::nullopt},
      {"A paragraph\n# A", std::nullopt},
      {"#####Word", std::nullopt},
      {"   \n\u00A0", std::nullopt},
  };
  for (const auto& [markdown, line] : cases) {
    MistralPage page;
    page.markdown = markdown;
    const auto got = page_first_heading(page);
    ASSERT_EQ(got.has_value(), line.has_value()) << markdown;
    if (got) {
      EXPECT_EQ(got->line, *line);
    }
  }
}

TEST(HiddenAttributes, OnlyExactTokensGo) {
  // The near misses differ in case, in an inner blank or in a suffix, and must stay in their old
  // order.
  std::vector<std::string> tokens = {".unlisted",  "#intro",    "style=\"display:none\"",
                                     ".x",         ".Unlisted", "style=\"display: none\"",
                                     ".unlisted.y"};
  drop_hidden_attributes(tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"#intro", ".x", ".Unlisted",
                                              "style=\"display: none\"", ".unlisted.y"}));
}

// Dereferences without a check, so the line given must parse: one to five "#" signs followed by
// text.
PageHeading heading(const std::string& line) {
  return *parse_heading_line(line);
}

TEST(ChapterMarkers, SelectedHeadingsAreMarkedAndOthersUnlisted) {
  const std::string chapter = "{.chapter-marker epub-type=\"chapter\"}";
  struct Case {
    std::string text;
    std::vector<std::string> selected;
    std::string expected;
  };
  // Rows that expect only ".unlisted" still select "# Other", which may be absent from the text:
  // an empty selection would return the text untouched and test nothing. The unclosed "~~~" row
  // selects its "# comment" line and expects no mark, so code wins over selection. The rows with
  // trailing blanks and "\r\n" fix the place of the block before them.
  const std::vector<Case> cases = {
      {"## Introduction\ntext\n", {"## Introduction"}, "## Introduction " + chapter + "\ntext\n"},
      {"## Intro {#intro .unlisted}",
       {"## Intro {#intro .unlisted}"},
       "## Intro {#intro .chapter-marker epub-type=\"chapter\"}"},
      {"## Intro {#intro .unlisted}", {"# Other"}, "## Intro {#intro .unlisted}"},
      {"# A {epub-type=\"part\"}",
       {"# A {epub-type=\"part\"}"},
       "# A {epub-type=\"part\" .chapter-marker}"},
      {"### Exercises\n#hashtag\n",
       {"# Other"},
       "### Exercises {.unlisted}\n#hashtag {.unlisted}\n"},
      // A listing's comments are code, and so are braces inside a code span.
      {"```\n# comment\n```\n# Other", {"# Other"}, "```\n# comment\n```\n# Other " + chapter},
      {"~~~\n# comment\n", {"# comment"}, "~~~\n# comment\n"},
      {"## Call {`f  x`}", {"# Other"}, "## Call {`f  x`} {.unlisted}"},
      {"#\ntext", {"# Other"}, "#\ntext"},
      {"## Set {x}", {"## Set {x}"}, "## Set {x .chapter-marker epub-type=\"chapter\"}"},
      {"# Twice\n# Twice\n", {"# Twice"}, "# Twice " + chapter + "\n# Twice {.unlisted}\n"},
      {"  # A  \n", {"# A"}, "  # A " + chapter + "  \n"},
      {"# A\r\n", {"# A"}, "# A " + chapter + "\r\n"},
      {"# Hidden {style=\"display:none\" .unlisted .c}",
       {"# Hidden {style=\"display:none\" .unlisted .c}"},
       "# Hidden {.c .chapter-marker epub-type=\"chapter\"}"},
  };
  for (const auto& c : cases) {
    std::vector<PageHeading> headings;
    for (const auto& line : c.selected)
      headings.push_back(heading(line));
    EXPECT_EQ(inject_chapter_markers(c.text, headings), c.expected) << c.text;
  }
  // The early return for an empty selection: neither line becomes unlisted.
  EXPECT_EQ(inject_chapter_markers("# A\n## B", {}), "# A\n## B");
}

}  // namespace
}  // namespace nimbrel::pdf
