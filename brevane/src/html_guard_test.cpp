/*
 * Feeds small fragments of HTML to the guard and compares whole strings, so a byte changed outside
 * the removed part fails as surely as a handler left in. The first tables go through
 * expect_guarded, which also holds guard_html and is_inert_html to the same verdict. Fragments
 * that both audiences must treat alike run for both; where the two differ, in nested elements and
 * checkboxes, the book has its own table. After that come the search for inlined pictures and, one
 * layer down, the tokenizer and the decoding of character references.
 */
#include "html_guard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "html_markup.hpp"

namespace brevane {
namespace {

// One case for expect_guarded. Equal in and out mean that the fragment must be left alone; the
// same comparison gives the answer expected of is_inert_html, so a row needs no flag.
struct Row {
  const char* name;
  std::string in;
  std::string out;
};

void expect_guarded(const Row& row, HtmlAudience audience) {
  // The rows fail at the same source lines, so the trace carries the row's name into the message.
  SCOPED_TRACE(row.name);
  EXPECT_EQ(guard_html(row.in, audience), row.out) << row.in;
  // The check a page save makes agrees with the cleaning, and what comes out
  // is what the guard leaves alone.
  EXPECT_EQ(is_inert_html(row.in, audience), row.in == row.out) << row.in;
  // Catches cleaning that stops too early. In the row "markup joined by a removal", dropping the
  // script once leaves a new img tag with a live onerror; a result passes here only when that is
  // gone too.
  EXPECT_TRUE(is_inert_html(row.out, audience)) << row.out;
}

// Markup that browsers run, follow or fetch, in the spellings that get past
// patterns over the text.
TEST(HtmlGuard, TakesOutWhatRunsFollowsOrFetches) {
  // An attribute is expected to go together with what separates it from the one before, such as
  // the slash in front of onerror in the first row. What stays keeps its spelling, so IMG remains
  // in capitals. One output has to hold for both audiences, which rules out checkboxes and removed
  // elements nested in their own kind.
  const Row rows[] = {
      {"handler after a slash", "<img src=\"x\"/onerror=\"alert(1)\">", "<img src=\"x\">"},
      {"svg with a handler", "<svg/onload=alert(1)>", ""},
      {"handlers set apart by slashes", "<details/open/ontoggle=alert(1)>x", "<details>x"},
      {"handler without a space", "<a x=\"1\"onclick=\"alert(1)\">t</a>", "<a>t</a>"},
      {"handler in capitals", "<div ONCLICK = 'go()'>", "<div>"},
      {"hex reference in the scheme", "<a href=\"jav&#x61;script:alert(1)\">t</a>", "<a>t</a>"},
      {"decimal reference without semicolon", "<a href=\"&#106avascript:alert(1)\">t</a>",
       "<a>t</a>"},
      {"tab inside the scheme", "<a href=\"java&#9;script:alert(1)\">t</a>", "<a>t</a>"},
      {"raw tab inside the scheme", "<a href=\"java\tscript:alert(1)\">t</a>", "<a>t</a>"},
      {"named colon", "<a href=\"javascript&colon;alert(1)\">t</a>", "<a>t</a>"},
      {"unknown reference before the scheme", "<a href=\"javascript&foo;alert(1)\">t</a>",
       "<a>t</a>"},
      {"control characters before the scheme", "<a href=\" &#14; javascript:alert(1)\">t</a>",
       "<a>t</a>"},
      {"mixed case, unquoted", "<IMG SRC=JaVaScRiPt:alert(1)>", "<IMG>"},
      {"vbscript", "<a href=\"vbscript:msgbox(1)\">t</a>", "<a>t</a>"},
      {"a picture fetched by ftp", "<img src=\"ftp://x.example/a.png\" alt=\"a\">",
       "<img alt=\"a\">"},
      {"data document", "<a href=\"data:application/xhtml+xml,&lt;b&gt;x\">t</a>", "<a>t</a>"},
      {"data HTML", "<a href=\"data:text/html,x\">t</a>", "<a>t</a>"},
      {"data picture as a link", "<a href=\"data:image/png;base64,AAAA\">t</a>", "<a>t</a>"},
      {"SVG picture", "<img src=\"data:image/svg+xml;base64,AAAA\">", "<img>"},
      {"animated link in SVG",
       "<svg><a><animate attributeName=\"href\" values=\"javascript:alert(1)\"/>"
       "<text>x</text></a></svg>after",
       "after"},
      {"frames", "<frameset><frame src=\"https://example.com/\"></frameset>", ""},
      {"remote style", "<p style=\"background:url(https://example.com/x.png)\">t</p>", "<p>t</p>"},
      {"style escape", "<p style=\"b:\\75rl(x)\">t</p>", "<p>t</p>"},
      {"style function behind a reference", "<p style=\"b:url&lpar;x&rpar;\">t</p>", "<p>t</p>"},
      {"expression", "<p style=\"width:expression(alert(1))\">t</p>", "<p>t</p>"},
      {"script", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"style element", "<style>p{}</style><p>t</p>", "<p>t</p>"},
      {"iframe", "<iframe src=\"https://example.com\"></iframe>t", "t"},
      {"object and embed", "<object data=\"x.swf\">fallback</object><embed src=\"x.swf\">", ""},
      {"form", "<form action=\"https://example.com\"><button>go</button></form>t", "t"},
      {"base", "<base href=\"https://example.com/\">t", "t"},
      {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=https://example.com\">t", "t"},
      {"a second href after a good one", "<a href=\"https://ok\" href=\"javascript:x\">t</a>",
       "<a href=\"https://ok\">t</a>"},
      {"srcdoc and other unknown attributes", "<div srcdoc=\"x\" formaction=\"y\">", "<div>"},
      {"a tag the text's end cuts off", "<p>text<img src=x onerror=\"alert(1)", "<p>text"},
      // Taking markup out joins what stood around it: read again.
      {"markup joined by a removal", "<<script></script>img src=x onerror=alert(1)>",
       "<img src=x>"},
      // "<!-->" is a whole comment; what follows it is markup.
      {"empty comment", "<!--> <img src=x onerror=alert(1)> -->", "<!--> <img src=x> -->"},
      {"comment closed by --!>", "<!-- x --!><img src=x onerror=alert(1)>",
       "<!-- x --!><img src=x>"},
      // A browser reads xmp's content as text up to "</xmp>": the tag that
      // looks like an attribute value here is live there.
      {"tag hidden in a text element's content",
       "<xmp><p title=\"</xmp><img src=x onerror=alert(1)>\"></xmp>t", "t"},
      {"heading attributes from markdown", "<h1 id=\"i\" onclick=\"x\">T</h1>",
       "<h1 id=\"i\">T</h1>"},
  };
  for (const auto& row : rows) {
    expect_guarded(row, HtmlAudience::editor);
    expect_guarded(row, HtmlAudience::book);
  }
}

// One row per active element, each written the way it would act if it were
// left in, so that taking a name off the list fails the row of that name.
// The rows end in "t" to show that what follows the element stays.
struct ActiveElementRow {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* element;
  const char* in;
};

// GoogleTest finds this overload through the type's namespace when it prints a parameter. Without
// it the struct would be shown as raw bytes.
void PrintTo(const ActiveElementRow& row, std::ostream* os) {
  *os << row.element;
}

class HtmlGuardActiveElement : public ::testing::TestWithParam<ActiveElementRow> {};

TEST_P(HtmlGuardActiveElement, GoesWithWhatItHolds) {
  const ActiveElementRow& row = GetParam();
  // Neither the tag, its content nor its end tag may remain, and the text behind must not be
  // swallowed along with an element that has no end tag, such as embed or base.
  const Row guarded{row.element, row.in, "t"};
  expect_guarded(guarded, HtmlAudience::editor);
  expect_guarded(guarded, HtmlAudience::book);
}

// No row nests an element in its own kind, since the audiences pair end tags differently there and
// one result is expected for both. The input row is a text field for the same reason: a checkbox
// stays in the book. Where an end tag stands inside a title value, HtmlScanner reads the whole p
// tag as one token, because a quoted value runs to its quote, so the end tag it reports is the
// last one.
const ActiveElementRow kActiveElementRows[] = {
    {"applet", "<applet code=\"Evil.class\" codebase=\"https://example.com/\">fallback</applet>t"},
    {"audio", "<audio src=\"https://example.com/a.mp3\" autoplay>fallback</audio>t"},
    {"base", "<base href=\"https://example.com/\">t"},
    {"button", "<button formaction=\"https://example.com/\" type=\"submit\">go</button>t"},
    {"canvas", "<canvas id=\"c\"><img src=\"x\" onerror=\"alert(1)\"></canvas>t"},
    {"datalist", "<datalist id=\"d\"><option value=\"javascript:alert(1)\"></datalist>t"},
    {"embed", "<embed src=\"https://example.com/x.swf\">t"},
    {"fencedframe", "<fencedframe src=\"https://example.com/ad\"></fencedframe>t"},
    {"form", "<form action=\"https://example.com/steal\">name</form>t"},
    {"frame", "<frame src=\"https://example.com/\">t"},
    {"frameset", "<frameset onload=\"alert(1)\"></frameset>t"},
    {"iframe", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>t"},
    {"input", "<input type=\"text\" autofocus onfocus=\"alert(1)\">t"},
    {"isindex", "<isindex action=\"https://example.com/\" prompt=\"q\">t"},
    {"keygen", "<keygen autofocus onfocus=\"alert(1)\">t"},
    {"link", "<link rel=\"stylesheet\" href=\"https://example.com/x.css\">t"},
    {"math",
     "<math><maction actiontype=\"statusline\" xlink:href=\"javascript:alert(1)\">x</maction>"
     "</math>t"},
    {"meta", "<meta http-equiv=\"refresh\" content=\"0;url=https://example.com/\">t"},
    // A browser reads the content of these as text up to their end tag: what
    // looks like a title here is a live picture there.
    {"noembed", "<noembed><p title=\"</noembed><img src=x onerror=alert(1)>\"></noembed>t"},
    {"noframes", "<noframes><p title=\"</noframes><img src=x onerror=alert(1)>\"></noframes>t"},
    {"noscript", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>t"},
    {"object", "<object data=\"https://example.com/x.swf\">fallback</object>t"},
    {"optgroup", "<optgroup label=\"a\" onfocus=\"alert(1)\"><option>b</option></optgroup>t"},
    {"option", "<option value=\"a\" onclick=\"alert(1)\">b</option>t"},
    {"param", "<param name=\"movie\" value=\"https://example.com/x.swf\">t"},
    // The rest of the page would be shown as its source.
    {"plaintext", "<plaintext><p title=\"x\">y</plaintext>t"},
    {"portal", "<portal src=\"https://example.com/\"></portal>t"},
    {"script", "<script>alert(1)</script>t"},
    {"select", "<select autofocus onfocus=\"alert(1)\"><option>a</option></select>t"},
    {"source", "<source src=\"https://example.com/a.mp4\" onerror=\"alert(1)\">t"},
    {"style", "<style>@import url(https://example.com/x.css);</style>t"},
    {"svg", "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>t"},
    {"template", "<template><img src=\"x\" onerror=\"alert(1)\"></template>t"},
    {"textarea", "<textarea><p title=\"</textarea><img src=x onerror=alert(1)>\"></textarea>t"},
    {"title", "<title><p title=\"</title><img src=x onerror=alert(1)>\"></title>t"},
    {"track", "<track src=\"https://example.com/subs.vtt\" default>t"},
    {"video",
     "<video poster=\"https://example.com/p.png\" src=\"x.mp4\" onerror=\"alert(1)\"></video>t"},
    {"xmp", "<xmp><p title=\"</xmp><img src=x onerror=alert(1)>\"></xmp>t"},
};

// Makes a separate test of each row, so that one element can fail, or be run with a filter, by its
// name. The default suffix would be the row's index, which shifts when a row is inserted.
INSTANTIATE_TEST_SUITE_P(EveryEntry, HtmlGuardActiveElement,
                         ::testing::ValuesIn(kActiveElementRows),
                         [](const ::testing::TestParamInfo<ActiveElementRow>& entry) {
                           return std::string(entry.param.element);
                         });

// What the markdown renderer, the formula pass and the editor write, and
// text that only mentions markup: all of it comes back byte for byte.
TEST(HtmlGuard, LeavesTextAndThePipelinesMarkupAsTheyAre) {
  // Each string is input and expected output at once, so even harmless rewriting fails: quotes may
  // not be normalised, references not decoded, the space before "/>" not dropped. A script tag
  // inside an alt value belongs to that value. "<pid>" and "<T>" are read as start tags, so their
  // row shows that unknown elements are kept.
  const std::string kept[] = {
      "<p>&lt;a href=&quot;javascript:void(0)&quot;&gt;link&lt;/a&gt;</p>",
      // As the browser writes the same paragraph back: its quotes bare.
      "<p>&lt;a href=\"javascript:void(0)\"&gt;link&lt;/a&gt;</p>",
      "<p>Use data:image/png, or <code>&lt;img src=\"data:image/svg+xml;base64,…\"&gt;</code></p>",
      "<p>onload = 5, onload=5 and onerror=\"x\" in prose</p>",
      "<pre><code class=\"language-html\">&lt;script&gt;alert(1)&lt;/script&gt;\n</code></pre>\n",
      "<p>A &amp; B&nbsp;C &lt; D &#160;</p>",
      "<img alt=\"<script>alert(1)</script>\" src=\"images/a.png\">",
      "<h2 id=\"c\" class=\"chapter-marker preview-toc-anchor\" epub:type=\"chapter\">T</h2>",
      "<p>E = <img src=\"math_images/f.png\" alt=\"\" class=\"math-inline\" data-tall=\"true\" "
      "style=\"height:1.250em;\" /></p>",
      "<img src=\"math_images/g.png\" alt=\"\" class=\"math-display short\" "
      "style=\"width:12.3px !important; height:auto !important; max-width:none !important;\" />",
      "<div class=\"equation-numbers\" style=\"text-align: center; margin-top: 0.5em;\">(1)</div>",
      "<div class=\"math-block-row\"><span class=\"eq-num\">(2)</span></div>",
      "<p><img data-preview-image-id=\"page-0-block-0-image-0\" tabindex=\"0\" "
      "src=\"images/p1.png\" alt=\"A\" data-preview-deleted=\"image\"><span "
      "class=\"preview-image-deletion-label\" "
      "data-preview-deletion-label=\"page-0-block-0-image-0\">Removed on export</span></p>",
      "<div data-preview-deleted=\"block\"><p>x</p></div>",
      "<p><a href=\"https://example.com/a?b=1&amp;c=2\" title=\"t\">x</a> <a href=\"#fn1\">1</a> "
      "<a href=\"mailto:a@example.com\">m</a> <a href=\"chapter 2.html\">c</a> "
      "<a href=\"//example.com/x\">p</a> <a href=\"FTP://ftp.example/pub/\">f</a></p>",
      "<img src=\"data:image/png;base64,AAAA\"><img src=\"DATA:image/jpeg,x\">",
      "<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">n</th>\n</tr>\n</thead>\n<tbody>\n"
      "<tr>\n<td style=\"text-align: right\">2</td>\n</tr>\n</tbody>\n</table>\n",
      "<ol start=\"3\">\n<li>a</li>\n</ol>\n<ul>\n<li><del>b</del> <em>c</em> <strong>d</strong>"
      "</li>\n</ul>\n<blockquote>\n<p>q</p>\n</blockquote>\n<hr />\n<p>one<br />\ntwo</p>",
      "<p>massif.out.<pid> and <T> as the OCR read them</p>",
      "<!-- a comment --><!--NIMBREL_PAGE:3--><?php echo 1; ?>",
      "1 < 2 and 3 <= 4, a </ b",
      "",
  };
  // The rows share one name; the fragment that expect_guarded streams on failure tells them apart.
  for (const auto& html : kept) {
    expect_guarded({"kept", html, html}, HtmlAudience::editor);
    expect_guarded({"kept", html, html}, HtmlAudience::book);
  }
}

TEST(HtmlGuard, TheBookKeepsTaskBoxesAndStaysWellFormed) {
  // A checkbox is told from other input elements by its type, and being kept does not exempt its
  // attributes: name goes while type stays. In the last row the inner end tag closes only the
  // inner object, so "y" still lies inside the outer one and goes with it.
  const Row rows[] = {
      {"task list",
       "<li class=\"task-list-item\"><input type=\"checkbox\" disabled=\"disabled\" "
       "checked=\"checked\" /> done</li>",
       "<li class=\"task-list-item\"><input type=\"checkbox\" disabled=\"disabled\" "
       "checked=\"checked\" /> done</li>"},
      {"a box's other attributes", "<input type=\"checkbox\" name=\"n\" />",
       "<input type=\"checkbox\" />"},
      {"a text field", "<p>a<input type=\"text\" value=\"q\" />b</p>", "<p>ab</p>"},
      // Nested alike elements go whole, so the document stays well-formed.
      {"nested objects", "<b><object><object>x</object>y</object></b>", "<b></b>"},
  };
  for (const auto& row : rows) {
    expect_guarded(row, HtmlAudience::book);
  }
  // The editor's page has never shown the boxes, and pairs an element with
  // its first end tag.
  EXPECT_EQ(
      guard_html("<li><input type=\"checkbox\" disabled=\"\" /> item</li>", HtmlAudience::editor),
      "<li> item</li>");
  // The removal runs from the first object tag to the first end tag. "y" is then outside and
  // stays, and the second end tag, which has nothing left to close, goes as well.
  EXPECT_EQ(guard_html("<object><object>x</object>y</object>", HtmlAudience::editor), "y");
}

TEST(HtmlGuard, InlinedPicturesAreSeenInMarkupOnly) {
  // Only the source of a picture counts, after decoding, past leading white space and in any case.
  // So "&#100;ata:" is a hit, 100 being the code of "d", while the same address in an alt text, a
  // link or behind "&lt;" is not.
  const struct {
    std::string html;
    bool inlined;
  } rows[] = {
      {"<img src=\"data:image/png;base64,AAAA\">", true},
      {"<p><IMG alt=\"x\" SRC=' DATA:image/gif,x'></p>", true},
      {"<img src=\"&#100;ata:image/png,x\">", true},
      {"<img src=\"images/a.png\" alt=\"data:image/png\">", false},
      {"<p>data:image/png and &lt;img src=\"data:image/png;base64,x\"&gt;</p>", false},
      {"<code>&lt;img src=data:image/png&gt;</code>", false},
      {"<a href=\"data:image/png,x\">t</a>", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(holds_inlined_picture(row.html), row.inlined) << row.html;
  }
}

// The tokens a browser sees: a ">" in a quoted value does not end the tag,
// a "<" that opens nothing is text.
TEST(HtmlMarkup, ReadsTagsAsABrowserDoes) {
  // The "<" before a space opens nothing and stays in the text; the ">" in the alt value is passed
  // over; the slash after z belongs to the unquoted value; an end tag may carry attributes.
  const std::string html = "a < b<img alt=\"x>y\" src=z/><!-- c --></p x>";
  HtmlScanner scanner(html);
  HtmlToken token;
  std::vector<std::pair<HtmlTokenKind, std::string>> tokens;
  // One token serves for the whole run, since next resets it before filling it and returns false
  // at the end of the input.
  while (scanner.next(token)) {
    tokens.emplace_back(token.kind, html.substr(token.begin, token.end - token.begin));
  }
  // Joined together, these pieces give the input again: the scanner leaves no byte out, so a
  // caller can copy what it keeps and cut the rest.
  const std::vector<std::pair<HtmlTokenKind, std::string>> expected = {
      {HtmlTokenKind::text, "a < b"},
      {HtmlTokenKind::start_tag, "<img alt=\"x>y\" src=z/>"},
      {HtmlTokenKind::comment, "<!-- c -->"},
      {HtmlTokenKind::end_tag, "</p x>"},
  };
  EXPECT_EQ(tokens, expected);
  // Hexadecimal 3A and decimal 58 are both the colon. "&#58" has no semicolon and ends at the next
  // "&", which is then read afresh as the start of "&bogus;"; that name is unknown and stays as
  // written.
  EXPECT_EQ(decode_attribute_value("a&amp;b&#x3A;&colon;&#58&bogus;"), "a&b:::&bogus;");
}

}  // namespace
}  // namespace brevane
