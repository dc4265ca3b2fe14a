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
#include "pdf/formula/formula_placement.hpp"
#include "pdf/pdf.hpp"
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

// Makes both pictures the rows refer to, fig.png and x.png, from the one base64 string: the shell
// decodes it to the first name and copies that to the second. The folder is created first because
// the command starts by changing into it, and its path is quoted so that the shell takes it as one
// word. The function returns void because ASSERT_EQ can stand only in one that does.
void write_pictures(const fs::path& images) {
  fs::create_directories(images);
  const auto made = brevane::testing::run_command(
      fmt::format("cd {} && echo '{}' | base64 -d > fig.png && cp fig.png x.png",
                  brevane::testing::shell_quote(images.string()), kPngBase64));
  ASSERT_EQ(made.exit_code, 0) << made.output;
}

// One input with what must come of it. The row's place in the table is also its page index in the
// session and the number in its frame markers, so a row can be added at any place without a change
// to the test.
struct PrintedRow {
  // Names the row in failure messages; no check depends on it.
  const char* what;
  // Must make exactly one block, or the count of three blocks to a page fails.
  const char* markdown;
  // What a reader sees of it: the words (white space is not compared).
  const char* shown;
  // Markup that must stay markup in the block's HTML and in both books.
  std::vector<const char*> kept;
};

// Where kept is empty the angle brackets are words, and shown repeats the markdown, a line break
// reading as a space. Where kept has entries, some markup stays markup and its tags are missing
// from shown: mc with a raised 2 is shown as mc2, yet the sup element must still be there. One
// name can go either way: sub closed around an i stays an element, while sub left open is printed
// as a word.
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
    {"printed declarations",
     "Begin the file with <?xml version=\"1.0\"?> and then <!DOCTYPE html> before the root.",
     "Begin the file with <?xml version=\"1.0\"?> and then <!DOCTYPE html> before the root.",
     {}},
    {"printed CDATA and an element declaration",
     "Wrap it in <![CDATA[ a < b ]]> or declare <!ELEMENT p ANY> there.",
     "Wrap it in <![CDATA[ a < b ]]> or declare <!ELEMENT p ANY> there.",
     {}},
    {"a declaration alone on its line", "<!DOCTYPE book>", "<!DOCTYPE book>", {}},
    {"a comment stays markup", "a <!-- note --> b", "a b", {"<!-- note -->"}},
    {"an address written out and the same in brackets",
     "See [https://x.example/](https://x.example/) or <https://x.example/>.",
     "See https://x.example/ or <https://x.example/>.",
     {"See <a href=\"https://x.example/\">"}},
    {"code is text already",
     "Type `massif.out.<pid>` there.",
     "Type massif.out.<pid> there.",
     {"<code>massif.out.&lt;pid&gt;</code>"}},
};

// What a reader sees of some HTML: the text between tags, its references
// decoded. White space is left out: the roads lay out blocks and cells
// apart with line breaks of their own.
std::string shown_words(std::string_view html) {
  // An opening bracket starts a tag and all up to the next closing one is dropped, comments
  // included; a closing bracket met outside a tag is kept as text. This makes the comparison
  // strict: a placeholder that reached the HTML as an element would vanish here, and the words
  // would no longer match the row.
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
  // References are decoded once the tags are gone, or a decoded bracket would be taken for the
  // start of a tag. The ampersand comes last so that nothing is decoded twice: &amp;lt; ends as
  // &lt;, while with the ampersand first it would go on to become a bracket.
  for (const auto& [from, to] :
       {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
        std::pair{"&#160;", ""}, std::pair{"&amp;", "&"}}) {
    // The search goes on one character past the start of the replacement, so an ampersand just
    // written is not read again: &amp;amp; ends as &amp;.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), to);
  }
  return text;
}

