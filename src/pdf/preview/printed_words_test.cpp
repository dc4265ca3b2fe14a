// Words that manuals print in angle brackets and with tildes, as the OCR
// gives them, through both roads: the direct road's book, the session's
// blocks (their HTML and plain text), and the book exported from the stored
// pages. What the page prints, the reader reads, and nothing of it runs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ebook_processor.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_blocks.hpp"
#include "pdf/preview/page_editing.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_export.hpp"
#include "test_support.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// A red picture of 4 by 3 pixels.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGM4IScHRww4OQD1xwwxB+utmQAAAABJRU5Er"
    "kJggg==";

void write_pictures(const fs::path& images) {
  fs::create_directories(images);
  const auto made = brevane::testing::run_command(
      fmt::format("cd {} && echo '{}' | base64 -d > fig.png && cp fig.png x.png",
                  brevane::testing::shell_quote(images.string()), kPngBase64));
  ASSERT_EQ(made.exit_code, 0) << made.output;
}

struct PrintedRow {
  const char* what;
  const char* markdown;
  // What a reader sees of it: the words (white space is not compared).
  const char* shown;
  // Markup that must stay markup in the block's HTML and in both books.
  std::vector<const char*> kept;
};

const PrintedRow kRows[] = {
    {"placeholders in prose",
     "By default, this file is called massif.out.<pid>, where <pid> is the process ID.",
     "By default, this file is called massif.out.<pid>, where <pid> is the process ID.",
     {}},
    {"options with placeholders",
     "Use --trace-addr=<address> or --log-file=<filename> here.",
     "Use --trace-addr=<address> or --log-file=<filename> here.",
     {}},
    {"a block element's name at a line's start",
     "<address> is where the block begins.",
     "<address> is where the block begins.",
     {}},
    {"an unknown name at a line's start",
     "<pid> is the process ID.",
     "<pid> is the process ID.",
     {}},
    {"names that start a block alone on their line",
     "<filename>\nis the file to write.",
     "<filename> is the file to write.",
     {}},
    {"an element the guard drops, paired",
     "Put it in a <title>First chapter</title> element.",
     "Put it in a <title>First chapter</title> element.",
     {}},
    {"an element the guard drops, paired, with what it holds",
     "Press <button>Go</button> to start.",
     "Press <button>Go</button> to start.",
     {}},
    {"elements the guard drops, unclosed",
     "The <option>, <select>, <button>, <input> and <source> elements.",
     "The <option>, <select>, <button>, <input> and <source> elements.",
     {}},
    {"known elements left open",
     "The <output>, <time>, <var>, <code>, <kbd> and <label> tags.",
     "The <output>, <time>, <var>, <code>, <kbd> and <label> tags.",
     {}},
    {"formatting left open does not run on",
     "H<sub>2 is <s>struck, <u>under and <a>anchored.",
     "H<sub>2 is <s>struck, <u>under and <a>anchored.",
     {}},
    {"an address paired in prose",
     "Write <address>here</address> and there.",
     "Write <address>here</address> and there.",
     {}},
    {"an address in angle brackets",
     "Use --log-socket=<ip-address:port-number> there.",
     "Use --log-socket=<ip-address:port-number> there.",
     {}},
    {"single tildes",
     "LD_LIBRARY_PATH=~/gcc-4.4.0/lib64:~/gcc-4.4.0/lib:",
     "LD_LIBRARY_PATH=~/gcc-4.4.0/lib64:~/gcc-4.4.0/lib:",
     {}},
    {"two tildes still strike", "It was ~~gone~~ kept.", "It was gone kept.", {"<del>gone</del>"}},
    {"a script in prose",
     "Run <script>alert(1)</script> now.",
     "Run <script>alert(1)</script> now.",
     {}},
    {"a script at a line's start", "<script>alert(2)</script>", "<script>alert(2)</script>", {}},
    {"a picture that would run",
     "See <img src=\"images/x.png\" onerror=\"alert(3)\"> it.",
     "See it.",
     {"<img"}},
    {"a javascript: link",
     "A <a href=\"javascript:alert(4)\">link</a> here.",
     "A link here.",
     {"link</a>"}},
    {"the OCR's superscript", "E = mc<sup>2</sup> holds.", "E = mc2 holds.", {"<sup>2</sup>"}},
    {"the OCR's line break", "one<br>two", "onetwo", {"<br"}},
    {"an https link",
     "See <a href=\"https://valgrind.org/\">the site</a>.",
     "See the site.",
     {"<a href=\"https://valgrind.org/\">the site</a>"}},
    {"a table with a placeholder in a cell",
     "<table><tr><td>massif.out.<pid></td><td>x<sub>i</sub></td></tr></table>",
     "massif.out.<pid>xi",
     {"<table>", "<td>massif.out.&lt;pid&gt;</td>", "<sub>i</sub>"}},
    {"a markdown table cell",
     "| file | note |\n|---|---|\n| massif.out.<pid> | <b>kept</b> |",
     "file note massif.out.<pid> kept",
     {"<b>kept</b>"}},
    {"a picture", "![](images/fig.png)", "", {"<img"}},
    {"a source written in prose",
     "A <video src=\"images/fig.png\"> tag.",
     "A <video src=\"images/fig.png\"> tag.",
     {}},
    {"code is text already",
     "Type `massif.out.<pid>` there.",
     "Type massif.out.<pid> there.",
     {"<code>massif.out.&lt;pid&gt;</code>"}},
};

