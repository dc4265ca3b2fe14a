/*
 * Renders short markdown samples through MarkdownDocument and compares the result with exact HTML,
 * then checks the plain words drawn from the same judgement of raw HTML. The first test goes
 * through render_all. The second rebuilds the shown text from the document's events in words_of
 * and reads chapter titles from the two splitters, so markup, text and titles are held to one
 * rule. The judging function is not called here directly, so a failure may also come from how the
 * markdown side cuts a text into pieces. No state passes between samples.
 */
#include "raw_markup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "epub_generator.hpp"
#include "markdown_events.hpp"

namespace brevane {
namespace {

// The rule as the markdown renderer applies it: which raw HTML of a page
// stays markup, which is written as the words it shows.
TEST(RawMarkup, TheOcrsLayoutStaysMarkupAndTheRestReadsAsPrinted) {
  // A new case needs no more than a row here. Rows that differ in one detail belong together: the
  // sup pair in lower case stays markup while the same pair in capitals becomes text, and a
  // picture with a source stays while one without is printed.
  const struct {
    // Shown when the row fails, as the loop has no other way to tell which sample it was on.
    const char* what;
    // Line breaks and indentation in a sample are part of the case: the blank line after the page
    // marker makes it a block of its own, so it comes out outside the paragraph, while the note
    // comment stays inside one.
    const char* markdown;
    // Compared byte for byte, the closing line break included. In the row on references, &amp;lt;
    // decodes once to &lt; and is escaped back to &amp;lt;, so the output repeats the source;
    // decoding twice would end in &lt; instead.
    const char* html;
  } rows[] = {
      {"unknown names", "massif.out.<pid>, where <pid> is",
       "<p>massif.out.&lt;pid&gt;, where &lt;pid&gt; is</p>\n"},
      {"a known element paired", "E = mc<sup>2</sup>", "<p>E = mc<sup>2</sup></p>\n"},
      {"a known element left open", "a <sub>b", "<p>a &lt;sub&gt;b</p>\n"},
      {"an element the guard drops, with what it holds", "<title>First</title> here",
       "<p>&lt;title&gt;First&lt;/title&gt; here</p>\n"},
      {"an element the guard drops, paired", "press <button>Go</button> now",
       "<p>press &lt;button&gt;Go&lt;/button&gt; now</p>\n"},
      {"a block element inside a paragraph", "x <div>y</div>",
       "<p>x &lt;div&gt;y&lt;/div&gt;</p>\n"},
      {"an HTML block of prose is a paragraph", "<address> is printed\non its own",
       "<p>&lt;address&gt; is printed\non its own</p>\n"},
      {"a script block", "<script>alert(1)</script>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"a table's structure stays, its cells follow the rule",
       "<table><tr><td>massif.out.<pid></td><td><sub>x</sub></td></tr></table>",
       "<table><tr><td>massif.out.&lt;pid&gt;</td><td><sub>x</sub></td></tr></table>\n"},
      {"what a cell leaves open ends with it",
       "<table><tr><td><b>x</td><td>y</b></td></tr></table>",
       "<table><tr><td>&lt;b&gt;x</td><td>y&lt;/b&gt;</td></tr></table>\n"},
      {"comments, page markers among them", "<!--NIMBREL_PAGE:3-->\n\na <!-- note --> b",
       "<!--NIMBREL_PAGE:3-->\n<p>a <!-- note --> b</p>\n"},
      {"printed declarations are text",
       "Begin with <?xml version=\"1.0\"?> and then <!DOCTYPE html> before the root.",
       "<p>Begin with &lt;?xml version=\"1.0\"?&gt; and then &lt;!DOCTYPE html&gt; before the "
       "root.</p>\n"},
      {"CDATA and other declarations in prose", "a <![CDATA[ x < y ]]> b <!ELEMENT p ANY> c",
       "<p>a &lt;![CDATA[ x &lt; y ]]&gt; b &lt;!ELEMENT p ANY&gt; c</p>\n"},
      {"declarations alone on their lines", "<?xml version=\"1.0\"?>\n\n<!DOCTYPE book>\n",
       "<p>&lt;?xml version=\"1.0\"?&gt;</p>\n<p>&lt;!DOCTYPE book&gt;</p>\n"},
      {"void elements of layout",
       "a<br>b <wbr> <img src=\"images/a.png\" alt=\"\"> <img alt=\"x\">",
       "<p>a<br>b <wbr> <img src=\"images/a.png\" alt=\"\"> &lt;img alt=\"x\"&gt;</p>\n"},
      {"names in capitals are names", "<SUP>2</SUP>", "<p>&lt;SUP&gt;2&lt;/SUP&gt;</p>\n"},
      {"pairs stay inside what holds them", "*a <sub>b* c</sub>",
       "<p><em>a &lt;sub&gt;b</em> c&lt;/sub&gt;</p>\n"},
      {"references decoded once and escaped again", "<t a=\"&amp;lt;b&amp;gt;\">",
       "<p>&lt;t a=\"&amp;lt;b&amp;gt;\"&gt;</p>\n"},
      {"single tildes are text",
       "LD_LIBRARY_PATH=~/gcc/lib64:~/gcc/lib:", "<p>LD_LIBRARY_PATH=~/gcc/lib64:~/gcc/lib:</p>\n"},
      {"an address in angle brackets keeps them",
       "--log-socket=<ip-address:port-number> or <https://valgrind.org>",
       "<p>--log-socket=&lt;<a href=\"ip-address:port-number\">ip-address:port-number</a>&gt; or "
       "&lt;<a href=\"https://valgrind.org\">https://valgrind.org</a>&gt;</p>\n"},
      {"an address in brackets on a later line",
       "name.\n  --log-socket=<ip-address:port>\nSpecifies",
       "<p>name.\n--log-socket=&lt;<a "
       "href=\"ip-address:port\">ip-address:port</a>&gt;\nSpecifies</p>\n"},
      {"a link written out is no address in brackets", "[https://x.org](https://x.org)",
       "<p><a href=\"https://x.org\">https://x.org</a></p>\n"},
      {"a link written out beside the same address in brackets",
       "See [https://x.example/](https://x.example/) or <https://x.example/>.",
       "<p>See <a href=\"https://x.example/\">https://x.example/</a> or &lt;<a "
       "href=\"https://x.example/\">https://x.example/</a>&gt;.</p>\n"},
      {"the address in brackets first, on an indented later line",
       "Try\n    <https://x.example/> or [https://x.example/](https://x.example/)",
       "<p>Try\n&lt;<a href=\"https://x.example/\">https://x.example/</a>&gt; or <a "
       "href=\"https://x.example/\">https://x.example/</a></p>\n"},
      {"the address in brackets on another line of the page",
       "See [https://x.example/](https://x.example/).\n\nAlso <https://x.example/>.",
       "<p>See <a href=\"https://x.example/\">https://x.example/</a>.</p>\n<p>Also &lt;<a "
       "href=\"https://x.example/\">https://x.example/</a>&gt;.</p>\n"},
      {"an e-mail address in brackets in a quote",
       "> write\n>   <me@x.example> or [me@x.example](mailto:me@x.example)",
       "<blockquote>\n<p>write\n&lt;<a href=\"mailto:me@x.example\">me@x.example</a>&gt; or <a "
       "href=\"mailto:me@x.example\">me@x.example</a></p>\n</blockquote>\n"},
      {"in a table cell", "| a | b |\n|---|---|\n| [ab://x](ab://x) | <ab://x> |",
       "<table>\n<thead>\n<tr><th>a</th><th>b</th></tr>\n</thead>\n<tbody>\n<tr><td><a "
       "href=\"ab://x\">ab://x</a></td><td>&lt;<a href=\"ab://x\">ab://x</a>&gt;</td></tr>\n"
       "</tbody>\n</table>\n"},
      {"two tildes strike", "~~old~~ new", "<p><del>old</del> new</p>\n"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports the failing
  // rows together.
  for (const auto& row : rows) {
    EXPECT_EQ(MarkdownDocument(row.markdown).render_all(), row.html) << row.what;
  }
}

// The words a markdown text shows: its text pieces and what its raw HTML shows.
std::string words_of(std::string_view markdown) {
  // Held in a variable because the loop needs it twice: for the events and for the judgement on an
  // event.
  const MarkdownDocument document(markdown);
  std::string words;
  for (const auto& event : document.events()) {
    // Events of other kinds, such as the heading around the words, add nothing, which is why the
    // expected strings have no number sign.
    if (event.kind == MarkdownNodeKind::Text)
      words += MarkdownDocument::text(event);
    // A null pointer means the event has no judged raw HTML. For a kept tag the judged text is
    // empty, so the sup pair vanishes and "mc", "2" join to "mc2".
    if (const JudgedMarkup* judged = document.raw_markup(event))
      words += judged->text;
  }
  // Pieces are joined with no separator, so the words of two paragraphs would run together; the
  // samples below are single blocks for that reason.
  return words;
}

// The words raw HTML shows enter the text the session searches and titles
// its contents with; markup kept adds nothing.
TEST(RawMarkup, WordsItShowsAreText) {
  // Three sources of angle brackets in one heading: the unpaired title tag is printed as words,
  // the sup pair is markup and leaves just its content, and the written references are decoded.
  // The expected string holds bare brackets because this is plain text, not HTML.
  EXPECT_EQ(words_of("# The <title> element and E = mc<sup>2</sup> &lt;x&gt;\n"),
            "The <title> element and E = mc2 <x>");
  // The declaration counts as words, quotes included. The comment is kept as markup and shows
  // none, but the space before it is ordinary text and stays, hence the gap before the full stop.
  EXPECT_EQ(words_of("Put <?xml version=\"1.0\"?> first <!-- not this -->.\n"),
            "Put <?xml version=\"1.0\"?> first .");

  // So a chapter is titled with them in the book's contents, on either split.
  EXPECT_EQ(split_chapters_at_markers("# The <title> element {.chapter-marker}\n\ntext\n")[0].title,
            "The <title> element");
  // The unknown name has to survive in the title with its brackets unescaped. Both samples have a
  // single heading on their first line, so the chapter wanted is at index 0.
  EXPECT_EQ(split_chapters_by_h1("# Files massif.out.<pid>\n\ntext\n")[0].title,
            "Files massif.out.<pid>");
}

}  // namespace
}  // namespace brevane