// Drops the same three characters as shown_words, so that both sides of a comparison are reduced
// alike. Brackets and references are left alone, because what a row expects is plain text already.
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
  // Each candidate begins at a raw opening bracket, so a script tag written with &lt; is not
  // reported while a real one is. Names are matched together with their bracket and event
  // attributes with the space before them.
  std::vector<std::string> live;
  for (auto at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const auto end = html.find('>', at);
    // A tag that is not closed runs to the end of the text, as npos for the length takes all that
    // is left. Otherwise the + 1 takes in the closing bracket: from 3 to 7 the length is 5.
    const std::string tag(html.substr(at, end == std::string::npos ? end : end - at + 1));
    for (const char* bad : {"<script", "<title", "<option", "<select", "<button", "<input",
                            "<source", " onerror", " onclick", "javascript:"}) {
      // A tag is added once for each bad part it holds, so a script tag with an onclick gives two
      // entries. The tests compare the list with an empty one, and the entries then tell in the
      // failure which tags were found.
      if (tag.find(bad) != std::string::npos)
        live.push_back(tag);
    }
  }
  return live;
}

// The chapters of a book after the title page, joined, with EPUBCheck's word.
struct BookText {
  // Empty when the book could not be made; row_in then finds no row in it.
  std::string chapters;
  std::string check;
  // Stays -1 until EPUBCheck has run, so a book that was not read cannot pass for one with exit
  // code 0.
  int check_status = -1;
};

BookText read_book(const fs::path& epub) {
  BookText book;
  // Entries other than chapters, such as the title page and the pictures, are passed over. The
  // chapters are joined so that a row can be found by its markers, whichever chapter file it ended
  // up in.
  for (const auto& [name, data] : brevane::testing::read_zip(epub).files) {
    if (name.starts_with("OEBPS/chapter_"))
      book.chapters += data;
  }
  // The epubcheck command found on the path is itself handed to java as the jar, so both must be
  // installed and the command must be a runnable jar. The exit code is kept and not judged here:
  // the callers expect 0 and print the output if it differs.
  const auto check = brevane::testing::run_command("java -jar \"$(command -v epubcheck)\" " +
                                                   brevane::testing::shell_quote(epub.string()));
  book.check = check.output;
  book.check_status = check.exit_code;
  return book;
}

// A chapter's words between the markers that frame one row in the books.
std::string row_in(const std::string& chapters, std::size_t row) {
  // The word right after the number closes it, so Row1start is not found inside Row11start and
  // rows 1 and 11 do not mix.
  const std::string open = fmt::format("Row{}start", row);
  const std::string close = fmt::format("Row{}end", row);
  const auto from = chapters.find(open);
  const auto to = chapters.find(close);
  // The text given for a missing or reversed pair of markers equals no row's words, so a lost row
  // fails its comparison and the failure says why.
  if (from == std::string::npos || to == std::string::npos || to < from)
    return "(row not found)";
  // The slice begins and ends inside the markers' own paragraphs, so it can carry a closing tag in
  // front and an opening one behind. shown_words drops tags without pairing them, so these add no
  // words. With Row7start, 9 characters long, at 100 and its end marker at 150, the slice is 41
  // characters from 109.
  return chapters.substr(from + open.size(), to - from - open.size());
}

// The direct road's book of `markdown`, written as content.md in `work`.
BookText direct_road_book(const fs::path& work, const std::string& markdown, bool math,
                          const brevane::EpubOptions& options = {}) {
  // The file lies in the folder that holds images and math_images, since the markdown names its
  // pictures relative to that place. The book goes to a folder beside it and does not mix with the
  // input.
  brevane::testing::write_file(work / "content.md", markdown);
  auto epub =
      brevane::convert_markdown_to_epub((work / "content.md").string(), "Printed", "direct.epub",
                                        math, {(work.parent_path() / "out").string()}, options);
  // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
  // value. After a failure the test goes on with an empty book, whose rows then fail too. The
  // message, and with it the call of error(), is evaluated only when the expectation fails.
  EXPECT_TRUE(epub) << epub.error().message();
  if (!epub)
    return {};
  BookText book = read_book(*epub);
  EXPECT_EQ(book.check_status, 0) << book.check;
  return book;
}

