/*
 * Runs Markdown through the chapter splitter, chapter HTML through its two rewriting steps, and
 * pictures, covers, stylesheets and page templates through the functions that build the book's
 * parts. Several tests loop over a table of inputs and stream the input or case name into the
 * failure message, so a failing row can be found. The picture tests share a fixture that copies
 * sample files into a temporary folder from a relative testdata path, so they need the working
 * directory that holds testdata. Where warnings matter, the log capture is created before the call
 * whose output it checks.
 */
#include "epub_generator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub_container.hpp"
#include "test_support.hpp"

namespace brevane {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The part of a chapter that the split tests compare: no HTML, just title and heading level. The
// defaulted equality lets whole vectors be compared at once, so a missing, extra or reordered
// chapter fails as well.
struct ChapterShape {
  std::string title;
  int level;
  bool operator==(const ChapterShape&) const = default;
};

std::vector<ChapterShape> shapes(const std::vector<EpubChapter>& chapters) {
  std::vector<ChapterShape> out;
  out.reserve(chapters.size());
  for (const auto& chapter : chapters) {
    out.push_back({chapter.title, chapter.level});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChapterShape. Without it a mismatch would be printed as raw bytes.
void PrintTo(const ChapterShape& shape, std::ostream* os) {
  *os << "{\"" << shape.title << "\", " << shape.level << "}";
}

struct SplitCase {
  const char* name;
  const char* markdown;
  std::vector<ChapterShape> expected;
};

TEST(ChapterSplitTest, TitlesAndLevels) {
  // Two ways of splitting show in these rows. If a heading carries the exact class chapter-marker,
  // marked headings of whatever level split the text and unmarked ones do not; otherwise level-1
  // headings split it. An untitled chapter has an empty title in the first way and a number in the
  // second, counted over all chapters: "Lead." is 1 and "One" is 2, so the bare "#" becomes
  // "Chapter 3". Text with nothing in it still gives one chapter, "Content".
  const std::vector<SplitCase> cases = {
      {"empty marked heading, then a marked level-2 heading",
       "# {.chapter-marker .preview-toc-anchor}\n\nOne.\n\nTwo.\n\n## Intro {.chapter-marker "
       ".preview-toc-anchor}\n\nThree.\n",
       {{"", 1}, {"Intro", 2}}},
      {"text before the first marker is an untitled chapter",
       "Preface.\n\n# Start {.chapter-marker}\n\nBody.\n",
       {{"", 1}, {"Start", 1}}},
      {"two markers in a row",
       "# A {.chapter-marker}\n## B {.chapter-marker}\n\nText.\n",
       {{"A", 1}, {"B", 2}}},
      {"title keeps emphasis text, drops code",
       "# A *b* `c` {.chapter-marker}\n\nx\n",
       {{"A b ", 1}}},
      {"unmarked headings stay inside the chapter",
       "# A {.chapter-marker}\n\n# Not a chapter\n\n### B {.chapter-marker}\n",
       {{"A", 1}, {"B", 3}}},
      {"marker among other classes counts",
       "# A {.x .chapter-marker .y}\n\n# B {.chapter-marker}\n",
       {{"A", 1}, {"B", 1}}},
      {"chapter-markers class does not count: split at level-1 headings",
       "# A {.chapter-markers}\n\ntext\n\n# B\n",
       {{"A", 1}, {"B", 1}}},
      {"level-1 split names untitled chapters by number",
       "Lead.\n\n# One\n\nText.\n\n#\n\nMore.\n",
       {{"Chapter 1", 1}, {"One", 1}, {"Chapter 3", 1}}},
      {"level-2 headings do not split", "# One\n\n## Sub\n\nx\n", {{"One", 1}}},
      {"empty text", "", {{"Content", 1}}},
      {"blank text", "\n\n   \n", {{"Content", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shapes(split_markdown_into_chapters(c.markdown)), c.expected) << c.name;
  }
}

// Covers the HTML that the shape comparison leaves out: a marked heading stays as the first
// element of its chapter, and the epub-type attribute of the Markdown comes out as epub:type.
TEST(ChapterSplitTest, EveryChapterStartsWithItsMarkedHeading) {
  const auto chapters = split_markdown_into_chapters(
      "Before.\n\n# A {.chapter-marker epub-type=\"chapter\"}\n\nText *a*.\n\n## B "
      "{.chapter-marker}\n\n![p](images/p.png)\n");
  // An ASSERT, because the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(chapters.size(), 3u);
  EXPECT_EQ(chapters[0].html, "<p>Before.</p>\n");
  EXPECT_EQ(chapters[1].html,
            "<h1 class=\"chapter-marker\" epub:type=\"chapter\">A</h1>\n<p>Text <em>a</em>.</p>\n");
  EXPECT_EQ(chapters[2].html,
            "<h2 class=\"chapter-marker\">B</h2>\n<p><img src=\"images/p.png\" alt=\"p\" /></p>\n");
}

// The fallback title is metadata only: the chapter is called "Content", yet no heading is added to
// its HTML.
TEST(ChapterSplitTest, EmptyFileGivesOneEmptyContentChapter) {
  const auto chapters = split_markdown_into_chapters("");
  ASSERT_EQ(chapters.size(), 1u);
  EXPECT_EQ(chapters[0].title, "Content");
  EXPECT_EQ(chapters[0].html, "");
}

TEST(CleanChapterHtmlTest, Rewrites) {
  // Void elements are closed with " /" unless they already are, and a stray end tag of br is
  // dropped. Attributes such as loading, decoding, srcset and data-* go, while crossorigin stays.
  // Names match whole and in lower case, so <meta-data> and <IMG> are left as they are. The bytes
  // C2 A0 are a no-break space in UTF-8 and count as the gap before an attribute; the escape ends
  // there only because the "l" that follows is not a hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<img src='a.png'>", "<img src='a.png' />"},
      {"<img src=\"a.png\"/>", "<img src=\"a.png\"/>"},
      {"<img src=\"a.png\" / >", "<img src=\"a.png\" / >"},
      {"<br/>", "<br/>"},
      {"<br>", "<br />"},
      {"a</br>b</ br >c", "abc"},
      {"<hr class=\"x\" >", "<hr class=\"x\" />"},
      {"<colgroup><col span=\"2\"></colgroup>", "<colgroup><col span=\"2\" /></colgroup>"},
      {"<meta-data x=1>", "<meta-data x=1>"},
      {"<img src=\"a.png\" loading=\"lazy\" data-id='7'>", "<img src=\"a.png\" />"},
      {"<img src=a.png decoding=async srcset=\"a 1x\" crossorigin>",
       "<img src=a.png crossorigin />"},
      // Text is not markup, whatever it says.
      {"<p>size sizes=large here</p>", "<p>size sizes=large here</p>"},
      {"<p>a <code>&lt;br&gt;</code> b data-x=1</p>",
       "<p>a <code>&lt;br&gt;</code> b data-x=1</p>"},
      // A ">" in a quoted value does not end the tag.
      {"<img alt=\"a>b\" loading=\"lazy\">", "<img alt=\"a>b\" />"},
      {"<img src=\"a\" data-tall=\"1\" class=\"math-inline\">",
       "<img src=\"a\" class=\"math-inline\" />"},
      {"<IMG SRC=\"a\">", "<IMG SRC=\"a\">"},
      {"<img src=\"a\"\xC2\xA0loading=\"lazy\">", "<img src=\"a\" />"},
      {"<input type=\"checkbox\" disabled=\"\">", "<input type=\"checkbox\" disabled=\"\" />"},
      {"<img>", "<img />"},
      {"<p>no tags</p>", "<p>no tags</p>"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(clean_chapter_html(input), expected) << input;
  }
}

TEST(MissingPicturesTest, PicturesTheBookDoesNotHoldBecomeTheirAltText) {
  // The book holds one picture, under the reference as the HTML spells it.
  ImageResources in_book;
  in_book["images/page.png"] = {"png", "image/png"};
  // Alt text moves from an attribute into element content, so a bare "<" or "&" is escaped, while
  // references already there are not escaped twice: "x < y & z" changes but "&#233;" stays. A
  // missing picture without alt text leaves nothing, hence the two spaces in "a  b". A link to a
  // missing picture loses its href and keeps its text and title. Web addresses, fragments and
  // data: pictures are not looked up in the book.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p><img src=\"img-9.jpeg\" alt=\"Figure 2\" /></p>", "<p>Figure 2</p>"},
      {"<img src='images/page.png' alt='kept' />", "<img src='images/page.png' alt='kept' />"},
      {"a <img src=\"gone.png\" /> b", "a  b"},
      {"<img alt=\"no source\">", "no source"},
      {"<img src=images/GONE.PNG alt=x>", "x"},
      {"<img src=\"gone.png\" alt=\"a &amp; b &lt;c&gt; &#233;\" />", "a &amp; b &lt;c&gt; &#233;"},
      {"<img src='gone.png' alt='x < y & z'>", "x &lt; y &amp; z"},
      {"<img src=\"data:image/png;base64,AA==\" alt=\"d\" />",
       "<img src=\"data:image/png;base64,AA==\" alt=\"d\" />"},
      {"<p>no pictures</p>", "<p>no pictures</p>"},
      {"<a href=\"gone.png\" title=\"t\">see</a>", "<a title=\"t\">see</a>"},
      {"<a href='images/page.png'>p</a> <a href=\"https://x/y.png\">r</a> <a href=\"#n\">n</a>",
       "<a href='images/page.png'>p</a> <a href=\"https://x/y.png\">r</a> <a href=\"#n\">n</a>"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(drop_missing_pictures(input, in_book), expected) << input;
  }
}

// GoogleTest builds a new fixture object for each test, so a file changed or added in one test's
// folder is not seen by the next.
class ImageResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This overload of copy throws when the source is missing, so a wrong working directory fails
    // here and not later as a missing picture.
    fs::copy(fs::path("testdata/images"), dir_.path() / "images", fs::copy_options::recursive);
    fs::copy(fs::path("testdata/math_images"), dir_.path() / "math_images",
             fs::copy_options::recursive);
  }
  TempDir dir_;
};

// Entries are keyed by the reference as written: the repeated images/page.png gives one entry,
// while ./images/page.png gives a second one for the same file. A link to a picture is collected
// like an img, and images/page.PNG gets no entry.
TEST_F(ImageResourcesTest, CollectsEachReferenceOnceWithItsMediaType) {
  const std::string html =
      "<img src=\"images/page.png\" /><img src='images/photo.jpg' />"
      "<a href=\"images/tiny.gif\">gif</a><img src=\"math_images/formula.png\" />"
      "<img src=\"images/page.png\" /><img src=\"./images/page.png\" />"
      "<img src=\"images/page.PNG\" />";
  const ImageResources resources = collect_image_resources(dir_.path(), html);
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [reference, resource] : resources) {
    found.emplace_back(reference, resource.media_type);
  }
  // Compares the order too, so iteration has to run by ascending reference: "./images" comes first
  // because "." (0x2E) sorts before "i" (0x69).
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"./images/page.png", "image/png"},
                       {"images/page.png", "image/png"},
                       {"images/photo.jpg", "image/jpeg"},
                       {"images/tiny.gif", "image/gif"},
                       {"math_images/formula.png", "image/png"},
                   }));
  // A PNG is taken over byte for byte; only WebP is converted.
  EXPECT_EQ(resources.at("images/page.png").bytes, read_file(dir_.path() / "images/page.png"));
}

