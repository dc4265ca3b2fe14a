/*
 * Checks the three clean-up passes and the log format of the image list by exact string
 * comparison. The two text passes run over tables of input and expected output, one call per pair,
 * so a pair cannot influence the next. The expected strings hold trailing spaces and line feeds
 * that count, because two spaces before a line feed are the hard break itself. The image test
 * feeds the list it gets from one function into the other.
 */
#include "pdf/markdown_cleanup.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

// Line feeds produced by neighbouring tags are merged as well: "para</p><p>next" yields two pairs
// of them, which shrink to one pair. A tag is judged by itself, not with its partner, so "<b
// class=x>" stays while the "</b>" after it still turns into "**".
TEST(HtmlCleanup, KnownSpellingsBecomeMarkdown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one<br>two", "one  \ntwo"},
      {"a<br/>b<br />c<BR>d<BR/>e<BR />f", "a  \nb  \nc  \nd  \ne  \nf"},
      {"<p>text</p>", "\n\ntext\n\n"},
      {"x<p class=\"c\">y", "x\n\ny"},
      {"x<p\u00A0class=c>y", "x\n\ny"},
      {"<pre>keep</pre>", "<pre>keep</pre>"},
      {"<div class=\"a\">in</div>", "in"},
      {"<span style='b'>in</span>", "in"},
      {"<strong>s</strong> <b>b</b>", "**s** **b**"},
      {"<em>e</em> <i>i</i>", "*e* *i*"},
      {"<section "
       "id=s><header>h</header><article>a</article><nav>n</nav><footer>f</footer></section>",
       "hanf"},
      {"<P>upper</P> <b class=x>attr</b> <DIV>", "<P>upper</P> <b class=x>attr** <DIV>"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"para</p><p>next", "para\n\nnext"},
      {"<!--NIMBREL_PAGE:3-->\ntext", "<!--NIMBREL_PAGE:3-->\ntext"},
      // A table row stays one line; its breaks stay HTML breaks.
      {"| a<br>b | c<br/>d | e<br />f |\n  | g<BR>h<BR/>i<BR />j |\nx<br>y",
       "| a<br />b | c<br />d | e<br />f |\n  | g<br />h<br />i<br />j |\nx  \ny"},
      {"| `<br>` | <b>x</b><br> |", "| `<br>` | **x**<br /> |"},
      // Code is left as it stands.
      {"`<b>x</b><br>` <b>y</b>", "`<b>x</b><br>` **y**"},
      {"```html\n<p>a</p><br>\n\n\n\n<div>\n```\n<p>b</p>",
       "```html\n<p>a</p><br>\n\n\n\n<div>\n```\n\nb\n\n"},
  };
  // The input is printed with a mismatch, since the line number is the same for the whole table.
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(clean_html_tags(input), expected) << input;
}

// Existing trailing spaces are topped up to two, not added to: "one " gains one space and "three
// " keeps its three. With CRLF endings the spaces go before the carriage return. A tilde line
// closes a block opened with backticks, and a marker without a space after it, as in "1.item", is
// ordinary text.
TEST(HardLineBreaks, OrdinaryLinesFollowedByTextGetTwoSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first line\nsecond line\n", "first line  \nsecond line  \n"},
      {"para end\n\nnext", "para end\n\nnext"},
      {"para end\n   \nnext", "para end\n   \nnext"},
      {"one \ntwo", "one  \ntwo"},
      {"two  \nthree   \nx", "two  \nthree   \nx"},
      {"tab\t\nx", "tab\t  \nx"},
      {"no line feed", "no line feed"},
      {"crlf\r\nnext\r\n", "crlf  \r\nnext  \r\n"},
      {"```\ncode\nmore\n```\ntext\nx", "```\ncode\nmore\n```\ntext  \nx"},
      {"~~~\nopen forever\nstill\n", "~~~\nopen forever\nstill\n"},
      {"```\nmixed\n~~~\nafter\nx", "```\nmixed\n~~~\nafter  \nx"},
      // A fence line inside an indented listing is part of the listing: the
      // block after it still opens and closes where the markdown reader sees it.
      {"text\n\n    int main\n    ```\n\n```\ncode\n```\nafter\n```\nopen\nstill\n",
       "text\n\n    int main\n    ```\n\n```\ncode\n```\nafter  \n```\nopen\nstill\n"},
      {"1. item\n2) item\n- item\n> quote\n## Title\n| a | b |\n---\n    code\n\tcode\n**\nend",
       "1. item\n2) item\n- item\n> quote\n## Title\n| a | b |\n---\n    code\n\tcode\n**\nend"},
      {"1.item\n-item\nend", "1.item  \n-item  \nend"},
      // A tab after up to three spaces indents code as four spaces do.
      {"<!--NIMBREL_PAGE:1-->\n   \t$$ a $$\n    $ b\n \tc\nend",
       "<!--NIMBREL_PAGE:1-->  \n   \t$$ a $$\n    $ b\n \tc\nend"},
      {"<!--NIMBREL_PAGE:1-->\ntext\n", "<!--NIMBREL_PAGE:1-->  \ntext  \n"},
      {"line\n\u00A0\nnext", "line\n\u00A0\nnext"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(add_hard_line_breaks(input), expected) << input;
  }
}

TEST(UnreplacedImages, OnlyLocalLeftoversAreListed) {
  const std::string text =
      "![a](img-0.jpeg) ![b](images/page-0001-img-0001.png) ![c](https://x/y.png)\n"
      "![d](math_images/formula_1.png) ![](img-0.jpeg) ![t](img-2.jpeg \"title\")";
  const auto refs = unreplaced_image_references(text);
  // The repeated name is expected twice, and a link title stays part of the destination.
  EXPECT_EQ(refs, (std::vector<std::string>{"img-0.jpeg", "img-0.jpeg", "img-2.jpeg \"title\""}));
  // Quotes inside an entry are not escaped, so the result is text for reading and not JSON.
  EXPECT_EQ(format_reference_list(refs),
            "[\"img-0.jpeg\", \"img-0.jpeg\", \"img-2.jpeg \"title\"\"]");
  EXPECT_TRUE(unreplaced_image_references("no links").empty());
}

}  // namespace
}  // namespace nimbrel::pdf