// A conversion of `pages` pages as Step 2 hands it to the session.
pdf::ResolvedConversion resolved_conversion(const char* id, std::size_t pages,
                                            std::string markdown) {
  // The conversion id becomes the session id, names the session's folder and is passed by these
  // tests as the history id too. Pages count from 1 with the last one included, so three pages run
  // from 1 to 3.
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = id;
  resolved.ebook_title = "Printed";
  resolved.source_pdf_path = "/books/manual.pdf";
  resolved.start_page = 1;
  resolved.end_page = static_cast<std::uint32_t>(pages);
  resolved.markdown_content = std::move(markdown);
  return resolved;
}

// The session's book, exported as the window asks for it.
BookText exported_book(const fs::path& home, const std::string& session_id) {
  // The call gets the session's id and none of the test's markdown, so the book is made from what
  // is stored for the session, with the changes a test made to its pages.
  auto exported = finalize_preview_export(session_id, (home / "books").string(), std::nullopt);
  EXPECT_TRUE(exported) << exported.error().display();
  if (!exported)
    return {};
  BookText book = read_book(exported->book.file_path);
  EXPECT_EQ(book.check_status, 0) << book.check;
  return book;
}

// check(row, the row's HTML) for every framed row of both books.
template <typename Check>
void check_rows_in_books(const BookText& direct, const BookText& session, std::size_t rows,
                         Check check) {
  // One check for both books is what shows that the roads agree; the trace tells which book a
  // failure belongs to. For the 14 link rows the check runs 28 times.
  for (const BookText* book : {&direct, &session}) {
    SCOPED_TRACE(book == &direct ? "direct road" : "exported session");
    for (std::size_t i = 0; i < rows; ++i)
      check(i, row_in(book->chapters, i));
  }
}

// Follows each row through the blocks built straight from its markdown, the direct road's book,
// the stored page as it is read and saved, and the exported book. The same words are expected at
// every stop, so the first one to fail shows where they were lost.
TEST(PrintedWords, ReadAsPrintedOnBothRoadsAndInTheStoredPages) {
  testing::TempHome home;
  const fs::path work = home.root() / "direct" / "work";
  write_pictures(work / "images");
  // The heading opens the direct book's chapter. The session's markdown does without it, so that
  // its pages hold nothing but framed rows.
  std::string direct = "# Manual {.chapter-marker}\n\n";
  pdf::ResolvedConversion resolved =
      resolved_conversion("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d", std::size(kRows), "");
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // The blank lines make the row a block of its own between its markers and put its first
    // character at the start of a line, which the rows about a line's start depend on.
    const std::string framed =
        fmt::format("Row{}start\n\n{}\n\nRow{}end\n\n", i, kRows[i].markdown, i);
    // One page for each row: row 0 goes under page number 1 and is read back below as page index
    // 0.
    const std::string page = fmt::format("<!--NIMBREL_PAGE:{}-->\n{}", i + 1, framed);
    direct += page;
    resolved.markdown_content += page;
  }

  // The preview road's blocks: the row's block is the second of its page.
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const PrintedRow& row = kRows[i];
    SCOPED_TRACE(row.what);
    const auto blocks =
        build_page_blocks(fmt::format("Row{}start\n\n{}\n\nRow{}end", i, row.markdown, i), 0);
    // The three are the start marker, the row and the end marker. The check is fatal because the
    // second block is read next: a row that split in two or swallowed its end marker would have
    // the wrong text compared.
    ASSERT_EQ(blocks.size(), 3u);
    const PreviewBlock& block = blocks[1];
    // The two forms are compared differently: the HTML loses its tags and has its references
    // decoded, while the plain text is taken as it is, so a reference left in it fails.
    EXPECT_EQ(shown_words(block.preview_html), without_spaces(row.shown)) << block.preview_html;
    EXPECT_EQ(without_spaces(block.plain_text), without_spaces(row.shown)) << block.plain_text;
    EXPECT_EQ(live_tags(block.preview_html), std::vector<std::string>()) << block.preview_html;
    for (const char* kept : row.kept)
      EXPECT_NE(block.preview_html.find(kept), std::string::npos) << kept << block.preview_html;
  }

  // No row of this table holds a formula, so the maths flag is off.
  const BookText direct_book = direct_road_book(work, direct, false);

  // The session's stored pages, saved back as they are, then exported.
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  // Creating the session wrote its pages but not the two pictures the rows name. They are added
  // before the pages are read with their pictures and before the export.
  write_pictures(preview_session_dir(resolved.conversion_id).value() / "images");
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // As the editor gets it, its pictures inlined: words stay words.
    auto read = get_pdf_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->blocks.size(), 3u);
    EXPECT_EQ(shown_words(read->blocks[1].preview_html), without_spaces(kRows[i].shown))
        << kRows[i].what << ": " << read->blocks[1].preview_html;
    // The page to be saved is loaded separately, because the copy read for the editor has its
    // pictures inlined and is not what is stored.
    auto page = load_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(page) << page.error().display();
    // A save that changes nothing must be accepted for every row, and it must leave the words
    // alone, which the exported book shows afterwards.
    auto saved = save_preview_page({resolved.conversion_id, *page});
    EXPECT_TRUE(saved) << kRows[i].what << ": " << saved.error().display();
  }
  const BookText session_book = exported_book(home.root(), resolved.conversion_id);

  check_rows_in_books(direct_book, session_book, std::size(kRows),
                      [](std::size_t i, const std::string& html) {
                        const PrintedRow& row = kRows[i];
                        SCOPED_TRACE(row.what);
                        EXPECT_EQ(shown_words(html), without_spaces(row.shown)) << html;
                        EXPECT_EQ(live_tags(html), std::vector<std::string>()) << html;
                        for (const char* kept : row.kept)
                          EXPECT_NE(html.find(kept), std::string::npos) << kept << html;
                      });
}

