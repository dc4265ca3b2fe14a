/*
 * Runs make_well_formed_xhtml over tables of fragments and compares its output byte for byte, then
 * has libxml2 parse that output as a second judge. The first two tests call the pass directly. The
 * third starts from markdown, goes through split_chapters_at_markers and looks at the html of the
 * chapter that comes out. xml_text links the two views: it answers whether a fragment parses and
 * also what a reader would see. A failing row prints its name or source line.
 */
#include "xhtml_fragment.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>

#include "epub_generator.hpp"

namespace brevane {
namespace {

// The text content of `body` parsed as a strict XML document (no recovery,
// no network), or nothing when it is not well-formed.
std::optional<std::string> xml_text(const std::string& body) {
  // XML wants a single root, which a fragment need not have, so it is wrapped in one. The wrapper
  // also declares the epub prefix that `epub:type` in the fragments relies on.
  const std::string document =
      "<body xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">" +
      body + "</body>";
  // Without a recover option libxml2 returns null for a document that is not well-formed, and that
  // null becomes the empty optional. The NOERROR and NOWARNING flags keep the parser from printing
  // for such input. The unique_ptr frees the tree on both ways out.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), "chapter.xhtml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) {
    return std::nullopt;
  }
  // The result is a fresh allocation that the document does not own, so it is copied into a
  // std::string and released with xmlFree. References are already resolved in it: `&lt;pid&gt;`
  // reads back as `<pid>`.
  xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc.get()));
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

// In the row of crossing elements, em ends while span is still open, so the start of span becomes
// text; its end then has no partner and becomes text too, while em and p stay. In the attribute
// row the second title, xmlns and xlink:href are dropped, and hidden gets its own name as value. A
// lone `</br>` leaves nothing behind.
TEST(WellFormedXhtml, WhatIsNotXhtmlBecomesTextAndTheRestStays) {
  const struct {
    const char* name;
    std::string html;
    std::string expected;
  } rows[] = {
      {"a name in angle brackets", "<p>massif.out.<pid></p>\n", "<p>massif.out.&lt;pid&gt;</p>\n"},
      {"a known tag without its end", "<p>a <b> c</p>", "<p>a &lt;b&gt; c</p>"},
      {"escaped text stays", "<p>x &lt; y &gt; z</p>", "<p>x &lt; y &gt; z</p>"},
      {"a block without end", "<div>\n<p>text</p>\n", "&lt;div&gt;\n<p>text</p>\n"},
      {"an end without start", "<p>a</span> b</p></div>", "<p>a&lt;/span&gt; b</p>&lt;/div&gt;"},
      {"crossing elements", "<p><em>a <span>b</em> c</span></p>",
       "<p><em>a &lt;span&gt;b</em> c&lt;/span&gt;</p>"},
      {"the pipeline's own markup",
       "<h2 id=\"c\" class=\"chapter-marker\" epub:type=\"chapter\">T</h2>\n<p>E = mc<sup>2</sup>"
       "<sub>i</sub><br />\n<span class=\"x\">y</span><img src=\"math_images/f.png\" alt=\"\" "
       "class=\"math-inline\" style=\"height:0.909em;\" /></p>\n<!--NIMBREL_PAGE:3-->\n",
       "<h2 id=\"c\" class=\"chapter-marker\" epub:type=\"chapter\">T</h2>\n<p>E = mc<sup>2</sup>"
       "<sub>i</sub><br />\n<span class=\"x\">y</span><img src=\"math_images/f.png\" alt=\"\" "
       "class=\"math-inline\" style=\"height:0.909em;\" /></p>\n<!--NIMBREL_PAGE:3-->\n"},
      {"no element of XHTML", "<foo>bar</foo> <Div>x</Div> <script>run()</script>",
       "&lt;foo&gt;bar&lt;/foo&gt; &lt;Div&gt;x&lt;/Div&gt; &lt;script&gt;run()&lt;/script&gt;"},
      {"character references", "<p>&nbsp;&copy; &amp; &#169; &#x1F600; &bogus; & &#0; &lt</p>",
       "<p>&#160;&#169; &amp; &#169; &#x1F600; &amp;bogus; &amp; &amp;#0; &amp;lt</p>"},
      {"attributes XML would refuse",
       "<p><span title=x class='a\"b' hidden title=\"y\" xmlns=\"u\" xlink:href=\"z\" "
       "data-n=\"1&2\">q</span></p>",
       "<p><span title=\"x\" class=\"a&quot;b\" hidden=\"hidden\" data-n=\"1&amp;2\">q</span></p>"},
      {"void elements", "<img src=\"a.png\" alt=\"\"></br><hr>",
       "<img src=\"a.png\" alt=\"\" />"
       "<hr />"},
      {"comments XML refuses", "<!-- a -- b -->", "&lt;!-- a -- b --&gt;"},
      {"characters XML cannot hold", "a\x01z\x0b\xEF\xBF\xBE!", "az!"},
      {"a lone angle bracket", "1 < 2 > 0 <", "1 &lt; 2 &gt; 0 &lt;"},
  };
  // The comparison fixes the exact bytes; the parse would still catch a row whose expected string
  // is itself malformed. EXPECT lets the remaining rows run after a failure.
  for (const auto& row : rows) {
    const std::string out = make_well_formed_xhtml(row.html);
    EXPECT_EQ(out, row.expected) << row.name;
    EXPECT_TRUE(xml_text(out)) << row.name << ": " << out;
  }
}

