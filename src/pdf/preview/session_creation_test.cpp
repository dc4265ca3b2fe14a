/*
 * Checks how resolved markdown becomes an editable session, first on the two pure steps and then
 * on disk. The first tests feed tables of text to split_preview_pages and build_page_blocks and
 * compare what comes back. The later ones run create_preview_session in a temporary home, then
 * look at the summary, the manifest, the page files and the images folder. The last test follows
 * the whole path: it creates a session, loads and saves each page, and exports a book from the
 * result. Pages are addressed by a zero-based index in file names, block ids and load calls, while
 * the markers carry the source page number.
 */
#include "pdf/preview/session_creation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/html_sanitizer.hpp"
#include "pdf/preview/page_editing.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

// One row of the splitting table. Each expected pair is the page number followed by the page's
// markdown, in output order; an empty list means that the text yields no page at all.
struct SplitCase {
  const char* what;
  std::string markdown;
  std::vector<std::pair<std::uint32_t, std::string>> pages;
};

TEST(SessionCreation, PagesAreSplitAtTheMarkers) {
  const SplitCase cases[] = {
      {"no marker: one untrimmed page at the start page", "  text\n", {{5, "  text\n"}}},
      {"empty text", "", {{5, ""}}},
      {"trimmed pages, text above the first marker dropped",
       "lost\n<!--NIMBREL_PAGE:7-->  \n\n a \n\n<!--NIMBREL_PAGE:8-->\nb\n",
       {{7, "a"}, {8, "b"}}},
      {"a marker right after a marker",
       "<!--NIMBREL_PAGE:1-->\n<!--NIMBREL_PAGE:2-->\nx",
       {{1, ""}, {2, "x"}}},
      {"repeated numbers stay in order",
       "<!--NIMBREL_PAGE:3-->\na\n<!--NIMBREL_PAGE:3-->\nb",
       {{3, "a"}, {3, "b"}}},
      {"only numbers above u32: no page", "<!--NIMBREL_PAGE:4294967296-->\nx", {}},
      {"a number above u32 ends the page before it",
       "<!--NIMBREL_PAGE:1-->\na\n<!--NIMBREL_PAGE:99999999999-->\nlost\n<!--NIMBREL_PAGE:2-->\nb",
       {{1, "a"}, {2, "b"}}},
      {"non-ASCII digits end the page too",
       "<!--NIMBREL_PAGE:1-->\na\n<!--NIMBREL_PAGE:\u0663-->\nz",
       {{1, "a"}}},
      {"largest number", "<!--NIMBREL_PAGE:4294967295-->\nx", {{4294967295u, "x"}}},
      {"a marker inside a line is text",
       "<!--NIMBREL_PAGE:1-->\na <!--NIMBREL_PAGE:2-->",
       {{1, "a <!--NIMBREL_PAGE:2-->"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 5 is the start page, and it shows up only in the two rows without a marker. As soon as a
    // line has the marker's form, even with a number that does not fit, it no longer serves as a
    // fallback: the 4294967296 row expects no page, not page 5.
    const auto pages = split_preview_pages(c.markdown, 5);
    // Stops the test on a wrong count, because the loop below indexes the expected pages with the
    // position of the actual ones and would read past their end if there were more.
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].page_number, c.pages[i].first);
      EXPECT_EQ(pages[i].markdown, c.pages[i].second);
    }
  }
}

// What one block must look like. An empty html means that the markup is not compared, as in the
// table row and in the row with a heading inside a list item; level is set for headings alone.
struct BlockExpect {
  std::string kind;
  std::string html;  // preview_html == export_html at creation
  std::string plain;
  std::optional<std::uint8_t> level;
};

struct BlocksCase {
  const char* what;
  std::string markdown;
  std::vector<BlockExpect> blocks;
};