// Pages an older session stored with the words as elements, as the window
// saved them once it had parsed them: the session opens with them as they
// are, and its book is valid all the same, the words written as text.
TEST(PrintedWords, AnOlderSessionsPagesMakeAValidBook) {
  testing::TempHome home;
  // The five paragraphs serve only to give a page of five blocks, one for each entry below; what
  // they say is replaced.
  const pdf::ResolvedConversion resolved =
      resolved_conversion("7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e", 1,
                          "<!--NIMBREL_PAGE:1-->\none\n\ntwo\n\nthree\n\nfour\n\nfive\n");
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  // The words are a part of what the book must read, not all of it. In the third entry the closed
  // output, time, var, kbd and label stay elements, so only r, t, v, k, l are expected of them,
  // while the unknown pid pair is expected as text.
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
      // Stored before links were checked and declarations written as text.
      {"<p>Type <a href=\"..\">ABC</a>, <a href=\"#nowhere\">n</a> after <?xml version=\"1.0\"?> "
       "and <!DOCTYPE html></p>",
       "Type ABC, n after <?xml version=\"1.0\"?> and <!DOCTYPE html>"},
  };
  auto page = load_preview_page(resolved.conversion_id, 0);
  ASSERT_TRUE(page) << page.error().display();
  // Fatal, because the loop below uses the number of an entry as the index of a block.
  ASSERT_EQ(page->blocks.size(), std::size(stored));
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    // Both forms are replaced, so that neither keeps the markup this session's creation has just
    // made.
    page->blocks[i].preview_html = stored[i].html;
    page->blocks[i].export_html = stored[i].html;
  }
  // Only names the page in the failure message; the write itself is given the session id and the
  // page.
  const fs::path file =
      preview_session_dir(resolved.conversion_id).value() / "pages" / "page_00000.json";
  // Written directly and not through save_preview_page, so that the test does not rest on what a
  // save does to such HTML. The read that follows confirms that it was stored unchanged.
  ASSERT_TRUE(write_preview_page(resolved.conversion_id, *page)) << file;
  // Opened as stored: nothing rewrites an older page.
  auto read = get_pdf_preview_page(resolved.conversion_id, 0);
  ASSERT_TRUE(read) << read.error();
  for (std::size_t i = 0; i < std::size(stored); ++i)
    EXPECT_EQ(read->blocks[i].preview_html, stored[i].html);

  const BookText book = exported_book(home.root(), resolved.conversion_id);
  // No markers frame these blocks, so the words of the whole book become one string and each
  // fragment is looked for anywhere in it.
  const std::string words = shown_words(book.chapters);
  for (const auto& row : stored)
    EXPECT_NE(words.find(without_spaces(row.words)), std::string::npos) << row.words << "\n"
                                                                        << words;
}

