/*
 * Pins the exact output of the three LaTeX passes, one pass at a time, with tables of input and
 * expected text. The rows compare whole strings, so a change in blank lines or padding fails them
 * just as a wrong formula does. Rows whose two strings are equal guard what a pass must leave
 * alone.
 */
#include "pdf/latex_passes.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

// Spelled out here instead of shared with the pass, so a change to the markup shows up as a
// failure.
const std::string kDiv =
    "<div class=\"equation-numbers\" style=\"text-align: center; margin-top: 0.5em;\">";

TEST(LatexDelimiters, BracketAndParenthesisFormsBecomeDollarForms) {
  // The no-break space U+00A0 and the wide space U+3000 are trimmed from formulas like ASCII
  // blanks. A parenthesis pair split over two lines and a bracket without its partner stay as they
  // are, while an inline pair nested in a display one is converted too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"see \\[a+b\\] here", "see \n\n$$\na+b\n$$\n\n here"},
      {"\\[\n  x = 1\u00A0\n\\]", "\n\n$$\nx = 1\n$$\n\n"},
      {"\\(x\\)", "$x$"},
      {"\\( x \\)", "$x$"},
      {"\\(\u3000x\u00A0\\)", "$x$"},
      {"\\(x\n\\)", "\\(x\n\\)"},
      {"\\[x", "\\[x"},
      {"\\[\\text{\\(a\\)}\\]", "\n\n$$\n\\text{$a$}\n$$\n\n"},
      {"a\\\\[2pt] b^2 \\]", "a\\\n\n$$\n2pt] b^2\n$$\n\n"},
      {"plain", "plain"},
  };
  for (const auto& [input, expected] : cases) {
    // Streaming the input names the failing row, since the rows share one assertion.
    EXPECT_EQ(normalize_latex_delimiters(input), expected) << input;
  }
}

// The markdown's escape of a printed bracket pair inside a line of prose is
// no display formula; on a line of its own, or around maths, it is one.
TEST(LatexDelimiters, EscapedBracketsInProseStayBrackets) {
  // In the "tar" row none of the three pairs counts as maths: "-v" has no space around its dash,
  // the "=" follows a word that opens with "-", and the underscore is skipped with its backslash.
  // In the "4, 7" row the prose after the pair is enough to keep it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(see \\[Setting up\\], page 12)", "(see \\[Setting up\\], page 12)"},
      {"as shown in \\[4\\]", "as shown in \\[4\\]"},
      {"\\[4, 7\\] found it", "\\[4, 7\\] found it"},
      {"tar \\[-v\\] \\[--file=<name>\\] \\[my\\_file\\]",
       "tar \\[-v\\] \\[--file=<name>\\] \\[my\\_file\\]"},
      {"pages \\[4-6\\] and \\[x<y\\]", "pages \\[4-6\\] and \\[x<y\\]"},
      // On a line of its own: display maths, words or not.
      {"\\[Setting up\\]", "\n\n$$\nSetting up\n$$\n\n"},
      {"text\n  \\[4\\]  \nmore", "text\n  \n\n$$\n4\n$$\n\n  \nmore"},
      // Maths inside a line: display maths as before.
      {"so \\[x^2\\] here", "so \n\n$$\nx^2\n$$\n\n here"},
      {"so \\[x_i\\] here", "so \n\n$$\nx_i\n$$\n\n here"},
      {"so \\[\\alpha\\] here", "so \n\n$$\n\\alpha\n$$\n\n here"},
      {"so \\[x=1\\] here", "so \n\n$$\nx=1\n$$\n\n here"},
      {"so \\[a - b\\] here", "so \n\n$$\na - b\n$$\n\n here"},
      {"so \\[x < y\\] here", "so \n\n$$\nx < y\n$$\n\n here"},
      {"so \\[a \u2264 b\\] here", "so \n\n$$\na \u2264 b\n$$\n\n here"},
      {"so \\[a \u00D7 b\\] here", "so \n\n$$\na \u00D7 b\n$$\n\n here"},
      // A pair that spans lines is display maths.
      {"see \\[Setting\nup\\]", "see \n\n$$\nSetting\nup\n$$\n\n"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_latex_delimiters(input), expected) << input;
  }
}