TEST(SessionCreation, BlocksAreTopLevelElements) {
  // The ids in the expected markup are built from page index 3, the block's position and a picture
  // counter that restarts in each block. In the row with three pictures the first block holds
  // image-0 and image-1, and the picture after the blank line is page-3-block-1-image-0. A
  // paragraph of nothing but markdown pictures is an "image", even with alt text; any words beside
  // them make it a "paragraph".
  const BlocksCase cases[] = {
      {"picture with alt text alone",
       "![A map](images/p1.png)",
       {{"image",
         "<p><img data-preview-image-id=\"page-3-block-0-image-0\" tabindex=\"0\" "
         "src=\"images/p1.png\" alt=\"A map\" /></p>\n",
         "A map", std::nullopt}}},
      {"picture and words",
       "![A](a.png) and words",
       {{"paragraph",
         "<p><img data-preview-image-id=\"page-3-block-0-image-0\" tabindex=\"0\" src=\"a.png\" "
         "alt=\"A\" /> and words</p>\n",
         "A and words", std::nullopt}}},
      {"two pictures, then one in the next block",
       "![](a.png) ![](b.png)\n\n![](c.png)",
       {{"image",
         "<p><img data-preview-image-id=\"page-3-block-0-image-0\" tabindex=\"0\" src=\"a.png\" "
         "alt=\"\" /> <img data-preview-image-id=\"page-3-block-0-image-1\" tabindex=\"0\" "
         "src=\"b.png\" alt=\"\" /></p>\n",
         "", std::nullopt},
        {"image",
         "<p><img data-preview-image-id=\"page-3-block-1-image-0\" tabindex=\"0\" src=\"c.png\" "
         "alt=\"\" /></p>\n",
         "", std::nullopt}}},
      {"a raw img makes no image block",
       "<img src=\"a.png\"> x",
       {{"paragraph",
         "<p><img data-preview-image-id=\"page-3-block-0-image-0\" tabindex=\"0\" "
         "src=\"a.png\"> x</p>\n",
         "x", std::nullopt}}},
      {"heading with attributes",
       "# Intro {.chapter-marker}",
       {{"heading", "<h1 class=\"chapter-marker\">Intro</h1>\n", "Intro", 1}}},
      {"task list loses its boxes",
       "- [ ] one\n- [x] two",
       {{"list",
         "<ul class=\"task-list\">\n<li class=\"task-list-item\">one</li>\n"
         "<li class=\"task-list-item\">two</li>\n</ul>\n",
         "onetwo", std::nullopt}}},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", {{"table", "", "ab12", std::nullopt}}},
      {"quote around a paragraph",
       "> quoted\n> text",
       {{"paragraph", "<blockquote>\n<p>quoted\ntext</p>\n</blockquote>\n", "quoted\ntext",
         std::nullopt}}},
      {"list item holding a heading", "- # H", {{"heading", "", "H", 1}}},
      {"rule and code",
       "---\n\n```\ncode\n```",
       {{"other", "<hr />\n", "", std::nullopt},
        {"other", "<pre><code>code\n</code></pre>\n", "code", std::nullopt}}},
      {"a script in raw HTML reads as written",
       "<p>x<script>alert(1)</script></p>",
       {{"other", "<p>x&lt;script&gt;alert(1)&lt;/script&gt;</p>\n", "x<script>alert(1)</script>",
         std::nullopt}}},
      {"blank page", " \n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blocks = build_page_blocks(c.markdown, 3);
    ASSERT_EQ(blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      // Id and order both follow from the position on the page, counted from zero without gaps, so
      // they can be derived from i and need no column in the table.
      EXPECT_EQ(b.id, "page-3-block-" + std::to_string(i));
      EXPECT_EQ(b.order, i);
      EXPECT_EQ(b.kind, c.blocks[i].kind);
      if (!c.blocks[i].html.empty()) {
        EXPECT_EQ(b.preview_html, c.blocks[i].html);
      }
      EXPECT_EQ(b.export_html, b.preview_html);
      // Plain text is the text of the elements with nothing put between them: two list items give
      // "onetwo" and the table's four cells give "ab12". Pictures add their alt text, and a line
      // break at the end of a code block is dropped.
      EXPECT_EQ(b.plain_text, c.blocks[i].plain);
      EXPECT_EQ(b.heading_level, c.blocks[i].level);
    }
  }
}

// What a page opens with decides its chapter.
TEST(SessionCreation, HeadingsThatOpenAPageBecomeChapters) {
  testing::TempHome home;
  const std::string id = "5a1f9d2e-3b4c-4d5e-8f60-7a8b9c0d1e2f";
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = id;
  // Only pages 4 and 8 give a chapter. A picture with empty alt text or a rule may stand before
  // the heading, but the alt text on page 5 and the words on page 6 count as text, so the headings
  // after them do not open their pages. Page 7 does open with a heading, but level 4 is too deep.
  resolved.markdown_content =
      "<!--NIMBREL_PAGE:4-->\n![](images/a.png)\n\n## Two {.chapter-marker}\n\n"
      "<!--NIMBREL_PAGE:5-->\n![alt](images/a.png)\n\n## Not\n\n"
      "<!--NIMBREL_PAGE:6-->\nwords\n\n# Not either\n\n"
      "<!--NIMBREL_PAGE:7-->\n#### Too deep\n\n"
      "<!--NIMBREL_PAGE:8-->\n---\n\n# One\n";
  resolved.ebook_title = "T";
  resolved.start_page = 4;
  resolved.end_page = 8;
  // The result is dereferenced without a check, which holds because the id is well formed.
  const auto dir = *preview_session_dir(id);
  // The checkpoint and the PDF are put in place beforehand, so that finding them gone at the end
  // proves their removal by the creation and not just their absence.
  testing::write_file(dir / "pending_conversion.json", "{}");
  testing::write_file(dir / "selected-pages.pdf", "%PDF");
  auto summary = create_preview_session(resolved, "h-1");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->page_count, 5u);
  EXPECT_EQ(summary->first_source_page, 4u);
  EXPECT_EQ(summary->history_id, "h-1");
  ASSERT_EQ(summary->chapters.size(), 2u);
  EXPECT_EQ(summary->chapters[0].title, "Two");
  EXPECT_EQ(summary->chapters[0].level, 2);
  // The page index is the position in the session, so source page 4 is index 0 and source page 8
  // is index 4. The block is number 1 because the picture before the heading took number 0.
  EXPECT_EQ(summary->chapters[0].page_index, 0u);
  EXPECT_EQ(summary->chapters[0].block_id, "page-0-block-1");
  EXPECT_EQ(summary->chapters[0].block_order, 1u);
  EXPECT_EQ(summary->chapters[1].title, "One");
  EXPECT_EQ(summary->chapters[1].page_index, 4u);
  EXPECT_NE(summary->chapters[0].id, summary->chapters[1].id);
  EXPECT_EQ(testing::read_file(dir / "resolved_content.md"), resolved.markdown_content);
  EXPECT_FALSE(std::filesystem::exists(dir / "pending_conversion.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "selected-pages.pdf"));
  // The file name carries the index too: page_00004.json is the fifth page, source page 8, and not
  // source page 4. Finding it under committed shows that the snapshot reaches the last page.
  EXPECT_TRUE(std::filesystem::exists(dir / "committed" / "pages" / "page_00004.json"));
  auto manifest = read_preview_manifest(id);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, PreviewSessionStatus::ready);
  EXPECT_EQ(manifest->created_at, manifest->updated_at);
}

TEST(SessionCreation, OnlyUnreadableMarkersGiveASessionWithoutPages) {
  testing::TempHome home;
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = "6b2fae3f-4c5d-4e6f-9071-8b9cad1e2f30";
  // The number exceeds 4294967295, the largest a page number can hold. The marker still counts as
  // one, so the text after it belongs to no page, and the creation must succeed with zero pages
  // instead of failing.
  resolved.markdown_content = "<!--NIMBREL_PAGE:99999999999-->\nx";
  resolved.start_page = 1;
  resolved.end_page = 1;
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->page_count, 0u);
  EXPECT_FALSE(std::filesystem::exists(*preview_session_dir(resolved.conversion_id) / "pages" /
                                       "page_00000.json"));
  // Only the id differs from the conversion that has just succeeded, so the error can come from
  // nothing else. An id that would lead out of the session folder has to be refused before it is
  // used as a path.
  auto bad = resolved;
  bad.conversion_id = "../escape";
  EXPECT_EQ(create_preview_session(bad, "h").error().display(),
            "Bad Request: Invalid preview session ID");
}

