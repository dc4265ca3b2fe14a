/*
 * Builds whole EPUB files from markdown through convert_markdown_to_epub and judges what was
 * written. WorkFolder lays out the input in a temporary folder, build runs the conversion into its
 * out folder, and read_zip opens the book for the checks. EPUBCheck and xmllint validate a set of
 * fixture books, libxml2 looks for active markup, and text searches cover reading order, language,
 * pictures and failures. The testdata paths are relative, so the tests must run from the folder
 * that holds testdata.
 */
#include "ebook_processor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace brevane {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::read_zip;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tool_available;
using testing::write_file;
using testing::ZipContents;
namespace fs = std::filesystem;

// A work folder as the application leaves it: content.md beside images/ and math_images/.
class WorkFolder {
 public:
  // The work folder has to exist before the copies: a recursive fs::copy creates the target folder
  // itself but not its missing parents. The pictures must lie beside content.md because the
  // markdown names them relative to its own folder.
  explicit WorkFolder(const std::string& markdown) {
    fs::create_directories(dir_.path() / "work");
    fs::copy(fs::path("testdata/images"), dir_.path() / "work" / "images",
             fs::copy_options::recursive);
    fs::copy(fs::path("testdata/math_images"), dir_.path() / "work" / "math_images",
             fs::copy_options::recursive);
    write_file(markdown_path(), markdown);
  }
  fs::path markdown_path() const { return dir_.path() / "work" / "content.md"; }
  fs::path root() const { return dir_.path(); }
  // Not created here, so a build into it also shows that the converter makes its own output
  // folder. It lies beside the work folder, which keeps the book apart from the input.
  fs::path output_dir() const { return dir_.path() / "out"; }

 private:
  TempDir dir_;
};

// Runs the conversion the way the application does. On success the result holds the path of the
// book, which the tests pass on to read_zip or a command line. Math styles are on unless a test
// turns them off.
Result<std::string> build(const WorkFolder& work, const std::string& title, EpubOptions options,
                          bool include_math_css = true,
                          const std::string& file_name = "book.epub") {
  return convert_markdown_to_epub(work.markdown_path().string(), title, file_name, include_math_css,
                                  {work.output_dir().string()}, std::move(options));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Books checked by the real validators ----

// A web-programming book's prose beside markup that browsers run, follow or
// fetch, as the OCR may hand both over.
constexpr const char* kMarkupInProse = R"md(# Markup in prose {.chapter-marker epub-type="chapter"}

A listing such as `<a href="javascript:void(0)">link</a>` or `<img src="data:image/svg+xml;base64,PHN2Zz4=">`, and prose that says data:image/png, onload = 5, "quotes", sizes=large, & and < with no-break spaces.

```html
<a href="javascript:void(0)" onclick="go()">link</a>
```

| code | text |
|------|------|
| `onload=5` | data:image/ "x" |

Active: <a href="jav&#x61;script:alert(1)">first</a>, <a href="javascript&colon;alert(1)">second</a>, <img src="x.png" onerror="alert(1)">, <span style="background:url(https://example.com/x.png)">styled</span>, <a href="https://example.com/" onmouseover="x()">kept link</a>.

<iframe src="https://example.com"></iframe>

<form action="https://example.com"><input type="text" name="q"></form>

<object data="x.swf"></object><embed src="x.swf">

<style>p { color: red }</style>

<script>alert(1)</script>

- [x] a task box stays
)md";

// A Persian manual as the OCR reads one: Persian prose beside an English
// sentence, a command, a formula and a table.
constexpr const char* kPersianBook = R"md(# {.chapter-marker .preview-toc-anchor}

# مقدمه {.chapter-marker .preview-toc-anchor}

در این فصل با روش نصب و پیکربندی سیستم آشنا می‌شوید. ابتدا بسته‌های لازم را با ابزار مدیریت بسته نصب کنید، سپس پرونده‌های پیکربندی را ویرایش کرده و سرویس را راه‌اندازی کنید. اگر مشکلی پیش آمد، پرونده‌های گزارش را بررسی کنید.

This sentence is in English.

```
\documentclass{article}
```

<img src="math_images/formula.png" alt="" class="math-display fill" />

| نام | مقدار |
|-----|-------|
| اندازه | 12pt |

## Appendix: LaTeX {.chapter-marker .preview-toc-anchor}

## فصل دوم {.chapter-marker .preview-toc-anchor}

در این فصل با روش نصب و پیکربندی سیستم آشنا می‌شوید. ابتدا بسته‌های لازم را با ابزار مدیریت بسته نصب کنید، سپس پرونده‌های پیکربندی را ویرایش کرده و سرویس را راه‌اندازی کنید. اگر مشکلی پیش آمد، پرونده‌های گزارش را بررسی کنید.
)md";

// Left-to-right prose in a language other than English. It separates two things the Persian book
// has at once: a foreign language, which needs lang marks on the English labels, and a reversed
// direction, which needs dir.
constexpr const char* kJapaneseBook = R"md(# はじめに {.chapter-marker}

この章では、システムの基本的な設定方法について説明します。まず、パッケージ管理ツールを使って必要なソフトウェアをインストールし、次に設定ファイルを編集して、サービスを起動します。問題が発生した場合は、ログファイルを確認してください。

この章では、システムの基本的な設定方法について説明します。まず、パッケージ管理ツールを使って必要なソフトウェアをインストールし、次に設定ファイルを編集して、サービスを起動します。問題が発生した場合は、ログファイルを確認してください。
)md";