// Signs the OCR escapes with a backslash and brackets around words, as
// manuals print them, through Step 1 and Step 2 with the formulas drawn.
struct SignsRow {
  const char* what;
  const char* markdown;  // as the OCR gives the page
  const char* shown;     // the words a reader sees (white space not compared)
  // Serves twice: added up for the formulas the text passes must find, and alone for the pictures
  // in the row's HTML. With 0, every dollar and bracket of the row is text.
  std::size_t pictures;  // formula pictures among them
};

// One backslash on the page is two in these literals. In the fourth row the dollar before 5 is
// escaped and stays a word, so only x^2 becomes a picture. In the fifth the page has two
// backslashes before $y$: they print as one, the dollar after them is free, and y is drawn.
// Escaped brackets go by what they hold: Setting up and 4 keep plain brackets as words, x^2 and a
// + b become formulas.
const SignsRow kSignRows[] = {
    {"an escaped dollar alone", "It costs \\$5 today.", "It costs $5 today.", 0},
    {"escaped dollars in pairs",
     "The variable \\$\\_ holds the last argument, and \\$\\# their count.",
     "The variable $_ holds the last argument, and $# their count.", 0},
    {"escaped dollars around words", "Type \\$HOME\\$ there.", "Type $HOME$ there.", 0},
    {"an escaped dollar before a formula", "\\$5 and $x^2$ here", "$5 and here", 1},
    {"an even run of backslashes", "a \\\\$y$ b", "a \\ b", 1},
    {"dollars in code", "Run `echo \\$5 $z$` now.", "Run echo \\$5 $z$ now.", 0},
    {"escaped dollars beside a display formula", "\\$1 then $$d^2$$ then \\$2", "$1 then then $2",
     1},
    {"a manual's TeX slip, escaped", "value=\"\\$\\backslash\\$x01\"", "value=\"$\\backslash$x01\"",
     0},
    {"escaped brackets around words", "(see \\[Setting up\\], page 12)",
     "(see [Setting up], page 12)", 0},
    {"escaped brackets around a citation", "as shown in \\[4\\] before", "as shown in [4] before",
     0},
    {"a display formula on its own line", "\\[ a + b \\]", "", 1},
    {"maths in brackets mid-sentence", "so \\[x^2\\] here", "so here", 1},
};

// The words between the row's frame markers in a page's blocks, or in their
// plain texts.
std::string row_of_page(const PreviewPage& page, std::size_t row, bool plain) {
  // All blocks are joined and the markers searched for, instead of taking the second block, so the
  // result does not depend on how many blocks a row with a display formula makes.
  std::string joined;
  for (const auto& block : page.blocks)
    joined += (plain ? block.plain_text : block.preview_html) + "\n";
  return row_in(joined, row);
}

std::size_t formula_pictures(std::string_view html) {
  // Counts the paths into the formula folder, one for each picture the HTML points to. This suits
  // stored pages and books, where the pictures are files.
  std::size_t count = 0;
  for (auto at = html.find("math_images/"); at != std::string_view::npos;
       at = html.find("math_images/", at + 1))
    ++count;
  return count;
}