// The page files are written together, but a page that cannot be written
// still ends the creation as it would one page after another: the pages
// before it in place, none after it, no manifest, no temporary file.
TEST(SessionCreation, APageThatCannotBeWrittenEndsItAfterThePagesBeforeIt) {
  testing::TempHome home;
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = "0d9c8b7a-6f5e-4d3c-8b2a-190817263544";
  resolved.start_page = 1;
  resolved.end_page = 5;
  for (int page = 1; page <= 5; ++page)
    resolved.markdown_content +=
        fmt::format("<!--NIMBREL_PAGE:{}-->\nPage {} text.\n\n", page, page);
  const auto pages = *preview_session_dir(resolved.conversion_id) / "pages";
  // A folder where page 2's file belongs: it cannot be replaced by a file.
  std::filesystem::create_directories(pages / "page_00002.json");

  auto created = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_FALSE(created.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves open the rest of the message, which depends on the system.
  EXPECT_EQ(
      created.error().display().rfind("File operation error: Failed to persist preview data: ", 0),
      0u)
      << created.error().display();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(pages))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared as a
  // list.
  std::sort(names.begin(), names.end());
  // The third name is the blocking folder itself, so just two page files were written. Comparing
  // the full list also shows that pages 4 and 5 (indexes 3 and 4) and any temporary file are
  // absent.
  EXPECT_EQ(names,
            (std::vector<std::string>{"page_00000.json", "page_00001.json", "page_00002.json"}));
  EXPECT_NE(testing::read_file(pages / "page_00001.json").find("Page 2 text."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pages.parent_path() / "session.json"));
}