// A stored page may hold anything an older session let in: an element XHTML
// forbids where it stands is written as text, the rest stays.
TEST(WellFormedXhtml, ElementsStandOnlyWhereXhtmlLetsThem) {
  // A refusal carries over to what depends on the refused element. In
  // `<p>x<ul><li>y</li></ul></p>` the list may not stand in the paragraph, so its item has no list
  // around it and turns into text as well. Stray words cost a list its own tags and those of its
  // items, but the line breaks around the item in the last row do no harm.
  const struct {
    const char* name;
    std::string html;
    std::string expected;
  } rows[] = {
      {"an address in an address", "<address>home <address>work</address></address>",
       "<address>home &lt;address&gt;work&lt;/address&gt;</address>"},
      {"a block in a paragraph", "<p>a <div>b</div> c</p>", "<p>a &lt;div&gt;b&lt;/div&gt; c</p>"},
      {"a list in a paragraph, and so its items", "<p>x<ul><li>y</li></ul></p>",
       "<p>x&lt;ul&gt;&lt;li&gt;y&lt;/li&gt;&lt;/ul&gt;</p>"},
      {"words straight in a list", "<ul>stray<li>a</li></ul>",
       "&lt;ul&gt;stray&lt;li&gt;a&lt;/li&gt;&lt;/ul&gt;"},
      {"a link in a link", "<a href=\"x\">one <a href=\"y\">two</a></a>",
       "<a href=\"x\">one &lt;a href=\"y\"&gt;two&lt;/a&gt;</a>"},
      {"a paragraph in a heading", "<h2>T <p>x</p></h2>", "<h2>T &lt;p&gt;x&lt;/p&gt;</h2>"},
      {"a cell without its row", "<td>x</td>", "&lt;td&gt;x&lt;/td&gt;"},
      {"a rule in a paragraph", "<p>a<hr />b</p>", "<p>a&lt;hr /&gt;b</p>"},
      {"what stands where it may stays",
       "<ul>\n<li><p>a</p></li>\n</ul><table><tr><td><em>1</em></td></tr></table>"
       "<blockquote><p>q</p></blockquote><a href=\"z\"><img src=\"p.png\" alt=\"\" /></a>"
       "<address>Home</address><dl><dt>t</dt><dd><p>d</p></dd></dl>",
       "<ul>\n<li><p>a</p></li>\n</ul><table><tr><td><em>1</em></td></tr></table>"
       "<blockquote><p>q</p></blockquote><a href=\"z\"><img src=\"p.png\" alt=\"\" /></a>"
       "<address>Home</address><dl><dt>t</dt><dd><p>d</p></dd></dl>"},
  };
  for (const auto& row : rows) {
    const std::string out = make_well_formed_xhtml(row.html);
    EXPECT_EQ(out, row.expected) << row.name;
    EXPECT_TRUE(xml_text(out)) << row.name << ": " << out;
  }
}

// Prose the OCR read from technical manuals, through the markdown parser and
// the chapter split: every chapter parses as XML, names in angle brackets
// read as typed, and the markup the pipeline writes stays markup.
TEST(WellFormedXhtml, ChaptersOfOcrProseParseAsXml) {
  // A row sets either literal or markup and leaves the other null, which switches that check off.
  const struct {
    const char* line;
    const char* literal;  // text the reader sees, or null for markup that stays
    const char* markup;   // an element that stays, or null
  } rows[] = {
      {"The file massif.out.<pid> holds the profile.", "massif.out.<pid> holds", nullptr},
      {"a <b> c", "a <b> c", nullptr},
      {"Include <stdlib.h> first.", "Include <stdlib.h> first.", nullptr},
      {"x < y > z", "x < y > z", nullptr},
      {"<div> without end", "<div> without end", nullptr},
      {"E = mc<sup>2</sup>", nullptr, "<sup>2</sup>"},
      {"one<br>two", nullptr, "<br />"},
      {"a <span class=\"x\">y</span> b", nullptr, "<span class=\"x\">y</span>"},
  };
  for (const auto& row : rows) {
    // The marker class on the heading is what the split looks for, so the document yields one
    // chapter. The blank line keeps the row's text out of the heading.
    const std::string markdown = std::string("# Title {.chapter-marker}\n\n") + row.line + "\n";
    const auto chapters = split_chapters_at_markers(markdown);
    // ASSERT rather than EXPECT, because the lines below index the first chapter and dereference
    // the parsed text.
    ASSERT_EQ(chapters.size(), 1u) << row.line;
    const auto text = xml_text(chapters[0].html);
    ASSERT_TRUE(text) << row.line << ": " << chapters[0].html;
    // The literal is sought in the parsed text, where references are characters again. Had `<b>`
    // stayed an element in `a <b> c`, the tag would be absent there and the search would fail.
    // Markup is sought in the raw html, since tags never show up in text content.
    if (row.literal != nullptr) {
      EXPECT_NE(text->find(row.literal), std::string::npos) << row.line << ": " << *text;
    }
    if (row.markup != nullptr) {
      EXPECT_NE(chapters[0].html.find(row.markup), std::string::npos)
          << row.line << ": " << chapters[0].html;
    }
  }
}

}  // namespace
}  // namespace brevane