// One book for the validators. The pointers refer to string literals, which live as long as the
// program, so copies of the struct stay valid. The name ends up in the test's name and may
// therefore hold only letters, digits and underscores, and must be unique among the fixtures.
struct FixtureBook {
  const char* name;
  const char* title;
  const char* markdown;
  EpubOptions options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FixtureBook. Without it a failing test would print the struct as raw bytes.
void PrintTo(const FixtureBook& book, std::ostream* os) {
  *os << book.name;
}

// The control character 0x03 and U+FFFF, spelled here as its three UTF-8 bytes, are both forbidden
// in XML 1.0 even when escaped. The writer has to remove or replace them, or the documents that
// name the author would not parse.
EpubOptions with_unstorable_author() {
  EpubOptions options;
  options.include_title_page = true;
  options.author = "Ann\x03 \xEF\xBF\xBF Author";
  return options;
}

// The author holds an ampersand and angle brackets, which break the XML of the package file and
// the title page unless they are escaped.
EpubOptions with_title_page() {
  EpubOptions options;
  options.include_title_page = true;
  options.author = "Ada & <Lovelace>";
  return options;
}

// The cover path is resolved against the current folder, not against the work folder. The title
// page option keeps its default, which means none, so the cover is tried in a book without that
// page.
EpubOptions with_cover() {
  EpubOptions options;
  options.cover_image_path = fs::absolute("testdata/cover.png").string();
  options.additional_css = "p { text-indent: 2em; }";
  return options;
}

// Each entry becomes one test instance. The awkward cases are deliberate inputs: heading levels
// that jump from 1 to 3 and back to 2, chapters without a title, markdown with no text at all,
// angle brackets that open no real element, a div that never closes, an end tag without a start,
// and pictures that do not exist. A new entry needs only a unique name, as the suite below picks
// it up by itself.
std::vector<FixtureBook> fixture_books() {
  return {
      {"tables_and_task_lists", "Tables", R"md(# Tables {.chapter-marker epub-type="chapter"}

| Name | Value | Note |
|:-----|------:|:----:|
| a    | 1     | *x*  |
| b    | 2     | `y`  |

- [x] done item
- [ ] open item

1. first
2. second
   - nested

> A quote with ~~strike~~ and **bold**.

```python
print("a < b")
```

Line with a break<br>and a rule below.

---
)md",
       with_title_page()},
      {"pictures", "Pictures", R"md(# Pictures {.chapter-marker epub-type="chapter"}

A page image ![page](images/page.png) and a photo:

![photo](images/photo.jpg "A photo")

A WebP ![webp](images/picture.webp) and a GIF ![gif](images/tiny.gif).

<div class="math-block-row"><img src="math_images/formula.png" class="math-display short" alt="formula"><span class="eq-num">(1)</span></div>

Inline <img src="math_images/formula.png" class="math-inline" data-tall="1" style="height: 1.2em" alt="x" loading="lazy"> formula.

# Again {.chapter-marker epub-type="chapter"}

The same picture again ![page](images/page.png).
)md",
       with_title_page()},
      {"toc_levels_1_3_2", "Levels", R"md(# One {.chapter-marker epub-type="chapter"}

Text.

### Three {.chapter-marker epub-type="chapter"}

Text.

## Two {.chapter-marker epub-type="chapter"}

Text.

## Two again {.chapter-marker epub-type="chapter"}

# One again {.chapter-marker epub-type="chapter"}
)md",
       EpubOptions{}},
      {"cover_untitled_chapters", "Covered", R"md(# {.chapter-marker .preview-toc-anchor}

Only untitled chapters here.

## {.chapter-marker .preview-toc-anchor}

![page](images/page.png)
)md",
       with_cover()},
      {"escaped_titles", "Q & A: <Part> 'one' \"two\"", R"md(Before the first chapter.

# Tom & Jerry < Cats > Dogs {.chapter-marker epub-type="chapter"}

Text with & and < signs.

## "Quoted" 'title' {.chapter-marker epub-type="chapter"}
)md",
       with_title_page()},
      {"level_one_split", "Plain", "Lead paragraph.\n\n# First\n\nText.\n\n## Sub\n\n#\n\nEnd.\n",
       EpubOptions{}},
      {"empty_markdown", "Empty", "", with_cover()},
      // OCR prose of technical manuals names things in angle brackets.
      {"angle_brackets", "Angle brackets", R"md(# Prose {.chapter-marker epub-type="chapter"}

The file massif.out.<pid> holds the profile.

a <b> c

Include <stdlib.h> first.

x < y > z

<div> without end

E = mc<sup>2</sup>, one<br>two, a <span class="x">y</span> b, <span title="&copy;">raw&nbsp;HTML</span>.

# Next {.chapter-marker epub-type="chapter"}

An end tag </em> whose start lies in another chapter.
)md",
       EpubOptions{}},
      {"missing_picture", "Missing", "# A\n\nSee ![Figure 2](img-9.jpeg) and ![](gone.png).\n",
       EpubOptions{}},
      {"markup_in_prose", "Markup", kMarkupInProse, with_title_page()},
      // A title and chapter title of control characters, non-characters and
      // a byte that is no UTF-8: every document must still parse.
      {"persian_book", "راهنمای نصب", kPersianBook, with_title_page()},
      {"japanese_book", "設定の手引き", kJapaneseBook, with_title_page()},
      {"unstorable_title", "Bell\x01 \xEF\xBF\xBE \xFF title",
       "# One \x02 two {.chapter-marker}\n\nText.\n", with_unstorable_author()},
  };
}

// Carries nothing but the parameter; the work folder is made inside the test, so the instances
// share no files.
class ValidatedBookTest : public ::testing::TestWithParam<FixtureBook> {};

