/*
 * Checks XML escaping, the nesting of table-of-contents entries and the EPUB container against
 * exact expected text. The container tests feed a fresh EpubContainer through its set and add
 * calls, then search the package document, NCX or navigation document it builds from them; one
 * test also generates the whole ZIP and reads it back with libzip. Two helpers make results easy
 * to compare: one prints a nested tree as a line of text, the other lists an archive's entries.
 * All of it runs in memory, and no state passes from one test to the next.
 */
#include "epub_container.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <sstream>
#include <string>
#include <vector>

#include "xml_escape.hpp"

namespace brevane {
namespace {

// Element text keeps its quotes, a double-quoted value loses the double
// quote, text for either kind of value loses both; the rest alike.
TEST(XmlEscape, ReplacesTheMarkupCharactersAndTheChosenQuotes) {
  struct Case {
    XmlQuotes quotes;
    const char* escaped;
  };
  // The text already holds "&amp;", and each expected value turns that into "&amp;amp;": escaping
  // knows nothing of earlier escaping, so a text must go through it exactly once.
  const std::string text = "a&b <c> \"d\" 'e' &amp;";
  const Case cases[] = {
      {XmlQuotes::none, "a&amp;b &lt;c&gt; \"d\" 'e' &amp;amp;"},
      {XmlQuotes::double_quote, "a&amp;b &lt;c&gt; &quot;d&quot; 'e' &amp;amp;"},
      {XmlQuotes::both, "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; &amp;amp;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape(text, c.quotes), c.escaped);
    // Starting from a non-empty string shows that the appending form keeps what `out` already
    // holds.
    std::string out = "kept:";
    append_xml_escaped(out, text, c.quotes);
    EXPECT_EQ(out, std::string("kept:") + c.escaped);
  }
  EXPECT_EQ(xml_escape("plain é"), "plain é");
}

// The nesting written as text: "a(b c) d" means b and c are children of a.
std::string outline(const std::vector<TocNode>& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    // Each recursion starts with its own empty string, so the space goes between siblings only,
    // never right after an opening bracket.
    if (!out.empty()) {
      out += ' ';
    }
    out += node.entry.title;
    if (!node.children.empty()) {
      out += '(';
      out += outline(node.children);
      out += ')';
    }
  }
  return out;
}

TEST(TocNestingTest, NestsByLevel) {
  // Letters follow the input order, so {1, 3, 2} is a=1, b=3, c=2: b goes below a despite the
  // skipped level, and c, whose level is not above b's, becomes b's sibling. An early deep entry
  // stays at the top, as a and b do in {3, 2, 1, 2}.
  const std::vector<std::pair<std::vector<int>, std::string>> cases = {
      {{1, 3, 2}, "a(b c)"},       {{2, 1}, "a b"},
      {{1, 2, 3, 1}, "a(b(c)) d"}, {{1, 3, 3, 2, 1}, "a(b c d) e"},
      {{3, 2, 1, 2}, "a b c(d)"},  {{2, 3, 1}, "a(b) c"},
      {{1, 1, 2, 2}, "a b(c d)"},  {{}, ""},
  };
  for (const auto& [levels, expected] : cases) {
    std::vector<TocEntry> entries;
    for (size_t i = 0; i < levels.size(); ++i) {
      entries.push_back(
          {std::string(1, static_cast<char>('a' + i)), "x.xhtml", static_cast<uint8_t>(levels[i])});
    }
    EXPECT_EQ(outline(nest_toc_entries(entries)), expected);
  }
}

// The body is a stub, as these tests look at names, titles and levels. The `false` is title_page;
// toc_title_in_english keeps its default.
ContentDocument chapter(const std::string& name, std::optional<std::string> title, uint8_t level) {
  return {name, "<html/>", std::move(title), level, false};
}

TEST(EpubContainerTest, NavAndNcxFollowTheNesting) {
  EpubContainer container;
  ASSERT_TRUE(container.set_metadata("title", "Book"));
  ASSERT_TRUE(container.add_content({"title.xhtml", "<html/>", "Title Page", 1, true}));
  // Level 3 straight after a level 1 entry lands directly below it. The NCX depth expected further
  // down is therefore 2, the depth of the tree, not the highest level number.
  ASSERT_TRUE(container.add_content(chapter("chapter_001.xhtml", "Deep", 3)));
  ASSERT_TRUE(container.add_content(chapter("chapter_002.xhtml", std::nullopt, 1)));
  ASSERT_TRUE(container.add_content(chapter("chapter_003.xhtml", "Top & <1>", 1)));
  const std::string nav = container.nav_document();
  EXPECT_NE(nav.find("<li><a href=\"title.xhtml\">Title Page</a>\n        <ol>\n"
                     "          <li><a href=\"chapter_001.xhtml\">Deep</a></li>\n        </ol>\n"),
            std::string::npos)
      << nav;
  EXPECT_NE(nav.find("<li><a href=\"chapter_003.xhtml\">Top &amp; &lt;1&gt;</a></li>"),
            std::string::npos);
  EXPECT_EQ(nav.find("chapter_002"), std::string::npos);
  EXPECT_NE(nav.find("<a epub:type=\"titlepage\" href=\"title.xhtml\">Title Page</a>"),
            std::string::npos);
  const std::string ncx = container.ncx_document();
  EXPECT_NE(ncx.find("<meta name=\"dtb:depth\" content=\"2\"/>"), std::string::npos);
  EXPECT_NE(ncx.find("<text>Top &amp; &lt;1&gt;</text>"), std::string::npos);
  const std::string opf = container.package_document();
  // The untitled chapter has no table-of-contents entry but still counts as a document, so the
  // fourth one added is looked up as doc-4.
  EXPECT_LT(opf.find("<itemref idref=\"doc-1\"/>"), opf.find("<itemref idref=\"doc-4\"/>"));
}

TEST(EpubContainerTest, BookWithoutTitledDocumentsStillHasATableOfContentsEntry) {
  EpubContainer container;
  ASSERT_TRUE(container.set_metadata("title", "Only <Pictures>"));
  // One title is absent and the next is empty. Both count as untitled, so the table of contents
  // falls back to an entry with the book's title that leads to the first document.
  ASSERT_TRUE(container.add_content(chapter("chapter_001.xhtml", std::nullopt, 1)));
  ASSERT_TRUE(container.add_content(chapter("chapter_002.xhtml", "", 1)));
  EXPECT_NE(container.nav_document().find(
                "<li><a href=\"chapter_001.xhtml\">Only &lt;Pictures&gt;</a></li>"),
            std::string::npos);
  EXPECT_NE(container.ncx_document().find("<content src=\"chapter_001.xhtml\"/>"),
            std::string::npos);
}

TEST(EpubContainerTest, MetadataIsEscaped) {
  EpubContainer container;
  ASSERT_TRUE(container.set_metadata("title", "A & B <C> \"D\""));
  ASSERT_TRUE(container.set_metadata("author", "O'Neil & Co"));
  // A key other than the three known ones is an error, not quietly ignored.
  EXPECT_FALSE(container.set_metadata("publisher", "x"));
  const std::string opf = container.package_document();
  EXPECT_NE(opf.find("<dc:title>A &amp; B &lt;C&gt; &quot;D&quot;</dc:title>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:creator>O&apos;Neil &amp; Co</dc:creator>"), std::string::npos);
}

TEST(EpubContainerTest, EntryNamesStayInsideTheContentFolder) {
  EpubContainer container;
  // In turn: a climb at the front, one folder down and two up, a root, a drive, backslashes as
  // separators, and no name at all.
  for (const char* path :
       {"../x.png", "images/../../x.png", "/etc/x.png", "C:/x.png", "a\\..\\..\\b.png", ""}) {
    EXPECT_FALSE(container.add_resource(path, "x", "image/png")) << path;
  }
  EXPECT_TRUE(container.add_resource("images/a.png", "x", "image/png"));
  // The same file written another way is one entry.
  EXPECT_TRUE(container.add_resource("./images/a.png", "x", "image/png"));
  std::istringstream cover("c");
  EXPECT_TRUE(container.add_cover_image("cover.png", cover, "image/png"));
  // A picture may not take the cover's or the package's own names.
  EXPECT_FALSE(container.add_resource("cover.png", "x", "image/png"));
  EXPECT_FALSE(container.add_content(chapter("../chapter.xhtml", "x", 1)));
  const std::string opf = container.package_document();
  // The "./" spelling was accepted above, but the manifest must list the picture under its
  // normalised path.
  EXPECT_EQ(opf.find("href=\"./images"), std::string::npos);
}

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  int extra_fields = 0;
};

std::vector<ZipEntry> zip_entries(const std::string& bytes) {
  std::vector<ZipEntry> entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds, so a failed open leaves it to be
    // freed here; otherwise zip_close releases it.
    zip_source_free(source);
    return entries;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    entries.push_back({stat.name, stat.comp_method,
                       zip_file_extra_fields_count(archive, static_cast<zip_uint64_t>(i),
                                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL)});
  }
  zip_close(archive);
  return entries;
}

