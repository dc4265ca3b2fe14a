/*
 * Checks the parser from the outside, comparing rendered HTML, events and parsed attribute blocks
 * with exact expected values. A table of markdown and HTML pairs drives one parameterized test
 * that parses a text and renders its whole event stream. The remaining tests cover what
 * whole-document rendering can't show: slices that cut an element, class lookup on heading events,
 * and the attribute parser called on its own. Each test builds its own input, so none depends on
 * another or on their order.
 */
#include "markdown_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevane {
namespace {

// The name is used twice, in the failure message and, rewritten by the generator below, as the
// test's own name, so two cases must still differ once their punctuation has become underscores.
struct RenderCase {
  const char* name;
  const char* markdown;
  // Compared byte for byte, so newlines between blocks and the order of attributes are part of the
  // expectation.
  const char* html;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersHtml) {
  const RenderCase& c = GetParam();
  MarkdownDocument document(c.markdown);
  EXPECT_EQ(document.render_all(), c.html) << c.name;
}

// Two cases need a closer look. With k=1 k=2 the first value wins, and epub-type counts as
// epub:type, so the later part is dropped. In the div split by blank lines, the start and end tags
// fall into separate HTML blocks and find no partner, so both become text; their quotes stay bare
// because append_as_text escapes only &, < and >, while ordinary text gives &quot;.
INSTANTIATE_TEST_SUITE_P(
    Markdown, RenderTest,
    ::testing::Values(
        RenderCase{"heading attributes", "# Title {#intro .a .b key=v}\n",
                   "<h1 id=\"intro\" class=\"a b\" key=\"v\">Title</h1>\n"},
        RenderCase{"chapter marker with quoted epub type",
                   "## Intro {.chapter-marker epub-type=\"chapter\"}\n",
                   "<h2 class=\"chapter-marker\" epub:type=\"chapter\">Intro</h2>\n"},
        RenderCase{"attribute block without text", "# {.chapter-marker .preview-toc-anchor}\n",
                   "<h1 class=\"chapter-marker preview-toc-anchor\"></h1>\n"},
        RenderCase{"block after emphasis", "# A *b* {.x}\n", "<h1 class=\"x\">A <em>b</em></h1>\n"},
        RenderCase{"setext heading", "Title {.x}\n=====\n", "<h1 class=\"x\">Title</h1>\n"},
        RenderCase{"no block: braces stay", "# Set {a} of b\n", "<h1>Set {a} of b</h1>\n"},
        RenderCase{"attribute names that are not XML names are dropped", "# T {a\"b=1 .c}\n",
                   "<h1 class=\"c\">T</h1>\n"},
        RenderCase{"a repeated attribute name is written once",
                   "# T {k=1 k=2 epub-type=chapter epub:type=part}\n",
                   "<h1 k=\"1\" epub:type=\"chapter\">T</h1>\n"},
        RenderCase{"only declared namespace prefixes",
                   "# T {a:b=1 xmlns=x xmlns:y=z xml:lang=fr}\n", "<h1 xml:lang=\"fr\">T</h1>\n"},
        RenderCase{"braces in a paragraph are text", "Text {.x}\n", "<p>Text {.x}</p>\n"},
        RenderCase{"table with alignment", "| a | b |\n|:-:|---|\n| 1 | 2 |\n",
                   "<table>\n<thead>\n<tr><th style=\"text-align: center\">a</th><th>b</th></tr>\n"
                   "</thead>\n<tbody>\n<tr><td style=\"text-align: center\">1</td><td>2</td></tr>\n"
                   "</tbody>\n</table>\n"},
        RenderCase{
            "task list", "- [x] done\n- [ ] open\n",
            "<ul class=\"task-list\">\n<li class=\"task-list-item\"><input type=\"checkbox\" "
            "disabled=\"disabled\" checked=\"checked\" />done</li>\n<li "
            "class=\"task-list-item\"><input type=\"checkbox\" disabled=\"disabled\" "
            "/>open</li>\n</ul>\n"},
        RenderCase{"nested list in a tight item", "- a\n  - b\n",
                   "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ul>\n"},
        RenderCase{"loose ordered list", "3. a\n\n4. b\n",
                   "<ol start=\"3\">\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ol>\n"},
        RenderCase{"strikethrough and code", "~~gone~~ `a<b`\n",
                   "<p><del>gone</del> <code>a&lt;b</code></p>\n"},
        RenderCase{"image alt text is plain", "![a *b* `c`](images/x.png \"T\")\n",
                   "<p><img src=\"images/x.png\" alt=\"a b c\" title=\"T\" /></p>\n"},
        RenderCase{"raw HTML of one block passes through", "<div class=\"k\">\n<b>x</b>\n</div>\n",
                   "<div class=\"k\">\n<b>x</b>\n</div>\n"},
        RenderCase{
            "an element open across blocks reads as written",
            "<div class=\"k\">\n\nx <span>y</span>\n\n</div>\n",
            "<p>&lt;div class=\"k\"&gt;</p>\n<p>x <span>y</span></p>\n<p>&lt;/div&gt;</p>\n"},
        RenderCase{"no autolinks, footnotes or smart quotes",
                   "See www.example.com \"quoted\" -- x[^1]\n",
                   "<p>See www.example.com &quot;quoted&quot; -- x[^1]</p>\n"},
        RenderCase{"link href is escaped", "[a](x.html?a=1&b=2 \"t\")\n",
                   "<p><a href=\"x.html?a=1&amp;b=2\" title=\"t\">a</a></p>\n"},
        RenderCase{"fenced code", "```cpp\nint a<b;\n```\n",
                   "<pre><code class=\"language-cpp\">int a&lt;b;\n</code></pre>\n"},
        RenderCase{"rule and hard break", "a  \nb\n\n---\n", "<p>a<br />\nb</p>\n<hr />\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& param_info) {
      std::string name;
      for (const char* c = param_info.param.name; *c != '\0'; ++c) {
        // GoogleTest accepts only letters, digits and underscores here, so "no block: braces stay"
        // becomes no_block__braces_stay. The cast matters because isalnum is undefined for
        // negative char values.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

TEST(MarkdownDocumentTest, SliceThatCutsThroughAnElementIsClosedOff) {
  // The blank line ends the quote; without it, "after" would continue the quoted paragraph.
  MarkdownDocument document("> # A {.m}\n> text\n\nafter\n");
  const auto& events = document.events();
  size_t heading = 0;
  // There is no bound check, so the text must contain a heading. The start event comes before its
  // end, so the index found splits the stream just ahead of the whole heading.
  while (events[heading].kind != MarkdownNodeKind::Heading) {
    ++heading;
  }
  // Up to the heading: an opened quote with nothing inside.
  EXPECT_EQ(document.render(0, heading), "<blockquote>\n</blockquote>\n");
  // From the heading: the quote's end has no start in the slice and is left out.
  EXPECT_EQ(document.render(heading, events.size()),
            "<h1 class=\"m\">A</h1>\n<p>text</p>\n<p>after</p>\n");
}

TEST(MarkdownDocumentTest, HeadingClassesAreComparedWhole) {
  // The first heading would pass a substring match and the second a match that ignores case; the
  // third has the class in second place, so the whole list must be searched.
  MarkdownDocument document(
      "# A {.chapter-markers}\n# B {.Chapter-Marker}\n# C {.x .chapter-marker}\n");
  std::vector<bool> marked;
  for (const auto& event : document.events()) {
    // Headings also have an end event; without the entering check the result would hold six
    // entries, not three.
    if (event.kind == MarkdownNodeKind::Heading && event.entering) {
      marked.push_back(document.heading_has_class(event, "chapter-marker"));
    }
  }
  EXPECT_EQ(marked, (std::vector<bool>{false, false, true}));
}

TEST(HeadingAttributesTest, ParsesTokens) {
  // The input has no braces, as the parser expects. A later id replaces an earlier one, classes
  // accumulate in order, a bare word becomes an attribute with an empty value, and a lone # or .
  // adds nothing, not even clearing the id.
  const HeadingAttributes attributes = parse_heading_attributes(" #one .a  #two .b k=v flag # . ");
  EXPECT_EQ(attributes.id, "two");
  EXPECT_EQ(attributes.classes, (std::vector<std::string>{"a", "b"}));
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(attributes.attributes.size(), 2u);
  EXPECT_EQ(attributes.attributes[0], (std::pair<std::string, std::string>{"k", "v"}));
  EXPECT_EQ(attributes.attributes[1], (std::pair<std::string, std::string>{"flag", ""}));
}

}  // namespace
}  // namespace brevane