// Builds one fixture book, lets EPUBCheck judge the archive as a whole, then unpacks its XML files
// and runs xmllint on them one by one. The second pass names the exact file that does not parse.
TEST_P(ValidatedBookTest, EpubCheckAndXmllintAccept) {
  // CI installs both; a missing tool must fail the suite, not skip the check.
  ASSERT_TRUE(tool_available("epubcheck")) << "epubcheck is not installed";
  // Checked separately because the command below starts java directly and not through the
  // epubcheck command.
  ASSERT_TRUE(tool_available("java")) << "java is not installed";
  ASSERT_TRUE(tool_available("xmllint")) << "xmllint is not installed";
  const FixtureBook& book = GetParam();
  WorkFolder work(book.markdown);
  auto result = build(work, book.title, book.options);
  ASSERT_TRUE(result) << result.error().message();

  // The installed epubcheck command is itself handed to java as the jar, so this works only where
  // that file is an executable jar and not a plain shell script. The book's path is quoted for the
  // shell because a temporary path may hold special characters.
  const auto check = run_command("java -jar \"$(command -v epubcheck)\" " + shell_quote(*result));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // EPUBCheck exits with 0 when it has found only warnings, so the exit code alone would let them
  // pass. Its closing message makes a warning fail the test as well.
  EXPECT_TRUE(contains(check.output, "No errors or warnings detected")) << check.output;

  const ZipContents contents = read_zip(*result);
  ASSERT_FALSE(contents.names.empty());
  // The EPUB container format demands this entry first, so that a reader can recognise the file
  // type from the opening bytes.
  EXPECT_EQ(contents.names.front(), "mimetype");
  const fs::path unpacked = work.root() / "unpacked";
  int checked = 0;
  for (const auto& [name, data] : contents.files) {
    // Only the XML files are linted. The stylesheet, the pictures and the mimetype entry are not
    // XML and would fail.
    if (!(name.ends_with(".xhtml") || name.ends_with(".opf") || name.ends_with(".ncx") ||
          name.ends_with(".xml"))) {
      continue;
    }
    write_file(unpacked / name, data);
    const auto lint = run_command("xmllint --noout " + shell_quote((unpacked / name).string()));
    EXPECT_EQ(lint.exit_code, 0) << name << "\n" << lint.output;
    // With --noout a well-formed file prints nothing. A warning can appear while the exit code
    // stays 0, so the output has to be empty too.
    EXPECT_EQ(lint.output, "") << name;
    ++checked;
  }
  // Keeps the loop from passing by matching nothing. Even a small book has its container file,
  // package file, NCX and navigation document besides a page of content.
  EXPECT_GE(checked, 5);
}

// The lambda replaces GoogleTest's running numbers with the fixture's name, so a failure reads as
// .../persian_book instead of .../10 and one book can be chosen by a filter.
INSTANTIATE_TEST_SUITE_P(Fixtures, ValidatedBookTest, ::testing::ValuesIn(fixture_books()),
                         [](const ::testing::TestParamInfo<FixtureBook>& param_info) {
                           return std::string(param_info.param.name);
                         });

// What an XML reader finds active in a chapter: elements that run, embed or
// submit, event handlers, script or data addresses, styles that fetch.
void collect_active(xmlNode* node, std::vector<std::string>& found) {
  // Static because the function calls itself for every level of the tree; the list is then built
  // once. Names are compared exactly, which fits XHTML, where element names are lower case.
  static const std::vector<std::string> kElements = {
      "script", "style", "iframe", "frame", "frameset", "object", "embed",   "form",
      "base",   "meta",  "svg",    "math",  "link",     "button", "textarea"};
  // The loop walks the siblings and the recursion below goes down to the children. A null node
  // ends both, so a leaf or an empty document needs no check of its own.
  for (; node != nullptr; node = node->next) {
    // Text, comments and the like have no attributes to look at. Their text may mention scripts
    // freely, since only real elements count as active.
    if (node->type != XML_ELEMENT_NODE) {
      continue;
    }
    const std::string name = reinterpret_cast<const char*>(node->name);
    // The chapter document's own head holds its meta and link.
    const bool head = node->parent != nullptr && node->parent->name != nullptr &&
                      std::string(reinterpret_cast<const char*>(node->parent->name)) == "head";
    // The exemption covers only the direct children of head and only the element list; their
    // attributes still go through the checks below.
    if (!head && std::find(kElements.begin(), kElements.end(), name) != kElements.end()) {
      found.push_back("<" + name + ">");
    }
    for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      std::string attr = reinterpret_cast<const char*>(attribute->name);
      // The call joins the pieces of the attribute's value with entities replaced and returns
      // memory that the caller must release with xmlFree. It gives null for an empty attribute,
      // which becomes an empty string here.
      xmlChar* raw = xmlNodeListGetString(node->doc, attribute->children, 1);
      std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
      xmlFree(raw);
      // The parser has already resolved character references, so a scheme with one letter typed as
      // a reference reads as plain text by now. Lowering a copy catches mixed case, while the
      // report below keeps the value as written.
      std::string lower = value;
      for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // The rfind from position 0 is a prefix test, so onclick matches and a name with "on"
      // further inside does not. The address tests look at the value of any attribute, not just
      // href and src; "script:" covers javascript: and vbscript: alike. Among inputs with a type
      // only a checkbox passes, because task lists are written with one.
      if (attr.rfind("on", 0) == 0 || lower.find("script:") != std::string::npos ||
          lower.find("data:") != std::string::npos || lower.find("url(") != std::string::npos ||
          (name == "input" && lower != "checkbox" && attr == "type")) {
        found.push_back(name + " " + attr + "=" + value);
      }
    }
    // Runs for harmless elements too, since an active one may lie at any depth below them.
    collect_active(node->children, found);
  }
}