// A red picture of 4 by 3 pixels.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGM4IScHRww4OQD1xwwxB+utmQAAAABJRU5Er"
    "kJggg==";

// Fills in the picture at each {png}. The loop ends because base64 text has no braces, so a
// replacement never brings in a new placeholder; 5 is the placeholder's length.
std::string with_png(std::string text) {
  for (auto at = text.find("{png}"); at != std::string::npos; at = text.find("{png}"))
    text.replace(at, 5, kPng);
  return text;
}

// Builds a conversion with one marker per entry, numbered from 1, so pages[i] becomes source page
// i + 1 and is loaded with index i. An entry must not contain a marker line of its own, or the
// indexes after it would shift.
pdf::ResolvedConversion conversion(const std::string& id, const std::vector<std::string>& pages) {
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = id;
  // Must not be blank, since finalize_preview_export refuses a session without a title.
  resolved.ebook_title = "Pictures";
  resolved.source_pdf_path = "/books/pictures.pdf";
  resolved.start_page = 1;
  resolved.end_page = static_cast<std::uint32_t>(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i)
    resolved.markdown_content += fmt::format("<!--NIMBREL_PAGE:{}-->\n{}\n\n", i + 1, pages[i]);
  return resolved;
}

// A picture the OCR text carries inline is kept as a file of the session,
// referenced as the page pictures are; one that does not decode leaves its
// alternative text. Text that only mentions such a picture stays text.
TEST(SessionCreation, InlinedPicturesBecomeSessionFiles) {
  testing::TempHome home;
  const std::string id = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  struct Case {
    const char* what;
    std::string markdown;
    const char* kind;
    std::string html;
    std::vector<const char*> files;  // of the images folder, made by this page
  };
  // All rows go into one session, each as its own page, and a row's position is the page number in
  // its expected ids and file names. Moving or inserting a row means renumbering the rows after
  // it.
  const Case cases[] = {
      {"markdown form",
       with_png("![Red square](data:image/png;base64,{png})"),
       "image",
       "<p><img data-preview-image-id=\"page-0-block-0-image-0\" tabindex=\"0\" "
       "src=\"images/page-0-block-0-inline-0.png\" alt=\"Red square\" /></p>\n",
       {"page-0-block-0-inline-0.png"}},
      {"tag form, two in a block; one in capitals is words, as in the book",
       with_png("A <img src=\"data:image/png;base64,{png}\" alt=\"chart\"> and "
                "<IMG SRC=' DATA:image/png;base64,{png}'>"),
       "paragraph",
       with_png("<p>A <img data-preview-image-id=\"page-1-block-0-image-0\" tabindex=\"0\" "
                "src=\"images/page-1-block-0-inline-0.png\" alt=\"chart\"> and &lt;IMG SRC=' "
                "DATA:image/png;base64,{png}'&gt;</p>\n"),
       {"page-1-block-0-inline-0.png"}},
      {"undecodable markdown form: its alternative text",
       "![A chart](data:image/png;base64,!!notbase64)",
       "paragraph",
       "<p>A chart</p>\n",
       {}},
      {"undecodable tag form, an HTML block: its alternative text as text",
       "<img src='data:image/gif;base64,R0lGODlh' alt='a \"b\" <c> &amp; d'>",
       "other",
       "a \"b\" &lt;c&gt; &amp; d\n",
       {}},
      {"a picture of the source's own image id and tab stop keeps only its new ones",
       with_png("<img src=\"data:image/png;base64,{png}\" data-preview-image-id=\"x\" "
                "tabindex=\"4\">"),
       "other",
       "<img data-preview-image-id=\"page-4-block-0-image-0\" tabindex=\"0\" "
       "src=\"images/page-4-block-0-inline-0.png\">\n",
       {"page-4-block-0-inline-0.png"}},
      {"code that mentions one",
       with_png("`<img src=\"data:image/png;base64,{png}\">`"),
       "paragraph",
       with_png("<p><code>&lt;img src=&quot;data:image/png;base64,{png}&quot;&gt;</code></p>\n"),
       {}},
  };
  std::vector<std::string> pages;
  for (const auto& c : cases)
    pages.push_back(c.markdown);
  auto summary = create_preview_session(conversion(id, pages), id);
  ASSERT_TRUE(summary) << summary.error().display();
  const auto images = *preview_session_dir(id) / "images";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Read back through the stored page file, so the comparison covers what was written and not
    // only what was built in memory.
    auto page = load_preview_page(id, i);
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->blocks.size(), 1u);
    EXPECT_EQ(page->blocks[0].kind, c.kind);
    EXPECT_EQ(page->blocks[0].preview_html, c.html);
    EXPECT_EQ(page->blocks[0].export_html, c.html);
    for (const char* name : c.files)
      EXPECT_EQ(testing::read_file(images / name).rfind("\x89PNG\r\n\x1a\n", 0), 0u) << name;
  }
  // Three files in all, from the first, second and fifth rows. The exact count shows that the
  // pictures that failed to decode, and those only mentioned in words or code, left no file
  // behind.
  std::size_t stored = 0;
  for (const auto& c : cases)
    stored += c.files.size();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images),
                          std::filesystem::directory_iterator{}),
            static_cast<std::ptrdiff_t>(stored));
}