// A converted picture keeps its .webp reference as the key, so the media type, not the extension,
// tells what the bytes are.
TEST_F(ImageResourcesTest, WebpBecomesJpegAndDamagedWebpStaysAsItIs) {
  // The conversion warning is logged under the image processor's name, not the generator's.
  LogCapture log("brevane::image_processor");
  const ImageResources resources =
      collect_image_resources(dir_.path(),
                              "<img src=\"images/picture.webp\"/><img src=\"images/damaged.webp\"/>"
                              "<img src=\"images/huge.webp\"/>");
  ASSERT_EQ(resources.size(), 3u);
  const ImageResource& converted = resources.at("images/picture.webp");
  EXPECT_EQ(converted.media_type, "image/jpeg");
  // FF D8 FF opens a JPEG stream, which shows that the bytes were encoded anew and not merely
  // given another media type.
  EXPECT_EQ(converted.bytes.substr(0, 3), "\xFF\xD8\xFF");
  const ImageResource& damaged = resources.at("images/damaged.webp");
  EXPECT_EQ(damaged.media_type, "image/webp");
  EXPECT_EQ(damaged.bytes, read_file(dir_.path() / "images/damaged.webp"));
  // A 20000 x 20000 canvas is refused before any pixel memory.
  EXPECT_EQ(resources.at("images/huge.webp").media_type, "image/webp");
  // 20000 x 20000 is 400000000 pixels, over six times the limit of 64000000.
  EXPECT_NE(log.text().find("warning WebP→JPEG decoding failed: image of 20000x20000 pixels "
                            "exceeds the limit of 64000000 pixels, keeping original bytes"),
            std::string::npos)
      << log.text();
}