// Looks at the same chapter from two sides. The parsed tree must hold nothing active, and its text
// must still show what the author typed, so neither leaving markup in nor deleting too much of it
// would pass.
TEST(BookMarkupTest, NothingActiveReachesAChapterAndTheTextReadsAsTyped) {
  WorkFolder work(kMarkupInProse);
  auto result = build(work, "Markup", with_title_page());
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  const std::string& chapter = book.files.at("OEBPS/chapter_001.xhtml");
  // The smart pointer frees the tree with xmlFreeDoc on every way out of the test. XML_PARSE_NONET
  // forbids network access, and the other two flags only silence libxml2's messages. Without a
  // recover flag, text that is not well formed yields null, which the next assertion catches.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(chapter.data(), static_cast<int>(chapter.size()), "chapter.xhtml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  ASSERT_TRUE(doc) << chapter;
  std::vector<std::string> active;
  collect_active(xmlDocGetRootElement(doc.get()), active);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // names of what was found.
  EXPECT_EQ(active, std::vector<std::string>{}) << chapter;

  // Joins the text of all elements below the root. Markup that was escaped as a code sample comes
  // back as the characters a reader sees, which is what the list below is written in. The returned
  // string belongs to the caller.
  xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc.get()));
  const std::string text = reinterpret_cast<const char*>(content);
  xmlFree(content);
  // The first entries are code and prose that must appear literally. The short words at the end
  // stood inside elements whose attributes or tags were removed, and show that the words outlived
  // them. The no-break space is spelled as an escape because an ordinary space would look the same
  // here and not match.
  for (const char* typed :
       {"<a href=\"javascript:void(0)\">link</a>",
        "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">",
        "data:image/png, onload = 5, \"quotes\", sizes=large, & and < with no-break\u00a0spaces",
        "<a href=\"javascript:void(0)\" onclick=\"go()\">link</a>", "data:image/ \"x\"", "first",
        "second", "styled", "kept link", "a task box stays"}) {
    EXPECT_NE(text.find(typed), std::string::npos) << typed << "\n" << text;
  }
  // The exact tag shows both halves of the rule: the https address stays and the event handler
  // that stood beside it is gone.
  EXPECT_TRUE(contains(chapter, "<a href=\"https://example.com/\">kept link</a>")) << chapter;
  // XHTML allows no attribute without a value, so checked and disabled have to be written out in
  // full.
  EXPECT_TRUE(
      contains(chapter, "<input type=\"checkbox\" disabled=\"disabled\" checked=\"checked\" />"))
      << chapter;
}

// ---- Layout of the written book ----

TEST(BookLayoutTest, MimetypeIsTheFirstEntryStoredWithoutExtraField) {
  // Only this test needs the zip listing tools, because read_zip gives names and contents but not
  // how an entry is stored.
  ASSERT_TRUE(tool_available("zipinfo")) << "zipinfo is not installed";
  WorkFolder work("# A\n\ntext\n");
  auto result = build(work, "A", with_title_page());
  ASSERT_TRUE(result);
  const auto first = run_command("unzip -Z1 " + shell_quote(*result) + " | head -1");
  EXPECT_EQ(first.output, "mimetype\n");
  const auto info = run_command("zipinfo -v " + shell_quote(*result));
  // Cuts the report down to the part on the first entry, so that a later entry stored without
  // compression cannot satisfy the checks. Were there no second entry, find would return npos and
  // substr would simply run to the end.
  const size_t entry = info.output.find("Central directory entry #1:");
  ASSERT_NE(entry, std::string::npos) << info.output;
  const std::string first_entry =
      info.output.substr(entry, info.output.find("Central directory entry #2:") - entry);
  // The runs of spaces are zipinfo's own column layout and must match it exactly.
  EXPECT_TRUE(
      contains(first_entry, "compression method:                             none (stored)"))
      << first_entry;
  EXPECT_TRUE(contains(first_entry, "length of extra field:                          0 bytes"))
      << first_entry;
  // The local header carries no extra field either.
  const std::string bytes = read_file(*result);
  // A zip file keeps the length of the extra field twice, in the central directory and in the
  // local header. In the local header, which is 30 bytes long before the name, it is the two bytes
  // at offset 28. The explicit length of 2 is needed because a string made from the literal alone
  // would end at its first zero byte.
  EXPECT_EQ(bytes.substr(28, 2), std::string("\0\0", 2));
}

// One book with the features that affect order and naming: text before the first heading, an
// untitled chapter, a second-level chapter ahead of the next first-level one, a title page and a
// cover.
TEST(BookLayoutTest, ReadingOrderTocAndMetadata) {
  // Gives four chapters: the lead text as 001, the untitled heading as 002, Sub as 003 and Main as
  // 004. The numbers checked below follow from this.
  WorkFolder work(
      "Intro.\n\n# {.chapter-marker}\n\n## Sub {.chapter-marker epub-type=\"chapter\"}\n\n"
      "# Main {.chapter-marker}\n");
  EpubOptions options = with_title_page();
  // The surrounding spaces must be gone from the dc:creator element checked below.
  options.author = "  Ann Author  ";
  options.cover_image_path = fs::absolute("testdata/cover.png").string();
  auto result = build(work, "My & Book", options);
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  const std::string& opf = book.files.at("OEBPS/content.opf");
  EXPECT_TRUE(contains(opf, "<dc:title>My &amp; Book</dc:title>"));
  EXPECT_TRUE(contains(opf, "<dc:creator>Ann Author</dc:creator>"));
  EXPECT_TRUE(contains(opf, "<dc:language>en</dc:language>"));
  EXPECT_TRUE(contains(opf, "properties=\"cover-image\""));
  EXPECT_TRUE(book.files.count("OEBPS/cover.png"));
  // title page first, then every chapter in order, untitled ones included
  std::vector<std::string> spine_docs;
  for (const char* doc : {"title.xhtml", "chapter_001.xhtml", "chapter_002.xhtml",
                          "chapter_003.xhtml", "chapter_004.xhtml"}) {
    EXPECT_TRUE(book.files.count(std::string("OEBPS/") + doc)) << doc;
  }
  EXPECT_LT(opf.find("href=\"title.xhtml\""), opf.find("href=\"chapter_001.xhtml\""));
  const std::string& nav = book.files.at("OEBPS/nav.xhtml");
  // "Sub" (level 2) nests under the title page entry; untitled chapters have no entry.
  EXPECT_TRUE(contains(nav,
                       "<li><a href=\"title.xhtml\">Title Page</a>\n        <ol>\n"
                       "          <li><a href=\"chapter_003.xhtml\">Sub</a></li>"))
      << nav;
  EXPECT_TRUE(contains(nav, "<li><a href=\"chapter_004.xhtml\">Main</a></li>"));
  // The search covers the whole navigation document, so untitled chapters may not turn up in any
  // of its lists.
  EXPECT_FALSE(contains(nav, "chapter_001.xhtml"));
  EXPECT_FALSE(contains(nav, "chapter_002.xhtml"));
  // A chapter without a heading takes the book's title for its own title element, which XHTML does
  // not allow to be missing.
  EXPECT_TRUE(contains(book.files.at("OEBPS/chapter_001.xhtml"), "<title>My &amp; Book</title>"));
  // The attribute typed in markdown as epub-type has to come out with the namespace prefix, as
  // epub:type, for a reading system to recognise it.
  EXPECT_TRUE(contains(book.files.at("OEBPS/chapter_003.xhtml"),
                       "<h2 class=\"chapter-marker\" epub:type=\"chapter\">Sub</h2>"));
  EXPECT_TRUE(contains(book.files.at("OEBPS/stylesheet.css"), "/* Math formula styles */"));
}

