/*
 * Runs sanitize_preview_html over a table of inputs and compares each result with its exact
 * expected text. Markup that must lose something stands beside look-alikes that must come back
 * unchanged, so removing too much fails as surely as removing too little.
 */
#include "pdf/preview/html_sanitizer.hpp"

#include <gtest/gtest.h>

namespace nimbrel::preview {
namespace {

struct SanitizeCase {
  const char* in;
  const char* out;
};

TEST(HtmlSanitizer, RemovesWhatCanRunScriptByteForByte) {
  // What goes depends on the element: a script takes its content with it, while the unclosed
  // textarea loses its tag and keeps "text". A removed attribute takes the space before it along,
  // so a div with onclick becomes a bare div tag. In the nested object case "y" survives because
  // the first closing tag ends the removal, and the second one is dropped too.
  const SanitizeCase cases[] = {
      {"<p>word<script>alert(1)</script></p>", "<p>word</p>"},
      {"<p>word<SCRIPT type=\"x\">alert(1)</SCRIPT ></p>", "<p>word</p>"},
      {"<p>a<script>\nx\n</script>b</p>", "<p>ab</p>"},
      {"<textarea>text", "text"},
      {"<object><object>x</object>y</object>", "y"},
      {"<img src=\"a.png\" onerror=\"x()\">", "<img src=\"a.png\">"},
      {"<div onclick=go()>", "<div>"},
      {"<div ONCLICK = 'go()'>", "<div>"},
      {"<a href=' javascript:alert(1)'>t</a>", "<a>t</a>"},
      {"<a href=\"JavaScript:x\">t</a>", "<a>t</a>"},
      {"<a href=javascript:x>t</a>", "<a>t</a>"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
      {"<img src=\"data:image/svg+xml;base64,AAAA\">", "<img>"},
      {"<iframe srcdoc=\"<b>x</b>\"></iframe>", ""},
      {"<div srcdoc='x'>", "<div>"},
      // Nothing the pipeline writes is SVG; it goes whole, with what it holds.
      {"<svg><use xlink:href=\"data:text/html,x\"/></svg>", ""},
      // Text is text, also where it reads like an attribute.
      {"<p> onload = 5</p>", "<p> onload = 5</p>"},
      {"<p>word onsale=1 more</p>", "<p>word onsale=1 more</p>"},
      {"<scripts>x</scripts><linked>", "<scripts>x</scripts><linked>"},
      {"<script-x>a", "a"},
      // A letter outside ASCII continues the name; a no-break space ends it.
      {"<scriptä>a", "<scriptä>a"},
      {"<script\u00a0x>a", "a"},
      {"<form><input type=\"checkbox\" disabled=\"\" /> item</form>", ""},
      {"<li><input type=\"checkbox\" disabled=\"disabled\" /> item</li>", "<li> item</li>"},
      {"<meta charset=utf-8><link rel=x><base href=/><style>p{}</style>", ""},
      {"<button>go</button><select><option>1</option></select><embed src=x>", ""},
      {"&lt;script&gt;x&lt;/script&gt;", "&lt;script&gt;x&lt;/script&gt;"},
      {"<!-- <script>x</script> -->", "<!-- <script>x</script> -->"},
      {"", ""},
      {"<p>plain text</p>", "<p>plain text</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Compares contents, not pointers, since the left side is a std::string. EXPECT keeps the loop
    // going after a mismatch.
    EXPECT_EQ(sanitize_preview_html(c.in), c.out);
  }
}

}  // namespace
}  // namespace nimbrel::preview