// Goes through both steps without an OCR service or a renderer: the pages are built by hand, the
// text passes take the formulas out, and each formula gets a ready picture. The resulting markdown
// then feeds both roads, so a difference between their books comes from the roads themselves.
TEST(PrintedWords, EscapedSignsAndBracketsReadAsPrintedWhileFormulasAreDrawn) {
  testing::TempHome home;
  std::vector<pdf::MistralPage> pages;
  for (std::size_t i = 0; i < std::size(kSignRows); ++i) {
    pdf::MistralPage page;
    page.index = static_cast<std::uint32_t>(i);
    page.markdown = fmt::format("Row{}start\n\n{}\n\nRow{}end", i, kSignRows[i].markdown, i);
    pages.push_back(std::move(page));
  }
  auto extracted = pdf::run_text_passes(pages, pdf::TextPassOptions{});
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  // Comes to 5 for the twelve rows. A price taken for maths would raise the number found, and a
  // formula missed would lower it.
  std::size_t expected_formulas = 0;
  for (const auto& row : kSignRows)
    expected_formulas += row.pictures;
  EXPECT_EQ(extracted->formulas.size(), expected_formulas) << extracted->markdown;

  // Step 2 as the renderer leaves it: every formula drawn.
  const fs::path work = home.root() / "direct" / "work";
  std::vector<pdf::FormulaData> drawn;
  for (const auto& formula : extracted->formulas) {
    pdf::FormulaData record;
    record.latex = formula.latex;
    record.is_block = formula.is_block;
    record.hash = pdf::formula_hash(formula.latex);
    // Every formula gets the same small PNG, as only its presence is checked. The size of 12 by 9
    // keeps the picture's shape of 4 by 3.
    record.svg = kPngBase64;
    record.width = 12;
    record.height = 9;
    drawn.push_back(std::move(record));
  }
  // The pictures are saved before they are placed, because placing needs the files this call
  // returns. They lie beside content.md, where the direct road looks for them.
  auto files = pdf::save_formula_images(drawn, work / "math_images");
  ASSERT_TRUE(files.ok()) << files.error().display();
  auto placed = pdf::remove_standalone_equation_numbers(
      pdf::place_formula_images(extracted->markdown, drawn, *files).markdown);
  // Would put back the source of a formula that got no picture, so a count of 0 shows that placing
  // left none over.
  auto resolved_markdown = pdf::restore_unresolved_formulas(placed, extracted->formulas);
  ASSERT_TRUE(resolved_markdown.ok());
  EXPECT_EQ(resolved_markdown->restored, 0u) << resolved_markdown->markdown;

  const BookText direct_book = direct_road_book(work, resolved_markdown->markdown, true);

  // The preview road: the stored pages, as the editor reads them, and the
  // book exported from them.
  const pdf::ResolvedConversion resolved = resolved_conversion(
      "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f", std::size(kSignRows), resolved_markdown->markdown);
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  const fs::path session = preview_session_dir(resolved.conversion_id).value();
  // The stored blocks point into a math_images folder of the session, while creation was given
  // only markdown, so the files are copied in. The copy makes the folder and takes the files that
  // lie directly in it.
  fs::copy(work / "math_images", session / "math_images");
  for (std::size_t i = 0; i < std::size(kSignRows); ++i) {
    const SignsRow& row = kSignRows[i];
    SCOPED_TRACE(row.what);
    auto stored = load_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(stored) << stored.error().display();
    const std::string html = row_of_page(*stored, i, false);
    EXPECT_EQ(shown_words(html), without_spaces(row.shown)) << html;
    // The words alone would not reveal a lost formula, since the expected text leaves formulas
    // out; the count does.
    EXPECT_EQ(formula_pictures(html), row.pictures) << html;
    EXPECT_EQ(without_spaces(row_of_page(*stored, i, true)), without_spaces(row.shown));
    auto read = get_pdf_preview_page(resolved.conversion_id, i);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(shown_words(row_of_page(*read, i, false)), without_spaces(row.shown));
  }
  const BookText session_book = exported_book(home.root(), resolved.conversion_id);

  check_rows_in_books(direct_book, session_book, std::size(kSignRows),
                      [](std::size_t i, const std::string& html) {
                        SCOPED_TRACE(kSignRows[i].what);
                        EXPECT_EQ(shown_words(html), without_spaces(kSignRows[i].shown)) << html;
                        EXPECT_EQ(formula_pictures(html), kSignRows[i].pictures) << html;
                      });
}

// Links a page may hold, and where each leads in the book: out of it, to a
// document or an id of the book, or nowhere, a picture included (then its
// words stay, as text).
struct LinkRow {
  const char* what;
  const char* markdown;
  const char* shown;
  const char* href;  // the link's target kept in the books, or none left
};

