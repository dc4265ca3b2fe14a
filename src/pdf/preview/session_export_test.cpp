// The book's markdown as the export writes it from pages and chapters, and
// the two texts it carries: chapter titles and the typography's stylesheet.
#include "pdf/preview/session_export.hpp"

#include <gtest/gtest.h>

namespace nimbrel::preview {
namespace {

// The id has the same form as the block_id built in chapter(), so a block and a chapter given the
// same page and order refer to each other: block(1, 0, ...) gets "page-1-block-0". Change both
// formats together.
PreviewBlock block(std::uint64_t page, std::uint64_t order, std::string html) {
  PreviewBlock b;
  b.id = "page-" + std::to_string(page) + "-block-" + std::to_string(order);
  b.order = order;
  b.export_html = std::move(html);
  return b;
}

// The page is stored both as page_index and inside block_id, so a chapter made here cannot
// disagree with itself about where it belongs.
PreviewChapter chapter(std::uint64_t page, std::uint64_t order, std::string title,
                       std::uint8_t level) {
  PreviewChapter c;
  c.page_index = page;
  c.block_id = "page-" + std::to_string(page) + "-block-" + std::to_string(order);
  c.block_order = order;
  c.title = std::move(title);
  c.level = level;
  return c;
}

TEST(SessionExport, MarkdownFollowsPageAndBlockOrderWithChapterLines) {
  // Stored out of order on purpose: the export sorts pages and blocks.
  PreviewPage second{1, 8, false, {block(1, 1, "<p>Late</p>"), block(1, 0, "  <p>Early</p>\n")}};
  // The second block holds only whitespace, so it must add neither text nor blank lines to the
  // result.
  PreviewPage first{0, 7, false, {block(0, 0, "<p>Opening</p>"), block(0, 1, " \n\t")}};
  PreviewPage skipped{2, 9, true, {block(2, 0, "<p>Left out</p>")}};
  const std::vector<PreviewChapter> chapters = {
      chapter(0, 0, "First", 1),
      chapter(0, 1, "Blank block", 2),  // its block is empty: no chapter line
      chapter(1, 0, " Deep ", 3),
      chapter(2, 0, "Excluded page", 1),
  };
  // Pages go in as 2, 1, 0, so output that merely kept the input order would fail the comparison
  // below.
  auto text = build_export_markdown({skipped, second, first}, chapters);
  ASSERT_TRUE(text) << text.error().display();
  // The text opens with a marker heading that has no title, ahead of the first real chapter. Level
  // 3 gives "###", " Deep " loses its outer spaces, and each block is trimmed and followed by one
  // empty line. The excluded page leaves neither its block nor its chapter line.
  EXPECT_EQ(*text,
            "# {.chapter-marker .preview-toc-anchor}\n\n"
            "# First {.chapter-marker .preview-toc-anchor}\n\n<p>Opening</p>\n\n"
            "### Deep {.chapter-marker .preview-toc-anchor}\n\n<p>Early</p>\n\n"
            "<p>Late</p>\n\n");
}

TEST(SessionExport, RefusesBooksWithoutContentOrWithInlinedPictures) {
  // The error text is compared with display(), so it includes the "Bad Request: " prefix.
  struct Case {
    const char* what;
    std::vector<PreviewPage> pages;
    const char* error;
  };
  const Case cases[] = {
      {"every page excluded",
       {PreviewPage{0, 1, true, {block(0, 0, "<p>a</p>")}}},
       "Bad Request: Keep at least one page of content before exporting"},
      {"only blank blocks",
       {PreviewPage{0, 1, false, {block(0, 0, "\n \n")}}},
       "Bad Request: Keep at least one page of content before exporting"},
      {"no pages", {}, "Bad Request: Keep at least one page of content before exporting"},
      {"inlined picture",
       {PreviewPage{0, 1, false, {block(0, 0, "<img src=\"data:image/png;base64,AA\"/>")}}},
       "Bad Request: Preview image data was not normalized before export"},
  };
  for (const auto& c : cases) {
    auto text = build_export_markdown(c.pages, {});
    // ASSERT rather than EXPECT: it leaves the test at once, so error() is not read from a result
    // that holds text.
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().display(), c.error) << c.what;
  }
  // An inlined picture on a page left out does not matter.
  EXPECT_TRUE(build_export_markdown(
      {PreviewPage{0, 1, true, {block(0, 0, "<img src=\"data:image/png;base64,AA\"/>")}},
       PreviewPage{1, 2, false, {block(1, 0, "<p>b</p>")}}},
      {}));
}

// In Markdown, an HTML block opened by a tag such as <ol> ends at the first blank line, and the
// rest would be parsed as Markdown. Replacing the first character of a blank line with its numeric
// entity makes the line non-blank while the browser still shows the same whitespace. In "a\n\nb"
// the second newline becomes &#10;, and in "\n  \n" only the first of the two spaces becomes
// &#32;. The line "\tb" has text, so its tab stays.
TEST(SessionExport, BlankLinesInABlockNoLongerEndItsHtml) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>one line</p>", "<p>one line</p>"},
      {"<ol>\n<li><pre><code>a\n\nb\n</code></pre>\n</li>\n</ol>",
       "<ol>\n<li><pre><code>a\n&#10;b\n</code></pre>\n</li>\n</ol>"},
      {"<pre><code>a\n\n\nb</code></pre>", "<pre><code>a\n&#10;&#10;b</code></pre>"},
      {"<blockquote>\n<pre><code>a\n  \n\tb\n \t\nc</code></pre>\n</blockquote>",
       "<blockquote>\n<pre><code>a\n&#32; \n\tb\n&#32;\t\nc</code></pre>\n</blockquote>"},
      {"<pre><code>a\r\n\r\nb</code></pre>", "<pre><code>a\r\n&#13;\nb</code></pre>"},
  };
  for (const auto& [html, kept] : cases)
    EXPECT_EQ(keep_one_html_block(html), kept) << html;
}