TEST_F(ImageResourcesTest, MissingAndEscapingReferencesAreLeftOutWithAWarning) {
  // A file outside the markdown folder that would be found if references could climb.
  write_file(dir_.path().parent_path() / (dir_.path().filename().string() + "-secret.png"),
             "secret");
  LogCapture log("brevane::epub_generator");
  // Climbs one level and comes down on the file just written: for a folder named "t" this is
  // "../t-secret.png".
  const std::string outside = "../" + dir_.path().filename().string() + "-secret.png";
  // Several of these six references lead to files that exist, so a mere check for existence would
  // let them in: the file beside the folder, the absolute path, and images/../images/page.png. The
  // last one even ends inside the folder, which shows that a ".." part is refused as such,
  // wherever the path leads.
  const ImageResources resources = collect_image_resources(
      dir_.path(), "<img src=\"images/none.png\"/><img src=\"" + outside +
                       "\"/><img src=\"../../etc/passwd.png\"/><img src=\"" +
                       (dir_.path() / "images/page.png").string() +
                       "\"/><img src=\"images/../images/page.png\"/><img src=\"C:\\x.png\"/>");
  EXPECT_TRUE(resources.empty());
  const std::string text = log.text();
  EXPECT_NE(
      text.find("warning Image file not found: " + (dir_.path() / "images/none.png").string()),
      std::string::npos)
      << text;
  // A refused reference is reported in the same words as a missing file, although this file
  // exists.
  EXPECT_NE(text.find("Image file not found: " + (dir_.path() / outside).string()),
            std::string::npos);
  EXPECT_NE(text.find("etc/passwd.png"), std::string::npos);
  // The file lies beside the temporary folder, not in it, so the test removes it itself. The
  // checks above are EXPECTs, which carry on after a failure, so this line is still reached.
  fs::remove(dir_.path().parent_path() / (dir_.path().filename().string() + "-secret.png"));
}