// Every document of the book, by name.
std::vector<std::pair<std::string, std::string>> documents(const ZipContents& book) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, data] : book.files) {
    if (name.ends_with(".xhtml")) {
      out.emplace_back(name, data);
    }
  }
  return out;
}

// Language and direction are stated once on the root of a document. Blocks that differ from it are
// marked one by one, and blocks that agree with it carry no mark.
TEST(BookVoiceTest, ARightToLeftBookReadsRightToLeftInItsOwnLanguage) {
  // The fixture's four headings become chapters 001 to 004, the first of them untitled. The
  // Persian introduction is therefore chapter_002.xhtml and the Latin-script appendix
  // chapter_003.xhtml.
  WorkFolder work(kPersianBook);
  auto result = build(work, "راهنمای نصب", with_title_page());
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  const std::string& opf = book.files.at("OEBPS/content.opf");
  EXPECT_TRUE(contains(opf, "<dc:language>fa</dc:language>")) << opf;
  EXPECT_TRUE(contains(opf, "version=\"3.0\" unique-identifier=\"book-id\" xml:lang=\"fa\">"));
  EXPECT_TRUE(contains(opf, "<spine toc=\"ncx\" page-progression-direction=\"rtl\">")) << opf;
  const auto docs = documents(book);
  ASSERT_EQ(docs.size(), 6U);  // title page, four chapters, navigation
  for (const auto& [name, data] : docs) {
    // The pattern runs on to the head element, which ties the attributes to the html tag; a marked
    // block elsewhere in the document could not match.
    EXPECT_TRUE(contains(data, " lang=\"fa\" xml:lang=\"fa\" dir=\"rtl\">\n<head>")) << name;
  }
  const std::string& nav = book.files.at("OEBPS/nav.xhtml");
  // The writer adds this heading itself and in English, whatever the language of the book, so it
  // needs both the language and the direction.
  EXPECT_TRUE(contains(nav, "<h1 lang=\"en\" xml:lang=\"en\" dir=\"ltr\">Table of Contents</h1>"))
      << nav;
  EXPECT_TRUE(contains(nav, "<h1 lang=\"en\" xml:lang=\"en\" dir=\"ltr\">Landmarks</h1>"));
  EXPECT_TRUE(contains(nav,
                       "<a href=\"title.xhtml\" lang=\"en\" xml:lang=\"en\" dir=\"ltr\">Title "
                       "Page</a>"));
  EXPECT_TRUE(contains(nav, "<a href=\"chapter_002.xhtml\">مقدمه</a>")) << nav;
  // A chapter title in Latin letters is turned left to right but gets no lang attribute, unlike
  // the writer's own labels above, whose language is known.
  EXPECT_TRUE(contains(nav, "<a href=\"chapter_003.xhtml\" dir=\"ltr\">Appendix: LaTeX</a>"));
  const std::string& title = book.files.at("OEBPS/title.xhtml");
  // The exact tag shows that the Persian title carries no mark, as it agrees with the root.
  EXPECT_TRUE(
      contains(title, "<h1 style=\"font-size: 2em; margin-bottom: 1em;\">راهنمای نصب</h1>"));
  EXPECT_TRUE(contains(title, "<p lang=\"en\" xml:lang=\"en\" dir=\"ltr\" style="));
  EXPECT_TRUE(contains(title, "<div class=\"title-page\""));
  const std::string& chapter = book.files.at("OEBPS/chapter_002.xhtml");
  EXPECT_TRUE(contains(chapter, "<p dir=\"ltr\">This sentence is in English.</p>")) << chapter;
  // Code and formula pictures are set left to right whatever the text around them, or their
  // punctuation and order would be turned about.
  EXPECT_TRUE(contains(chapter, "<pre dir=\"ltr\">"));
  EXPECT_TRUE(contains(chapter, "<img dir=\"ltr\" src=\"math_images/formula.png\""));
  // Direction is decided for the single cell: this value is turned, although the table around it
  // belongs to a Persian page.
  EXPECT_TRUE(contains(chapter, "<td dir=\"ltr\">12pt</td>"));
  // Persian blocks read as the book does.
  EXPECT_FALSE(contains(chapter, "dir=\"rtl\"><p")) << chapter;
  // Repeating the book's own direction on a paragraph would be noise, so its absence is checked
  // too.
  EXPECT_FALSE(contains(chapter, "<p dir=\"rtl\""));
}