TEST(EpubContainerTest, MimetypeFirstAndStoredEverythingElseDeflated) {
  EpubContainer container;
  ASSERT_TRUE(container.set_metadata("title", "Book"));
  ASSERT_TRUE(container.set_stylesheet("body {}"));
  ASSERT_TRUE(container.add_resource("images/a.png", std::string(100, 'x'), "image/png"));
  ASSERT_TRUE(container.add_content(chapter("chapter_001.xhtml", "One", 1)));
  std::string bytes;
  ASSERT_TRUE(container.generate(bytes));
  // The mimetype's bytes sit right after its local header, as readers expect.
  EXPECT_EQ(bytes.substr(30, 8 + 20), "mimetypeapplication/epub+zip");
  const auto entries = zip_entries(bytes);
  // The mimetype, four generated files, and the style sheet, picture and chapter added above.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
  EXPECT_EQ(entries[0].extra_fields, 0);
  std::vector<std::string> names;
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    names.push_back(entries[i].name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"META-INF/container.xml", "OEBPS/content.opf",
                                      "OEBPS/toc.ncx", "OEBPS/nav.xhtml", "OEBPS/stylesheet.css",
                                      "OEBPS/images/a.png", "OEBPS/chapter_001.xhtml"}));
}

TEST(EpubContainerTest, GenerateRefusesABookWithoutDocuments) {
  EpubContainer container;
  std::string bytes;
  EXPECT_FALSE(container.generate(bytes));
}

}  // namespace
}  // namespace brevane