TEST(SessionExport, ChapterTitlesShowTheirCharactersLiterally) {
  // Existing backslashes are escaped too, so "\*" becomes "\\\*" and still reads as a backslash
  // and a star. A newline turns into a space because the heading must stay on one line. Escaping
  // "&" keeps "&amp;" from being decoded to a bare ampersand, while ">" passes unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"  Plain title \t", "Plain title"},
      {"*stars* _under_ [link] #1", "\\*stars\\* \\_under\\_ \\[link\\] \\#1"},
      {"back\\slash\\*", "back\\\\slash\\\\\\*"},
      {"two\nlines", "two lines"},
      {"Ünïcode — ok", "Ünïcode — ok"},
      {"The `malloc` call", "The \\`malloc\\` call"},
      {"<stdlib.h> & <b>bold</b>", "\\<stdlib.h> \\& \\<b>bold\\</b>"},
      {"AT&amp;T ~~old~~", "AT\\&amp;T \\~\\~old\\~\\~"},
  };
  for (const auto& [title, escaped] : cases)
    EXPECT_EQ(escape_chapter_title(title), escaped) << title;
}

TEST(SessionExport, StylesheetCarriesTheSessionTypography) {
  // This part is the same for any settings; only the body rule before it varies.
  const std::string tail =
      "h1, h2, h3, h4, h5, h6 { font-family: inherit; }\n"
      "p { margin: 0; text-indent: 1.5em; }\n"
      "h1 + p, h2 + p, h3 + p, h4 + p, h5 + p, h6 + p, li p, blockquote p { text-indent: 0; }\n"
      ".preview-toc-anchor { display: none !important; }";
  EXPECT_EQ(preview_stylesheet({"serif", 100, 1.6F}),
            "body { font-family: serif; font-size: 100%; line-height: 1.6; }\n" + tail);
  // A whole number keeps its decimal, "2.0" and not "2".
  EXPECT_EQ(preview_stylesheet({"monospace", 120, 2.0F}),
            "body { font-family: monospace; font-size: 120%; line-height: 2.0; }\n" + tail);
  // The 65 characters reach exactly through "1.4;", so this case checks the body values without
  // the tail.
  EXPECT_EQ(preview_stylesheet({"sans-serif", 90, 1.4F}).substr(0, 65),
            "body { font-family: sans-serif; font-size: 90%; line-height: 1.4;");
}

}  // namespace
}  // namespace nimbrel::preview