// The files hold the text "bytes" and no picture data, so name and type can come from the
// extension alone. It is compared without regard to case, and both .JPEG and .jpg give cover.jpg.
TEST(CoverTest, MediaTypeAndNameFromTheExtension) {
  TempDir dir;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"front.JPEG", "cover.jpg", "image/jpeg"},  {"front.jpg", "cover.jpg", "image/jpeg"},
      {"front.png", "cover.png", "image/png"},    {"front.Gif", "cover.gif", "image/gif"},
      {"front.webp", "cover.webp", "image/webp"},
  };
  for (const auto& [file, name, media_type] : cases) {
    write_file(dir.path() / file, "bytes");
    // A new container for each row, so the cover item of an earlier row cannot satisfy the search.
    EpubContainer container;
    EXPECT_TRUE(add_epub_cover(container, (dir.path() / file).string())) << file;
    const std::string item =
        fmt::format("href=\"{}\" media-type=\"{}\" properties=\"cover-image\"", name, media_type);
    EXPECT_NE(container.package_document().find(item), std::string::npos) << file;
  }
}

TEST(CoverTest, Failures) {
  TempDir dir;
  write_file(dir.path() / "cover.bmp", "BM");
  write_file(dir.path() / "cover", "x");
  // The extension is checked before the file is opened: missing.bmp gets the format message
  // although there is no such file, and only missing.png gets as far as the system's own error
  // text.
  const std::vector<std::tuple<std::string, BookBuilderError::Kind, std::string>> cases = {
      {(dir.path() / "cover.bmp").string(), BookBuilderError::Kind::File,
       "Unsupported EPUB cover image format"},
      {(dir.path() / "cover").string(), BookBuilderError::Kind::File,
       "Unsupported EPUB cover image format"},
      {(dir.path() / "missing.bmp").string(), BookBuilderError::Kind::File,
       "Unsupported EPUB cover image format"},
      {(dir.path() / "missing.png").string(), BookBuilderError::Kind::File,
       "Failed to open cover image: No such file or directory"},
  };
  for (const auto& [path, kind, message] : cases) {
    EpubContainer container;
    const auto added = add_epub_cover(container, path);
    // Has to stop the test on success, since the next lines read the error, which exists only
    // after a failure.
    ASSERT_FALSE(added) << path;
    EXPECT_EQ(added.error().kind(), kind);
    EXPECT_EQ(added.error().message(), message);
  }
}