// The counterpart of the Persian test: where the book is English and reads left to right, the
// root's language is the only mark.
TEST(BookVoiceTest, AnEnglishBookDiffersFromBeforeOnlyByItsLanguage) {
  WorkFolder work(
      "# Start {.chapter-marker}\n\nThis chapter explains how to install and configure the "
      "system. First install the packages you need with the package manager, then edit the "
      "configuration files and start the service. If something goes wrong, read the log "
      "files.\n\n```\nmake install\n```\n");
  auto result = build(work, "Guide", with_title_page());
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  const std::string& opf = book.files.at("OEBPS/content.opf");
  EXPECT_TRUE(contains(opf, "<dc:language>en</dc:language>"));
  EXPECT_TRUE(contains(opf, "<spine toc=\"ncx\">"));
  EXPECT_FALSE(contains(opf, "page-progression-direction"));
  for (const auto& [name, data] : documents(book)) {
    // Holds for the code block as well, which does get a dir attribute in a right-to-left book.
    EXPECT_FALSE(contains(data, "dir=")) << name;
    EXPECT_TRUE(contains(data, " lang=\"en\" xml:lang=\"en\">\n<head>")) << name;
  }
  const std::string& nav = book.files.at("OEBPS/nav.xhtml");
  // The whole html tag is compared, so an additional attribute on it would fail here.
  EXPECT_TRUE(
      contains(nav,
               "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
               "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\" xml:lang=\"en\">\n"))
      << nav;
  EXPECT_TRUE(contains(nav, "<h1>Table of Contents</h1>"));
  EXPECT_TRUE(contains(nav, "<li><a href=\"title.xhtml\">Title Page</a>"));
  // The indented tag has only its style, where the Persian book adds lang and dir to the same
  // paragraph.
  EXPECT_TRUE(contains(book.files.at("OEBPS/title.xhtml"),
                       "        <p style=\"margin-top: 3em; font-size: 0.85em; color: #666;\">\n"));
}

// Language and direction are decided separately: the English labels get lang because the book is
// Japanese, but no dir because both scripts run the same way.
TEST(BookVoiceTest, ALeftToRightBookInAnotherLanguageMarksOnlyTheWritersEnglish) {
  WorkFolder work(kJapaneseBook);
  auto result = build(work, "設定の手引き", with_title_page());
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  EXPECT_TRUE(contains(book.files.at("OEBPS/content.opf"), "<dc:language>ja</dc:language>"));
  const std::string& nav = book.files.at("OEBPS/nav.xhtml");
  // Compare the same heading in the Persian book, which ends in a dir attribute as well.
  EXPECT_TRUE(contains(nav, "<h1 lang=\"en\" xml:lang=\"en\">Table of Contents</h1>")) << nav;
  EXPECT_TRUE(contains(nav, "<a href=\"chapter_001.xhtml\">はじめに</a>"));
  for (const auto& [name, data] : documents(book)) {
    EXPECT_TRUE(contains(data, " lang=\"ja\" xml:lang=\"ja\">\n<head>")) << name;
    EXPECT_FALSE(contains(data, "dir=")) << name;
  }
}

TEST(BookLayoutTest, WithoutTitlePageTheFirstChapterComesFirst) {
  WorkFolder work("# One\n\ntext\n\n# Two\n");
  EpubOptions options;
  // Spaces only count as no author. An empty dc:creator would be invalid, so the element has to be
  // left out altogether.
  options.author = "   ";
  // The last argument turns the math styles off, which the stylesheet check at the end relies on.
  auto result = build(work, "Plain", options, false);
  ASSERT_TRUE(result);
  const ZipContents book = read_zip(*result);
  EXPECT_FALSE(book.files.count("OEBPS/title.xhtml"));
  const std::string& opf = book.files.at("OEBPS/content.opf");
  EXPECT_FALSE(contains(opf, "dc:creator"));
  // Without a title page the ids count the chapters alone, so doc-1 is the first chapter and has
  // to come before doc-2 in the spine.
  EXPECT_LT(opf.find("<itemref idref=\"doc-1\"/>"), opf.find("<itemref idref=\"doc-2\"/>"));
  EXPECT_TRUE(contains(opf, "id=\"doc-1\" href=\"chapter_001.xhtml\""));
  EXPECT_FALSE(contains(book.files.at("OEBPS/stylesheet.css"), "Math formula"));
  EXPECT_FALSE(contains(book.files.at("OEBPS/stylesheet.css"), "Additional styles"));
}

// WebP is converted for the book, and the new name must then agree in three places: the archive
// entry, the chapter and the manifest with its media type.
TEST(BookLayoutTest, WebpPictureIsStoredAsJpegUnderAJpgName) {
  WorkFolder work("# P\n\n![w](images/picture.webp)\n");
  auto result = build(work, "W", {});
  ASSERT_TRUE(result);
  const ZipContents book = read_zip(*result);
  // The new ending is added to the full old name, so the name still shows which picture it came
  // from.
  ASSERT_TRUE(book.files.count("OEBPS/images/picture.webp.jpg"));
  // FF D8 are the bytes with which a JPEG file begins, so the data was really converted and not
  // merely given a new name.
  EXPECT_EQ(book.files.at("OEBPS/images/picture.webp.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_TRUE(contains(book.files.at("OEBPS/chapter_001.xhtml"),
                       "<img src=\"images/picture.webp.jpg\" alt=\"w\" />"));
  EXPECT_TRUE(contains(book.files.at("OEBPS/content.opf"),
                       "href=\"images/picture.webp.jpg\" media-type=\"image/jpeg\""));
}

TEST(BookLayoutTest, EveryReferenceToARenamedPictureFollowsIt) {
  // Names the same picture as a markdown image, as a link and, one chapter later, as raw HTML in
  // single quotes. The page picture beside it needs no conversion and must keep its name.
  WorkFolder work(
      "# P\n\n![w](images/picture.webp) <a href='images/picture.webp'>link</a>\n\n"
      "# Q\n\n<img src='images/picture.webp' alt='again'> ![p](images/page.png)\n");
  auto result = build(work, "W", {});
  ASSERT_TRUE(result);
  const ZipContents book = read_zip(*result);
  const std::string& first = book.files.at("OEBPS/chapter_001.xhtml");
  EXPECT_TRUE(contains(first, "<img src=\"images/picture.webp.jpg\" alt=\"w\" />")) << first;
  // A picture is no document a link may lead to (EPUBCheck refuses it): the
  // link keeps its words.
  EXPECT_TRUE(contains(first, "<a>link</a>")) << first;
  const std::string& second = book.files.at("OEBPS/chapter_002.xhtml");
  // The address is replaced inside the quotes as they were typed; only the closing slash that
  // XHTML needs is added to the tag.
  EXPECT_TRUE(contains(second, "<img src='images/picture.webp.jpg' alt='again' />")) << second;
  EXPECT_TRUE(contains(second, "<img src=\"images/page.png\" alt=\"p\" />")) << second;
}