// What a reader sees of some HTML: the text between tags, its references
// decoded. White space is left out: the roads lay out blocks and cells
// apart with line breaks of their own.
std::string shown_words(std::string_view html) {
  std::string text;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<')
      in_tag = true;
    else if (c == '>' && in_tag)
      in_tag = false;
    else if (!in_tag && c != ' ' && c != '\n' && c != '\t')
      text += c;
  }
  for (const auto& [from, to] :
       {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
        std::pair{"&#160;", ""}, std::pair{"&amp;", "&"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), to);
  }
  return text;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t')
      out += c;
  }
  return out;
}

// Tags that would run or fetch in a browser or a reading system.
std::vector<std::string> live_tags(std::string_view html) {
  std::vector<std::string> live;
  for (auto at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const auto end = html.find('>', at);
    const std::string tag(html.substr(at, end == std::string::npos ? end : end - at + 1));
    for (const char* bad : {"<script", "<title", "<option", "<select", "<button", "<input",
                            "<source", " onerror", " onclick", "javascript:"}) {
      if (tag.find(bad) != std::string::npos)
        live.push_back(tag);
    }
  }
  return live;
}

// The chapters of a book after the title page, joined, with EPUBCheck's word.
struct BookText {
  std::string chapters;
  std::string check;
  int check_status = -1;
};

BookText read_book(const fs::path& epub) {
  BookText book;
  for (const auto& [name, data] : brevane::testing::read_zip(epub).files) {
    if (name.starts_with("OEBPS/chapter_"))
      book.chapters += data;
  }
  const auto check = brevane::testing::run_command("java -jar \"$(command -v epubcheck)\" " +
                                                   brevane::testing::shell_quote(epub.string()));
  book.check = check.output;
  book.check_status = check.exit_code;
  return book;
}

// A chapter's words between the markers that frame one row in the books.
std::string row_in(const std::string& chapters, std::size_t row) {
  const std::string open = fmt::format("Row{}start", row);
  const std::string close = fmt::format("Row{}end", row);
  const auto from = chapters.find(open);
  const auto to = chapters.find(close);
  if (from == std::string::npos || to == std::string::npos || to < from)
    return "(row not found)";
  return chapters.substr(from + open.size(), to - from - open.size());
}