TEST(StylesheetTest, SizesAndSeparators) {
  // Sizes are in bytes, so a lost or added character shows up here even where the text checks
  // below do not look.
  EXPECT_EQ(base_stylesheet().size(), 1594u);
  EXPECT_EQ(math_stylesheet().size(), 921u);
  EXPECT_TRUE(base_stylesheet().starts_with("/* EPUB Stylesheet */\nbody {\n    font-family"));
  EXPECT_TRUE(
      base_stylesheet().ends_with("input[type=\"checkbox\"] {\n    margin-right: 0.5em;\n}\n"));
  EXPECT_NE(base_stylesheet().find("}\n\nh1 { font-size: 1.8em; }\nh2 { font-size: 1.5em; }\n"),
            std::string_view::npos);
  // An absent extra style leaves its heading out; one that is present but empty still writes the
  // heading, as the next check shows. The math part comes before the extra styles.
  EXPECT_EQ(assemble_stylesheet(false, std::nullopt), base_stylesheet());
  EXPECT_EQ(assemble_stylesheet(true, std::string()),
            std::string(base_stylesheet()) + "\n\n/* Math formula styles */\n" +
                std::string(math_stylesheet()) + "\n\n/* Additional styles */\n");
  EXPECT_EQ(assemble_stylesheet(false, std::string("p { x: y; }")),
            std::string(base_stylesheet()) + "\n\n/* Additional styles */\np { x: y; }");
}

TEST(DocumentTemplateTest, TitlesAreEscapedForAmpersandAndAngleBracketsOnly) {
  // Quotes stay as they are because the title is placed in element content, never inside an
  // attribute value.
  const std::string page = render_title_page("A & <B> \"q\" 'a'");
  EXPECT_NE(page.find("    <title>A &amp; &lt;B&gt; \"q\" 'a'</title>\n"), std::string::npos);
  EXPECT_NE(page.find("        <h1 style=\"font-size: 2em; margin-bottom: 1em;\">A &amp; &lt;B&gt; "
                      "\"q\" 'a'</h1>\n"),
            std::string::npos);
  // The end is compared to the byte, with the line of spaces before the closing tag and no line
  // break after </html>.
  EXPECT_TRUE(
      page.ends_with("            Converted by Quorrel<br/>\n            \n        </p>\n"
                     "    </div>\n</body>\n</html>"));
  // Only the title is escaped; the body is markup already and goes in unchanged. Its own line
  // break and the template's make the empty line before </body>.
  const std::string chapter = render_chapter_document("x<y", "<p>body</p>\n");
  EXPECT_EQ(chapter,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
            "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\" xml:lang=\"en\">\n<head>\n"
            "    <meta charset=\"UTF-8\"/>\n"
            "    <title>x&lt;y</title>\n"
            "    <link rel=\"stylesheet\" type=\"text/css\" href=\"stylesheet.css\"/>\n"
            "</head>\n<body>\n<p>body</p>\n\n</body>\n</html>");
}

}  // namespace
}  // namespace brevane
