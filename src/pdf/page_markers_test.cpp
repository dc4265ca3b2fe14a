/*
 * Checks the marked markdown in both directions: pages assembled with their numbers and rewired
 * picture links, and a marked text split into pages again. Pages are built in memory by page_of,
 * and the image paths are plain map entries that need no file on disk.
 */
#include "pdf/page_markers.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

MistralPage page_of(std::uint32_t index, std::string markdown) {
  MistralPage page;
  page.index = index;
  page.markdown = std::move(markdown);
  return page;
}

TEST(PageMarkers, MarkersCarryTheSourcePageNumbersInListOrder) {
  const std::vector<MistralPage> pages = {page_of(0, "a"), page_of(1, "b"), page_of(2, "c")};
  EXPECT_EQ(assemble_page_markdown(pages, {}, 5),
            "<!--NIMBREL_PAGE:5-->\na\n\n<!--NIMBREL_PAGE:6-->\nb\n\n<!--NIMBREL_PAGE:7-->\nc");
  // The number follows the index and not the place in the list: index 2 from start page 1 gives 3,
  // and it stays in front.
  EXPECT_EQ(assemble_page_markdown({page_of(2, "c"), page_of(0, "a")}, {}, 1),
            "<!--NIMBREL_PAGE:3-->\nc\n\n<!--NIMBREL_PAGE:1-->\na");
  // An empty page still gets its marker and line feed; with the blank line of the join that makes
  // three line feeds in a row.
  EXPECT_EQ(assemble_page_markdown({page_of(0, "x"), page_of(1, ""), page_of(2, "y")}, {}, 1),
            "<!--NIMBREL_PAGE:1-->\nx\n\n<!--NIMBREL_PAGE:2-->\n\n\n<!--NIMBREL_PAGE:3-->\ny");
  EXPECT_EQ(assemble_page_markdown({}, {}, 1), "");
  EXPECT_EQ(rewire_page_images(page_of(4294967295u, ""), {}, 2),
            "<!--NIMBREL_PAGE:4294967297-->\n");
}

TEST(PageMarkers, LinksOfStoredPicturesPointIntoTheImagesFolder) {
  ImageAssets images;
  images[{"img-0.jpeg", 0}].path = "/books/images/page-0001-img-0001.png";
  images[{"img-1.jpeg", 1}].path = "/books/images/page-0002-img-0001.png";
  // The path "/" has no file name, so the link falls back to its own id and becomes "images/odd".
  images[{"odd", 0}].path = "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"![](img-0.jpeg) and ![x](img-0.jpeg)",
       "![](images/page-0001-img-0001.png) and ![x](images/page-0001-img-0001.png)"},
      {"![y](img-1.jpeg)", "![y](img-1.jpeg)"},  // a picture of another page
      {"![](missing.jpeg) ![w](https://example.org/a.png)",
       "![](missing.jpeg) ![w](https://example.org/a.png)"},
      {"![t](img-0.jpeg \"title\")", "![t](img-0.jpeg \"title\")"},
      {"![multi\nline](img-0.jpeg)", "![multi\nline](images/page-0001-img-0001.png)"},
      {"![n](odd)", "![n](images/odd)"},
      {"<img src=\"img-0.jpeg\">", "<img src=\"img-0.jpeg\">"},
  };
  for (const auto& [markdown, expected] : cases) {
    EXPECT_EQ(rewire_page_images(page_of(0, markdown), images, 1),
              "<!--NIMBREL_PAGE:1-->\n" + expected)
        << markdown;
  }
}

TEST(PageMarkers, ASplitGivesThePagesBack) {
  const std::string text =
      "<!--NIMBREL_PAGE:5-->  \na\n\n<!--NIMBREL_PAGE:6-->\nb\n\n<!--NIMBREL_PAGE:7-->\n";
  const auto pages = split_page_markers(text);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].page_number, 5u);
  // The blank line that joined the pages stays in the page's text, because trimming is off by
  // default. The two spaces after the first marker are gone, as they belong to the marker's match.
  EXPECT_EQ(pages[0].markdown, "a\n\n");
  EXPECT_EQ(pages[1].page_number, 6u);
  EXPECT_EQ(pages[1].markdown, "b\n\n");
  EXPECT_EQ(pages[2].markdown, "");
}

}  // namespace
}  // namespace nimbrel::pdf