TEST(PrintedWords, ReadAsPrintedOnBothRoadsAndInTheStoredPages) {
  testing::TempHome home;
  const fs::path work = home.root() / "direct" / "work";
  write_pictures(work / "images");
  std::string direct = "# Manual {.chapter-marker}\n\n";
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  resolved.ebook_title = "Printed words";
  resolved.source_pdf_path = "/books/manual.pdf";
  resolved.start_page = 1;
  resolved.end_page = static_cast<std::uint32_t>(std::size(kRows));
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const std::string framed =
        fmt::format("Row{}start\n\n{}\n\nRow{}end\n\n", i, kRows[i].markdown, i);
    direct += framed;
    resolved.markdown_content += fmt::format("<!--NIMBREL_PAGE:{}-->\n{}", i + 1, framed);
  }

  // The preview road's blocks: the row's block is the second of its page.
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const PrintedRow& row = kRows[i];
    SCOPED_TRACE(row.what);
    const auto blocks =
        build_page_blocks(fmt::format("Row{}start\n\n{}\n\nRow{}end", i, row.markdown, i), 0);
    ASSERT_EQ(blocks.size(), 3u);
    const PreviewBlock& block = blocks[1];
    EXPECT_EQ(shown_words(block.preview_html), without_spaces(row.shown)) << block.preview_html;
    EXPECT_EQ(without_spaces(block.plain_text), without_spaces(row.shown)) << block.plain_text;
    EXPECT_EQ(live_tags(block.preview_html), std::vector<std::string>()) << block.preview_html;
    for (const char* kept : row.kept)
      EXPECT_NE(block.preview_html.find(kept), std::string::npos) << kept << block.preview_html;
  }

  // The direct road's book.
  fs::path markdown = work / "content.md";
  brevane::testing::write_file(markdown, direct);
  auto epub =
      brevane::convert_markdown_to_epub(markdown.string(), "Printed words", "direct.epub", false,
                                        {(home.root() / "direct" / "out").string()}, {});
  ASSERT_TRUE(epub) << epub.error().message();
  const BookText direct_book = read_book(*epub);
  EXPECT_EQ(direct_book.check_status, 0) << direct_book.check;

  // The session's stored pages, saved back as they are, then exported.
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  write_pictures(preview_session_dir(resolved.conversion_id).value() / "images");
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // As the editor gets it, its pictures inlined: words stay words.
    auto read = get_pdf_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->blocks.size(), 3u);
    EXPECT_EQ(shown_words(read->blocks[1].preview_html), without_spaces(kRows[i].shown))
        << kRows[i].what << ": " << read->blocks[1].preview_html;
    auto page = load_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(page) << page.error().display();
    auto saved = save_preview_page({resolved.conversion_id, *page});
    EXPECT_TRUE(saved) << kRows[i].what << ": " << saved.error().display();
  }
  auto exported = finalize_preview_export(resolved.conversion_id, (home.root() / "books").string(),
                                          std::nullopt);
  ASSERT_TRUE(exported) << exported.error().display();
  const BookText session_book = read_book(exported->book.file_path);
  EXPECT_EQ(session_book.check_status, 0) << session_book.check;

  for (const BookText* book : {&direct_book, &session_book}) {
    SCOPED_TRACE(book == &direct_book ? "direct road" : "exported session");
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const PrintedRow& row = kRows[i];
      SCOPED_TRACE(row.what);
      const std::string html = row_in(book->chapters, i);
      EXPECT_EQ(shown_words(html), without_spaces(row.shown)) << html;
      EXPECT_EQ(live_tags(html), std::vector<std::string>()) << html;
      for (const char* kept : row.kept)
        EXPECT_NE(html.find(kept), std::string::npos) << kept << html;
    }
  }
}

// Pages an older session stored with the words as elements, as the window
// saved them once it had parsed them: the session opens with them as they
// are, and its book is valid all the same, the words written as text.
TEST(PrintedWords, AnOlderSessionsPagesMakeAValidBook) {
  testing::TempHome home;
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
  resolved.ebook_title = "Older";
  resolved.source_pdf_path = "/books/manual.pdf";
  resolved.start_page = 1;
  resolved.end_page = 1;
  resolved.markdown_content = "<!--NIMBREL_PAGE:1-->\none\n\ntwo\n\nthree\n\nfour\n";
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  const struct {
    const char* html;
    const char* words;
  } stored[] = {
      {"<p>By default, this file is called massif.out.<pid>, where <pid> is the process ID.</p>",
       "massif.out.<pid>, where <pid> is the process ID."},
      {"<p>Mail </p><address>home <address>work</address></address><p></p>",
       "home <address>work</address>"},
      {"<p>Kept: <output>r</output>, <time>t</time>, <var>v</var>, <kbd>k</kbd>, "
       "<label>l</label></p><pid></pid>",
       "Kept: r, t, v, k, l<pid></pid>"},
      {"<p>A list <ul><li>inside</li></ul> a paragraph</p>",
       "A list <ul><li>inside</li></ul> a paragraph"},
  };
  auto page = load_preview_page(resolved.conversion_id, 0);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->blocks.size(), std::size(stored));
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    page->blocks[i].preview_html = stored[i].html;
    page->blocks[i].export_html = stored[i].html;
  }
  const fs::path file =
      preview_session_dir(resolved.conversion_id).value() / "pages" / "page_00000.json";
  ASSERT_TRUE(write_preview_page(resolved.conversion_id, *page)) << file;
  // Opened as stored: nothing rewrites an older page.
  auto read = get_pdf_preview_page(resolved.conversion_id, 0);
  ASSERT_TRUE(read) << read.error();
  for (std::size_t i = 0; i < std::size(stored); ++i)
    EXPECT_EQ(read->blocks[i].preview_html, stored[i].html);

  auto exported = finalize_preview_export(resolved.conversion_id, (home.root() / "books").string(),
                                          std::nullopt);
  ASSERT_TRUE(exported) << exported.error().display();
  const BookText book = read_book(exported->book.file_path);
  EXPECT_EQ(book.check_status, 0) << book.check;
  const std::string words = shown_words(book.chapters);
  for (const auto& row : stored)
    EXPECT_NE(words.find(without_spaces(row.words)), std::string::npos) << row.words << "\n"
                                                                        << words;
}

}  // namespace
}  // namespace nimbrel::preview