TEST(BookLayoutTest, LogsTheBuildSteps) {
  const std::string markdown = "# One\n\n![p](images/page.png)\n\n# Two\n";
  WorkFolder work(markdown);
  // Has to exist before the build, as it can only catch lines that are logged while it is
  // listening.
  LogCapture log("brevane::epub_generator");
  auto result = build(work, "Logged", {});
  ASSERT_TRUE(result);
  const std::string text = log.text();
  // Sizes in KB come from whole-number division: the markdown here is 36 bytes, which gives 0 KB.
  // The size of the book is read back from the finished file, so the log must state what is really
  // on disk.
  for (const std::string& line :
       {fmt::format("info Input markdown file size: {} bytes (0 KB)\n", markdown.size()),
        std::string("info Split content into 2 chapters\n"),
        std::string("debug Collected image resource: images/page.png\n"),
        std::string("info Collected 1 image resources\n"),
        fmt::format("info EPUB file created successfully: {} (size: {} bytes, {} KB)\n", *result,
                    fs::file_size(*result), fs::file_size(*result) / 1024)}) {
    EXPECT_TRUE(contains(text, line)) << line << "in:\n" << text;
  }
}

// The cover and a picture of the text both ask for the name cover.png in the book. The cover keeps
// it, the picture goes into a folder of its own, and the chapter's reference has to follow.
TEST(BookLayoutTest, PictureNamedLikeTheCoverMovesAside) {
  WorkFolder work("# P\n\n![c](cover.png)\n");
  // Puts a picture with other contents under the cover's name, so the comparisons below can tell
  // which of the two landed where.
  fs::copy_file("testdata/images/page.png", work.markdown_path().parent_path() / "cover.png");
  EpubOptions options;
  options.cover_image_path = fs::absolute("testdata/cover.png").string();
  auto result = build(work, "C", options);
  ASSERT_TRUE(result) << result.error().message();
  const ZipContents book = read_zip(*result);
  EXPECT_EQ(book.files.at("OEBPS/cover.png"), read_file("testdata/cover.png"));
  EXPECT_EQ(book.files.at("OEBPS/pictures/cover.png"), read_file("testdata/images/page.png"));
  EXPECT_TRUE(contains(book.files.at("OEBPS/chapter_001.xhtml"),
                       "<img src=\"pictures/cover.png\" alt=\"c\" />"));
}

// ---- Pictures that are missing or outside the work folder ----

TEST(BookPicturesTest, MissingPictureWarnsAndBecomesItsAltText) {
  // One picture is missing from a folder that exists, the other is named without a folder. Neither
  // may stop the build.
  WorkFolder work("# A\n\n![gone](images/gone.png)\n\n![Figure 2](img-9.jpeg)\n");
  LogCapture log("brevane::epub_generator");
  auto result = build(work, "A", {});
  ASSERT_TRUE(result) << result.error().message();
  // The warning gives the full path that was tried, not the reference as typed, so the reader of
  // the log sees where the file was expected.
  EXPECT_TRUE(
      contains(log.text(), "warning Image file not found: " +
                               (work.markdown_path().parent_path() / "images/gone.png").string()));
  EXPECT_TRUE(
      contains(log.text(), "warning Image file not found: " +
                               (work.markdown_path().parent_path() / "img-9.jpeg").string()));
  const ZipContents book = read_zip(*result);
  EXPECT_FALSE(book.files.count("OEBPS/images/gone.png"));
  const std::string& chapter = book.files.at("OEBPS/chapter_001.xhtml");
  // An img element without its file would make EPUBCheck reject the book, so the alt text takes
  // its place as ordinary words.
  EXPECT_FALSE(contains(chapter, "<img")) << chapter;
  EXPECT_TRUE(contains(chapter, "<p>gone</p>")) << chapter;
  EXPECT_TRUE(contains(chapter, "<p>Figure 2</p>")) << chapter;
}

TEST(BookPicturesTest, ReferencesOutsideTheMarkdownFolderPutNothingIntoTheBook) {
  // Starts with empty markdown because one reference needs the absolute path of a file in this
  // temporary folder, which is known only once the folder exists. The real text is written below.
  WorkFolder work("");
  const fs::path outside = work.root() / "x.png";  // beside the work folder, not in it
  fs::copy_file("testdata/images/page.png", outside);
  // Four ways out of the folder: a long climb, an absolute path, one step up, and a climb that
  // first enters images. The last three name a picture that does exist, so they are refused for
  // where it lies and not because it is missing.
  write_file(work.markdown_path(), "# A\n\n![a](../../etc/passwd.png) ![b](" + outside.string() +
                                       ") ![c](../x.png) "
                                       "![d](images/../../x.png)\n");
  LogCapture log("brevane::epub_generator");
  auto result = build(work, "A", {});
  ASSERT_TRUE(result);
  const ZipContents book = read_zip(*result);
  for (const auto& name : book.names) {
    EXPECT_TRUE(name == "mimetype" || name.starts_with("META-INF/") ||
                (name.starts_with("OEBPS/") && name.find("..") == std::string::npos))
        << name;
    // The markdown names no picture inside its folder and the options set no cover, so any PNG in
    // the book would have come from outside.
    EXPECT_FALSE(name.ends_with(".png")) << name;
  }
  EXPECT_TRUE(contains(log.text(), "Image file not found"));
}

// ---- Failures ----