// Pieces of OCR text around the pictures and markup that session creation
// must turn into something the page save and the export take back.
constexpr const char* kNastyPieces[] = {
    "![Red](data:image/png;base64,{png})",
    "<img src=\"data:image/png;base64,{png}\" alt=\"x\">",
    "<img src=data:image/png;base64,{png}>",
    "<img src=\"data:image/jpeg;base64,/9j/\" alt='broken \"jpeg\"'>",
    "![gif](data:image/gif;base64,R0lGODlhAQABAAAAACw=)",
    "<img src=\"&#100;ata:image/png;base64,{png}\">",
    "<img src=\"data:image/webp,RIFF%00%00%00%00WEBP\">",
    "<img src=\"data:image/png;base64,{png}\" data-preview-image-id=\"mine\" tabindex=\"7\">",
    "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\" alt=\"svg\">",
    "<a href=\"data:image/png;base64,{png}\">link</a>",
    "`![code](data:image/png;base64,{png})`",
    "```\n<img src=\"data:image/png;base64,{png}\">\n```",
    "<!-- <img src=\"data:image/png;base64,{png}\"> -->",
    "<<b></b>img src=\"data:image/png;base64,{png}\">",
    "<img src=\"data:image/png;base64,",
    "<p onclick=\"x()\">click <script>alert(1)</script></p>",
    "| a | ![c](data:image/png;base64,{png}) |\n|---|---|\n| <img "
    "src='data:image/png;base64,{png}'> | d |",
    "- item ![i](data:image/png;base64,{png})\n- <img src=\"data:image/gif;base64,R0lGODlh\" "
    "alt=\"<i>\">",
    "# Heading <img src=\"data:image/png;base64,{png}\">",
    "> quoted ![q](data:image/png;base64,{png} \"title\")",
    "Plain words about data:image/png;base64, and <img> in prose.",
};