TEST(EquationTags, TagsBecomeNumbersAfterTheFormula) {
  // Padding is part of the result: white space before the tag is trimmed, but a line break right
  // after the opening dollars is kept, as in the "x = y" row. U+0663 is a digit outside ASCII and
  // is carried over as written. Empty braces, "1a" and "1.2" leave the text untouched.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$$E=mc^2 \\tag{1}$$", "$$ E=mc^2 $$ (1)"},
      {"$$a\\tag*{2}b$$", "$$ a b $$ (2)"},
      {"$$a \\tag {3} $$", "$$ a $$ (3)"},
      {"$$a \\tag\u00A0*\u3000{8} $$", "$$ a $$ (8)"},
      {"$$\n x = y \\tag{4}\n$$", "$$ \n x = y $$ (4)"},
      {"$$x\\tag{\u0663}$$", "$$ x $$ (\u0663)"},
      {"$$a\\tag{1a}$$", "$$a\\tag{1a}$$"},
      {"$$a\\tag{}$$", "$$a\\tag{}$$"},
      {"$$a\\tag{1.2}$$", "$$a\\tag{1.2}$$"},
      {"$$a$$ and $$b\\tag{2}$$", "$$ a$$ and $$b $$ (2)"},
      {"$$a\\tag{1} b \\tag{2} c$$", "$$ a b \\tag{2} c $$ (1)"},
      // An escaped dollar neither opens nor closes the formula.
      {"\\$$a\\tag{1}$$", "\\$$a\\tag{1}$$"},
      {"$$a \\$$ b\\tag{5}$$", "$$ a \\$$ b $$ (5)"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(convert_equation_tags(input), expected) << input;
  }
}

TEST(NumberedFormulas, RunsWithNumbersGetOneNumberLine) {
  // In the "Para" row the match begins on the empty line, so one of the two line breaks is
  // swallowed. In the page mark row the comment splits the formulas into two groups with a number
  // line each; the first is followed by three line breaks, one written by the pass and two from
  // the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The worked example: three formulas, two numbers.
      {"Intro text.\n\n$$E = mc^2$$ (1)\n\n$$a^2+b^2=c^2$$\n\n$x = 1$ (2)\n\nAfter.\n",
       "Intro text.\n\n$$E = mc^2$$\n\n$$a^2+b^2=c^2$$\n\n$$ x = 1 $$\n" + kDiv +
           "(1)(2)</div>\n\nAfter.\n"},
      {"$a$ $b$ (3)", "$$ a $$\n\n$$ b $$\n" + kDiv + "(3)</div>\n"},
      {"$$a$$ (1) $$b$$ (2)", "$$a$$\n\n$$b$$\n" + kDiv + "(1)(2)</div>\n"},
      {"$$a$$\n(7)", "$$a$$\n" + kDiv + "(7)</div>\n"},
      {"$$a$$\u00A0(\u0663)", "$$a$$\n" + kDiv + "(\u0663)</div>\n"},
      {"Para\n\n$a$ (1)", "Para\n$$ a $$\n" + kDiv + "(1)</div>\n"},
      {"$$a$$ text $$b$$ (1)", "$$a$$ text $$b$$\n" + kDiv + "(1)</div>\n"},
      {"$$a$$ (1)\n\n<!--NIMBREL_PAGE:2-->\n$$b$$ (2)",
       "$$a$$\n" + kDiv + "(1)</div>\n\n\n<!--NIMBREL_PAGE:2-->\n$$b$$\n" + kDiv + "(2)</div>\n"},
      {"$x$\n$y$ $z$ (9)\nrest", "$$ x $$\n\n$$ y $$\n\n$$ z $$\n" + kDiv + "(9)</div>\n\nrest"},
      // Nothing numbered: unchanged.
      {"a\n\n$$x$$\n\nb", "a\n\n$$x$$\n\nb"},
      {"Energy $E$ (5)", "Energy $E$ (5)"},
      {"$x$ and $y$", "$x$ and $y$"},
      {"no dollars (1)", "no dollars (1)"},
      // Escaped dollars open no formula; inside one they are its own.
      {"\\$$a$$ (1)", "\\$$a$$ (1)"},
      {"\\$5 \\$6 (2)", "\\$5 \\$6 (2)"},
      {"$a\\$b$ (3)", "$$ a\\$b $$\n" + kDiv + "(3)</div>\n"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(restructure_numbered_formulas(input), expected) << input;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