TEST(BookFailureTest, BuildErrors) {
  TempDir dir;
  // The parent folder does not exist yet, so this relies on write_file to create it.
  write_file(dir.path() / "work" / "content.md", "# A\n");
  // A regular file in the place of a folder: nothing can be created below it, which makes the
  // output folder fail reliably.
  write_file(dir.path() / "a-file", "x");
  // The file exists, so the case fails for its format and not because it cannot be opened.
  write_file(dir.path() / "cover.bmp", "BM");
  // E9 is an accented letter in Latin-1, but in UTF-8 it announces two more bytes. A line break
  // follows instead, so the text is invalid.
  write_file(dir.path() / "latin1" / "content.md", "# Caf\xE9\n");
  // Only the start of the message is compared, which leaves room for the reason the system adds
  // after the colon in some cases.
  struct Case {
    std::string name;
    std::string markdown;
    std::string output_dir;
    std::optional<std::string> cover;
    BookBuilderError::Kind kind;
    std::string message_start;
  };
  const std::string md = (dir.path() / "work" / "content.md").string();
  const std::string out = (dir.path() / "out").string();
  const std::vector<Case> cases = {
      {"missing markdown", (dir.path() / "none.md").string(), out, std::nullopt,
       BookBuilderError::Kind::File, "Failed to read markdown file: No such file or directory"},
      {"markdown is a folder", dir.path().string(), out, std::nullopt, BookBuilderError::Kind::File,
       "Failed to read markdown file: "},
      {"markdown that is not UTF-8", (dir.path() / "latin1" / "content.md").string(), out,
       std::nullopt, BookBuilderError::Kind::File,
       "Failed to read markdown file: stream did not contain valid UTF-8"},
      {"output folder is a file", md, (dir.path() / "a-file" / "sub").string(), std::nullopt,
       BookBuilderError::Kind::File, "Failed to create output directory: "},
      {"bmp cover", md, out, (dir.path() / "cover.bmp").string(), BookBuilderError::Kind::File,
       "Unsupported EPUB cover image format"},
      {"missing png cover", md, out, (dir.path() / "none.png").string(),
       BookBuilderError::Kind::File, "Failed to open cover image: No such file or directory"},
  };
  for (const auto& c : cases) {
    EpubOptions options;
    options.cover_image_path = c.cover;
    auto result =
        convert_markdown_to_epub(c.markdown, "T", "book.epub", true, {c.output_dir}, options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.message_start))
        << c.name << ": " << result.error().message();
    // A path below a regular file simply counts as not existing, so the check also works for the
    // case whose output folder cannot be made.
    EXPECT_FALSE(fs::exists(fs::path(c.output_dir) / "book.epub")) << c.name;
  }
}

TEST(BookFailureTest, FailedBuildKeepsTheEarlierBookAndLeavesNoTemporary) {
  WorkFolder work("# A\n\ntext\n");
  auto first = build(work, "A", {});
  ASSERT_TRUE(first);
  // Kept in memory so that the file can be compared byte for byte after the failed build.
  const std::string earlier = read_file(*first);

  EpubOptions bad_cover;
  // No such file is written in this test, yet the error is about the format. The kind of cover is
  // thus judged by its name before anything is opened.
  bad_cover.cover_image_path = (work.root() / "cover.bmp").string();
  auto second = build(work, "A", bad_cover);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Unsupported EPUB cover image format");
  EXPECT_EQ(read_file(*first), earlier);

  // A book name taken by a folder: the final write fails, nothing is left behind.
  fs::create_directories(work.output_dir() / "taken.epub" / "inside");
  // Here the book itself can be built and only the last step fails, as a file cannot take the
  // place of a folder. This is the moment at which a temporary file could be left behind.
  auto third = build(work, "A", {}, true, "taken.epub");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), BookBuilderError::Kind::File);
  EXPECT_TRUE(third.error().message().starts_with("Failed to write EPUB file: "))
      << third.error().message();
  std::vector<std::string> names;
  // A forgotten temporary would show up as a third name. The list is sorted because a directory is
  // read in no particular order.
  for (const auto& entry : fs::directory_iterator(work.output_dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"book.epub", "taken.epub"}));
}

TEST(BookFailureTest, OutputFolderIsCreatedAndAnExistingBookReplaced) {
  WorkFolder work("# New\n");
  const fs::path deep = work.root() / "a" / "b" / "c";
  // Creates a and b but not c, so the converter has to make the last folder itself.
  write_file(deep.parent_path() / "placeholder", "");
  auto result = convert_markdown_to_epub(work.markdown_path().string(), "New", "book.epub", false,
                                         {deep.string()}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (deep / "book.epub").string());
  // Overwrites the finished book with a short text; if the second build did not replace the file,
  // this text would still be there.
  write_file(deep / "book.epub", "old");
  // Attached after the first build, so the line checked at the end can only come from the second
  // one.
  LogCapture log("brevane::ebook_processor");
  result = convert_markdown_to_epub(work.markdown_path().string(), "New", "book.epub", false,
                                    {deep.string()}, {});
  ASSERT_TRUE(result);
  EXPECT_NE(read_file(deep / "book.epub"), "old");
  EXPECT_TRUE(contains(log.text(), "info EPUB generation completed in ")) << log.text();
}

TEST(BookBuilderErrorTest, KindsAndNames) {
  // These names are fixed strings that other code may compare or show, so they are spelled out
  // here. Note that Generation is called "processing", not by its own name.
  const std::vector<std::pair<BookBuilderError::Kind, std::string_view>> kinds = {
      {BookBuilderError::Kind::Io, "io"},
      {BookBuilderError::Kind::Generation, "processing"},
      {BookBuilderError::Kind::File, "file"},
      {BookBuilderError::Kind::Base64, "base64"},
      {BookBuilderError::Kind::Json, "json"},
      {BookBuilderError::Kind::Parse, "parse"},
      {BookBuilderError::Kind::Network, "network"},
      {BookBuilderError::Kind::Zip, "zip"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(kind_name(kind), name);
  }
  // An error made from a system code takes its message from that code and keeps the code itself,
  // so a caller can still test for a particular cause without reading the text.
  const auto io = BookBuilderError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), BookBuilderError::Kind::Io);
  EXPECT_EQ(io.message(), "No such file or directory");
  EXPECT_EQ(io.code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace brevane