// For any page text: every block creation stores saves back unchanged, and
// the book is exported from them.
TEST(SessionCreation, EveryStoredBlockSavesBackAndExports) {
  testing::TempHome home;
  // Has to exist before the session is created, because the message looked for below would be
  // logged during the creation.
  pdf::testing::LogCapture log;
  const std::string id = "4d5e6f70-8b9c-4dae-9f10-2b3c4d5e6f70";
  // The fixed seed makes each run build the same 60 pages. The standard defines the generator's
  // output, and taking remainders instead of using a library distribution keeps the choice the
  // same on every platform.
  std::mt19937 random(37);
  std::vector<std::string> pages;
  for (int page = 0; page < 60; ++page) {
    std::string text;
    const std::size_t pieces = 1 + random() % 4;
    for (std::size_t k = 0; k < pieces; ++k) {
      text += kNastyPieces[random() % std::size(kNastyPieces)];
      // The separator decides how the pieces meet: a blank line usually starts a new block, while
      // a space or a single line break can run a piece into the one before it, for instance text
      // into an unclosed tag.
      text += std::array{"\n\n", " ", "\n"}[random() % 3];
    }
    pages.push_back(with_png(text));
  }
  auto summary = create_preview_session(conversion(id, pages), id);
  ASSERT_TRUE(summary) << summary.error().display();
  // Made storable as they were built, not rescued as plain text afterwards.
  EXPECT_EQ(log.text().find("is stored as its plain text"), std::string::npos) << log.text();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = load_preview_page(id, i);
    ASSERT_TRUE(page) << page.error().display();
    // The page goes back exactly as loaded, so a refusal means that creation stored a block the
    // save does not accept. The check does not stop the loop, and it prints the page's markdown,
    // so one run reports each failing page with its source.
    auto saved = save_preview_page({id, *page});
    EXPECT_TRUE(saved) << saved.error().display() << "\n" << pages[i];
  }
  const auto out = home.root() / "books";
  // Success says more than that a file was made: build_export_markdown refuses the book if a block
  // still has a picture inlined as data.
  auto book = finalize_preview_export(id, out.string(), std::nullopt);
  ASSERT_TRUE(book) << book.error().display();
  EXPECT_TRUE(std::filesystem::exists(book->book.file_path));
}

}  // namespace
}  // namespace nimbrel::preview
