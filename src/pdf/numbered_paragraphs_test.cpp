/*
 * Tests the prefix reader by itself and then the whole escaping pass, both from tables. The first
 * table fixes which beginnings count as a number or range and where their dot lies. The second
 * gives complete markdown texts, many of which must come back unchanged because one condition for
 * a run is missing.
 */
#include "pdf/numbered_paragraphs.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

TEST(NumberedPrefix, ReadsSingleNumbersAndIncreasingRanges) {
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    // Counted in bytes: the en dash and the em dash take three each, which puts the dot of
    // "3–5—9." at 9.
    std::size_t dot = 0;
  };
  const std::vector<Case> cases = {
      {"7. Text", std::pair<std::uint64_t, std::uint64_t>{7, 7}, 1},
      {"8-10. Text", std::pair<std::uint64_t, std::uint64_t>{8, 10}, 4},
      {"3\u20135\u20149. Text", std::pair<std::uint64_t, std::uint64_t>{3, 9}, 9},
      {"7.\tTabbed", std::pair<std::uint64_t, std::uint64_t>{7, 7}, 1},
      {"123456789. Nine digits", std::pair<std::uint64_t, std::uint64_t>{123456789, 123456789}, 9},
      {"1234567890. Ten digits", std::nullopt},
      {"10-8. Text", std::nullopt},
      {"8-8. Text", std::nullopt},
      {"7.Text", std::nullopt},
      {"7. ", std::nullopt},
      {"7. \u00A0", std::nullopt},
      {"A7. Text", std::nullopt},
      {"7 . Text", std::nullopt},
      {"-7. Text", std::nullopt},
      {"\u0667. Text", std::nullopt},
      {"no dot", std::nullopt},
  };
  for (const auto& c : cases) {
    // The offset of 100 shows that the dot position refers to the whole markdown and not to the
    // block.
    const auto got = parse_numbered_prefix(c.text, 100, true);
    // ASSERT leaves the test on a mismatch, so c.range is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.text;
    if (!got)
      continue;
    EXPECT_EQ(got->first, c.range->first) << c.text;
    EXPECT_EQ(got->last, c.range->second) << c.text;
    EXPECT_EQ(got->dot_position, 100 + c.dot) << c.text;
    EXPECT_TRUE(got->escape);
  }
}

// The unchanged cases each break a run in a different way: no range, a gap from 6 to 8, a heading
// between, items without a blank line, or a ")" marker. The page marker is the block that may
// stand inside a run.
TEST(NumberedParagraphs, RunsWithARangeTurnListItemsIntoParagraphs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1-2. Intro\n\n3. First\n\n4. Second", "1-2. Intro\n\n3\\. First\n\n4\\. Second"},
      {"1. a\n\n2. b\n\n3. c", "1. a\n\n2. b\n\n3. c"},
      {"5-6. Text\n\n8. More", "5-6. Text\n\n8. More"},
      {"1-2. Text\n\n<!--NIMBREL_PAGE:4-->\n3. Next",
       "1-2. Text\n\n<!--NIMBREL_PAGE:4-->\n3\\. Next"},
      {"1-2. Text\n\n## Heading\n\n3. Next", "1-2. Text\n\n## Heading\n\n3. Next"},
      {"1-2. x\n\n3. a\n4. b", "1-2. x\n\n3. a\n4. b"},
      {"1-2. x\n\n3) y", "1-2. x\n\n3) y"},
      {"2019. A year of change", "2019. A year of change"},
      // The range may come after the list it qualifies.
      {"1. a\n\n2. b\n\n3-4. c", "1\\. a\n\n2\\. b\n\n3-4. c"},
      // A list item with a second paragraph is no plain entry.
      {"1-2. x\n\n3. a\n\n   more\n\n4. b", "1-2. x\n\n3. a\n\n   more\n\n4. b"},
      // A bullet list ends the run.
      {"1-2. x\n\n- b\n\n3. c", "1-2. x\n\n- b\n\n3. c"},
      // Lines the other passes take for a listing (an indented fence opens
      // it for them, not for the parser) keep their dots.
      {"    ```\n1-2. Intro\n\n3. First\n\n4. Second\n\n# H\n```",
       "    ```\n1-2. Intro\n\n3. First\n\n4. Second\n\n# H\n```"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escape_numbered_paragraphs(input), expected) << input;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