// What counts is where the target lies in the finished book. A bare #id leads within its own file,
// so #intro, in the same chapter as the rows, stays a link, while #later, in the second chapter,
// leaves only its words. Of the outside addresses https and ftp stay, file and javascript do not.
// In the last row the address appears twice: once as a link, once as text in brackets.
const LinkRow kLinkRows[] = {
    {"a link to nothing", "[ABC]() here", "ABC here", nullptr},
    {"a link up and out of the book", "Type [ABC](..) there", "Type ABC there", nullptr},
    {"an id no chapter holds", "[see](#missing) it", "see it", nullptr},
    {"an id of another chapter", "[there](#later) it", "there it", nullptr},
    {"an id of this chapter", "[here](#intro) it", "here it", "#intro"},
    {"a picture of the book", "[the figure](images/fig.png)", "the figure", nullptr},
    {"the first chapter's page", "[back](chapter_002.xhtml)", "back", "chapter_002.xhtml"},
    {"the title page", "[title](title.xhtml)", "title", "title.xhtml"},
    {"a page the book does not hold", "[other](other.html)", "other", nullptr},
    {"https", "[the site](https://x.example/)", "the site", "https://x.example/"},
    {"ftp", "[files](ftp://ftp.example/pub/)", "files", "ftp://ftp.example/pub/"},
    {"file", "[local](file:///etc/passwd)", "local", nullptr},
    {"javascript", "[run](javascript:alert(1))", "run", nullptr},
    {"an address written out and elsewhere in brackets",
     "[https://y.example/](https://y.example/) and <https://y.example/>",
     "https://y.example/ and <https://y.example/>", "https://y.example/"},
};

TEST(PrintedWords, EveryLinkOfABookLeadsSomewhere) {
  testing::TempHome home;
  // All rows share the first page, under the heading with the id intro, so that this id is in the
  // chapter of every row. The second heading level of the next chapter carries the id later.
  std::string first = "# Manual {#intro .chapter-marker}\n\n";
  for (std::size_t i = 0; i < std::size(kLinkRows); ++i)
    first += fmt::format("Row{}start\n\n{}\n\nRow{}end\n\n", i, kLinkRows[i].markdown, i);
  const std::string second = "# Second {.chapter-marker}\n\n## Later {#later}\n\nThe end.\n";
  const std::string markdown =
      fmt::format("<!--NIMBREL_PAGE:1-->\n{}<!--NIMBREL_PAGE:2-->\n{}", first, second);

  const fs::path work = home.root() / "direct" / "work";
  // The picture is really there, so the row that links to it loses its link for leading to a
  // picture and not for a missing file.
  write_pictures(work / "images");
  // The direct book needs its title page because one row links to title.xhtml and another expects
  // the first chapter in chapter_002.xhtml.
  brevane::EpubOptions with_title_page;
  with_title_page.include_title_page = true;  // as the direct conversion writes its books
  const BookText direct_book = direct_road_book(work, markdown, false, with_title_page);

  const pdf::ResolvedConversion resolved =
      resolved_conversion("9d0e1f2a-3b4c-4d5e-9f6a-7b8c9d0e1f2a", 2, markdown);
  auto summary = create_preview_session(resolved, resolved.conversion_id);
  ASSERT_TRUE(summary) << summary.error().display();
  write_pictures(preview_session_dir(resolved.conversion_id).value() / "images");
  const BookText session_book = exported_book(home.root(), resolved.conversion_id);

  check_rows_in_books(
      direct_book, session_book, std::size(kLinkRows), [](std::size_t i, const std::string& html) {
        const LinkRow& row = kLinkRows[i];
        SCOPED_TRACE(row.what);
        EXPECT_EQ(shown_words(html), without_spaces(row.shown)) << html;
        // Without a target no href at all may be left in the row. With one, the attribute is
        // looked for with both its quotes, so a target that was lengthened or rewritten fails.
        if (row.href == nullptr)
          EXPECT_EQ(html.find("href="), std::string::npos) << html;
        else
          EXPECT_NE(html.find(fmt::format("href=\"{}\"", row.href)), std::string::npos) << html;
      });
}

}  // namespace
}  // namespace nimbrel::preview
