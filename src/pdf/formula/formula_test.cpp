/*
 * Checks the life of a formula: its record is read from JSON, its text is cut out of the markdown
 * and replaced by a placeholder, its picture is saved, and the placeholder ends as an <img> tag or
 * as LaTeX again. The LaTeX hash ties these steps together, so the helpers compute it with the
 * real functions and the expected texts follow any change of the placeholder format. Most checks
 * are tables of input and expected output. The tests share no state, and those that write files
 * work in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "infrastructure/base64.hpp"
#include "infrastructure/concurrency.hpp"
#include "pdf/formula/formula_extraction.hpp"
#include "pdf/formula/formula_placement.hpp"
#include "pdf/formula/formula_records.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

using nimbrel::testing::read_file;
using testing::TempDir;

// The empty text has a hash like any other. The name function takes its argument as it is, so a
// short "ab" passes without a length check.
TEST(FormulaHash, IsLowercaseSha256OfTheUtf8Bytes) {
  EXPECT_EQ(formula_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(formula_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(formula_image_name("ab"), "formula_ab.png");
}

// A record reads from an object or from an array in field order. The array needs the first four
// values and takes width and height as optional fifth and sixth, so 3 and 7 items fail. Unknown
// object keys are ignored, but a repeated key is an error. A negative width is a number outside
// the range, a bad value, while 2.5 is a bad type.
TEST(FormulaRecords, FormulaDataReadsByTheStrictRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"latex": "x", "hash": "h", "svg": "", "is_block": true, "extra": 1})", ""},
      {R"(["x", "h", "", false])", ""},
      {R"(["x", "h", "", false, 3, 4])", ""},
      {R"(["x", "h", "", false, 3, 4, 5])", "invalid length 7"},
      {R"(["x", "h", ""])", "invalid length 3"},
      {R"({"latex": "x", "hash": "h", "is_block": true})", "missing field `svg`"},
      {R"({"latex": "x", "hash": "h", "svg": "", "is_block": true, "width": -1})", "invalid value"},
      {R"({"latex": "x", "hash": "h", "svg": "", "is_block": true, "width": 2.5})", "invalid type"},
      {R"({"latex": "x", "latex": "y", "hash": "h", "svg": "", "is_block": true})",
       "duplicate field `latex`"},
      {R"({"latex": 1, "hash": "h", "svg": "", "is_block": true})", "invalid type"},
  };
  for (const auto& c : cases) {
    const auto got = json::from_text<FormulaData>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      // Only a part of the message is compared, so the reader may add more text around it.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  const auto sized = json::from_text<FormulaData>(R"(["x", "h", "", false, 3, 4])");
  EXPECT_EQ(sized->width, 3u);
  EXPECT_EQ(sized->height, 4u);
  const auto unsized = json::from_text<FormulaData>(R"(["x", "h", "", false])");
  EXPECT_EQ(unsized->width, 0u);
  // Writing gives an object with named fields even when the record was read from an array.
  EXPECT_EQ(json::to_compact(json::to_json(*sized)),
            R"({"latex":"x","hash":"h","svg":"","is_block":false,"width":3,"height":4})");
}

// Unlike the picture record, this one has no optional part: an array of one or three items fails,
// as does an object without the display flag.
TEST(FormulaRecords, ExtractedFormulaNeedsBothValues) {
  EXPECT_TRUE(json::from_text<ExtractedFormula>(R"(["x", true])").ok());
  EXPECT_FALSE(json::from_text<ExtractedFormula>(R"(["x"])").ok());
  EXPECT_FALSE(json::from_text<ExtractedFormula>(R"(["x", true, 1])").ok());
  EXPECT_FALSE(json::from_text<ExtractedFormula>(R"({"latex": "x"})").ok());
}

TEST(FormulaRecords, ARequestWithABadFormulaDoesNotRead) {
  // Left open after the "formulas" key, so that each check adds its own value and the closing
  // brace.
  const std::string base =
      R"({"pdf_path": "a.pdf", "ebook_title": "T", "ebook_author": null, "start_page": 1,
          "end_page": 2, "render_formulas": true, "formulas": )";
  EXPECT_TRUE(json::from_text<PdfRequest>(base + "null}").ok());
  const auto good = json::from_text<PdfRequest>(
      base + R"([{"latex": "x", "hash": "h", "svg": "", "is_block": true}]})");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->formulas->at(0).latex, "x");
  // One bad record in the list fails the whole request, and the inner message about the missing
  // field still reaches the caller.
  const auto bad =
      json::from_text<PdfRequest>(base + R"([{"latex": "x", "hash": "h", "is_block": true}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("missing field `svg`"), std::string::npos);
}

// "YQ==" is "a": Q stands for 010000, whose last four bits are unused and zero. R stands for
// 010001, so "YR==" has a stray bit and is refused. Empty text decodes to an empty string, which
// differs from a failure, so callers that need data must test for it themselves.
TEST(Base64, OnlyCanonicalStandardBase64Decodes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"YR==", std::nullopt},   // non-zero padding bits
      {"YQ", std::nullopt},     // missing padding
      {"Y Q==", std::nullopt},  // white space
      {"YQ==\n", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet
      {"data:image/png;base64,YQ==", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = base64::decode_strict(text);
    const std::optional<std::string> got =
        decoded ? std::optional<std::string>(*decoded) : std::nullopt;
    EXPECT_EQ(got, expected) << text;
  }
}

FormulaData data(std::string latex, std::string svg, bool block = true) {
  FormulaData f;
  // The hash is taken before the move below, which may leave `latex` empty.
  f.hash = formula_hash(latex);
  f.latex = std::move(latex);
  f.svg = std::move(svg);
  f.is_block = block;
  return f;
}

TEST(FormulaImages, OneFilePerHashAndBadRecordsSkipped) {
  TempDir dir;
  const auto folder = dir.path() / "math_images";
  // The folder is made even when there is nothing to save.
  auto empty = save_formula_images({}, folder);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  const FormulaData a = data("a", "YQ==");
  const FormulaData b_empty = data("b", "");
  const FormulaData b = data("b", "Yg==");
  const FormulaData c_prefixed = data("c", "data:image/png;base64,Yw==");
  const FormulaData d_broken = data("d", "ZA==\n");
  {
    // The inner scope closes the stream before the save, so the old text is on disk by then and
    // can't be flushed over the new picture.
    std::ofstream old(folder / formula_image_name(a.hash));
    old << "old content";
  }
  // Two files come out of six records. The second "a" is a duplicate, and its file replaces the
  // old content. "b" is first skipped for lack of data and then saved from the next record with
  // the same hash. The data URL prefix and the trailing newline make the last two invalid base64.
  auto saved = save_formula_images({a, a, b_empty, b, c_prefixed, d_broken}, folder);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at(a.hash), "formula_" + a.hash + ".png");
  EXPECT_EQ(read_file(folder / saved->at(a.hash)), "a");
  EXPECT_EQ(read_file(folder / saved->at(b.hash)), "b");
  EXPECT_FALSE(saved->contains(c_prefixed.hash));
  EXPECT_FALSE(std::filesystem::exists(folder / formula_image_name(d_broken.hash)));
}

TEST(FormulaImages, AHashCannotLeaveTheFolder) {
  TempDir dir;
  FormulaData evil = data("x", "YQ==");
  // The slash makes this record fail the hash check before anything is written. It is skipped like
  // other bad records, so the call still succeeds, with an empty map.
  evil.hash = "../escape";
  auto saved = save_formula_images({evil}, dir.path() / "math_images");
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "formula_..png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.png"));
}

TEST(FormulaImages, AFolderThatCannotBeMadeFailsTheCall) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  { std::ofstream blocker(dir.path() / "math_images"); }
  // "math_images" is a plain file here, so no folder can be made below it. This is the one failure
  // that reaches the caller as an error.
  auto saved = save_formula_images({data("a", "YQ==")}, dir.path() / "math_images" / "sub");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, AppErrorKind::File);
  EXPECT_TRUE(saved.error().message.starts_with("Failed to create images directory: "));
}

// The first argument is the whole match, the second the text between the dollars. The result keeps
// the match unchanged, since it has to be found again in the markdown, next to the trimmed LaTeX.
// Trimming covers Unicode spaces such as U+00A0 and U+3000, and a formula with nothing left is no
// formula.
TEST(FormulaCapture, TrimmedTextOrNothing) {
  const auto block = capture_block_formula("$$  x^2  $$", "  x^2  ");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->first, "$$  x^2  $$");
  EXPECT_EQ(block->second, "x^2");
  EXPECT_FALSE(capture_block_formula("$$\n\n$$", "\n\n"));
  EXPECT_FALSE(capture_inline_formula("$ $", " "));
  EXPECT_FALSE(capture_inline_formula("$\u00A0\u3000$", "\u00A0\u3000"));
  EXPECT_FALSE(capture_inline_formula("$x$", std::nullopt));
  // Entities are decoded once: "&amp;lt;" becomes "&lt;" and not "<".
  EXPECT_EQ(decode_formula_entities("&lt;a&gt; &amp; &amp;lt;"), "<a> & &lt;");
}

// Takes the LaTeX as stored, trimmed and with entities decoded, because that form is hashed.
std::string block_of(const std::string& latex) {
  return block_placeholder(formula_hash(latex));
}
std::string inline_of(const std::string& latex) {
  return inline_placeholder(formula_hash(latex));
}

// `formulas` is compared in order: display formulas come before inline ones, wherever they stand
// in the text.
struct ExtractionCase {
  std::string markdown;
  std::string expected;
  std::vector<ExtractedFormula> formulas;
};

void expect_extracted(const std::vector<ExtractionCase>& cases) {
  for (const auto& c : cases) {
    const auto got = extract_formulas(c.markdown);
    // A failure here leaves only this helper, but it also skips the remaining cases of the table.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->markdown, c.expected) << c.markdown;
    EXPECT_EQ(got->formulas, c.formulas) << c.markdown;
  }
}

// "$z$" with only an equation number beside it counts as a display formula, and the "$z$" inside
// the next sentence then becomes one too. In "costs $5 and $10" the two dollars pair up, so "5
// and" is taken and "10" stays as text. A display formula may run across a page mark, which then
// becomes part of its LaTeX.
TEST(FormulaExtraction, FormulasBecomePlaceholders) {
  expect_extracted({
      {"no dollars", "no dollars", {}},
      {"a $$ $$ b", "a $$ $$ b", {}},
      {"$$a &lt; b$$", block_of("a < b"), {{"a < b", true}}},
      {"$$x$$ and $$x$$", block_of("x") + " and " + block_of("x"), {{"x", true}, {"x", true}}},
      {"text $y$ more", "text " + inline_of("y") + " more", {{"y", false}}},
      {"  $z$  (4)\nsee $z$ here",
       "  " + block_of("z") + "  (4)\nsee " + block_of("z") + " here",
       {{"z", true}, {"z", true}}},
      {"\u00A0$w &amp; v$\u3000\nx", "\u00A0" + block_of("w & v") + "\u3000\nx", {{"w & v", true}}},
      {"costs $5 and $10", "costs " + inline_of("5 and") + "10", {{"5 and", false}}},
      {"$$ a $$ then $b$", block_of("a") + " then " + inline_of("b"), {{"a", true}, {"b", false}}},
      {"$b$ then $$a$$", inline_of("b") + " then " + block_of("a"), {{"a", true}, {"b", false}}},
      // Every occurrence of an accepted text is replaced, also one that the
      // search itself did not stop at.
      {"$$x$$ $$ $$x$$ $$", block_of("x") + " $$ " + block_of("x") + " $$", {{"x", true}}},
      {"$a$ $$b$$ $a$",
       inline_of("a") + " " + block_of("b") + " " + inline_of("a"),
       {{"b", true}, {"a", false}, {"a", false}}},
      {"<!--NIMBREL_PAGE:1-->\n$$open\n\n<!--NIMBREL_PAGE:2-->\nclose$$",
       "<!--NIMBREL_PAGE:1-->\n" + block_of("open\n\n<!--NIMBREL_PAGE:2-->\nclose"),
       {{"open\n\n<!--NIMBREL_PAGE:2-->\nclose", true}}},
  });
}

// A dollar after an odd run of backslashes is the markdown's escape of a
// printed dollar: it neither opens nor closes a formula.
TEST(FormulaExtraction, AnEscapedDollarIsText) {
  // The count of backslashes decides: two before "$x$" leave the dollar active, three before "$5"
  // escape it. In "\$$x$$ y" the first dollar is text, so the second opens an inline formula, the
  // third closes it and the fourth stays behind.
  expect_extracted({
      {"\\$5 alone", "\\$5 alone", {}},
      {"The variable \\$\\_ holds it, and \\$\\# their count.",
       "The variable \\$\\_ holds it, and \\$\\# their count.",
       {}},
      {"\\$5 and the formula $x^2$", "\\$5 and the formula " + inline_of("x^2"), {{"x^2", false}}},
      {"value=\"\\$\\backslash\\$x01\"", "value=\"\\$\\backslash\\$x01\"", {}},
      // An even run: the backslashes are a printed backslash, the dollar opens.
      {"\\\\$x$ here", "\\\\" + inline_of("x") + " here", {{"x", false}}},
      {"a \\\\\\$5 and $y$", "a \\\\\\$5 and " + inline_of("y"), {{"y", false}}},
      // Inside a formula an escaped dollar is the formula's own.
      {"$a \\$ b$ c", inline_of("a \\$ b") + " c", {{"a \\$ b", false}}},
      {"$$p \\$$ q$$", block_of("p \\$$ q"), {{"p \\$$ q", true}}},
      {"\\$$x$$ y", "\\$" + inline_of("x") + "$ y", {{"x", false}}},
      {"\\$1 then $$d$$ then \\$2", "\\$1 then " + block_of("d") + " then \\$2", {{"d", true}}},
      // Alone on its line: a display formula, escaped dollars or not inside.
      {"  $\\$v$  \nnext", "  " + block_of("\\$v") + "  \nnext", {{"\\$v", true}}},
      // A match text met again after an escape is not replaced there.
      {"$x$ and \\$x$", inline_of("x") + " and \\$x$", {{"x", false}}},
      {"`\\$a$` and $b$", "`\\$a$` and " + inline_of("b"), {{"b", false}}},
  });
}

TEST(FormulaExtraction, EveryPlaceholderHasTheFixedShape) {
  const auto got = extract_formulas("$$\\frac{A}{B}$$ and $\\Sigma_{i}$ and $$X$$");
  ASSERT_TRUE(got.ok());
  const RE2 shape("__FORMULA_(BLOCK|INLINE)_[a-f0-9]{64}__");
  std::string rest = got->markdown;
  // GlobalReplace returns the number of replacements and edits `rest` in place, so the next check
  // sees just the text between the three placeholders.
  EXPECT_EQ(RE2::GlobalReplace(&rest, shape, ""), 3);
  EXPECT_EQ(rest, " and  and ");
}

TEST(FormulaPlacement, DisplayAndInlineTagsFollowThePictureSize) {
  const std::string h = formula_hash("f");
  const std::string file = formula_image_name(h);
  const std::map<std::string, std::string> files{{h, file}};
  // The markdown is one placeholder and nothing else, so the result is exactly the tag with its
  // surrounding line breaks.
  const auto tag_for = [&](bool block, std::uint32_t width, std::uint32_t height) {
    FormulaData f = data("f", "YQ==", block);
    f.width = width;
    f.height = height;
    const std::string placeholder = block ? block_placeholder(h) : inline_placeholder(h);
    return place_formula_images(placeholder, {f}, files).markdown;
  };
  const std::string img = "<img src=\"math_images/" + file + "\" alt=\"\" ";
  const std::string short_style =
      "px !important; height:auto !important; max-width:none !important;\" />\n\n";
  // Widths from 1560 fill the line, and widths up to 1080 are "short" with a third of the width in
  // px: 1080 gives 360.0 and 900 gives 300.0. Those between get the plain class, as does width 0,
  // which says nothing about the size. Display tags stand between blank lines.
  EXPECT_EQ(tag_for(true, 1800, 10), "\n\n" + img + "class=\"math-display fill\" />\n\n");
  EXPECT_EQ(tag_for(true, 1560, 10), "\n\n" + img + "class=\"math-display fill\" />\n\n");
  EXPECT_EQ(tag_for(true, 1559, 10), "\n\n" + img + "class=\"math-display\" />\n\n");
  EXPECT_EQ(tag_for(true, 1080, 10),
            "\n\n" + img + "class=\"math-display short\" style=\"width:360.0" + short_style);
  EXPECT_EQ(tag_for(true, 1081, 10), "\n\n" + img + "class=\"math-display\" />\n\n");
  EXPECT_EQ(tag_for(true, 900, 10),
            "\n\n" + img + "class=\"math-display short\" style=\"width:300.0" + short_style);
  EXPECT_EQ(tag_for(true, 0, 10), "\n\n" + img + "class=\"math-display\" />\n\n");

  const auto inline_tag = [&](const std::string& extra, const std::string& em) {
    return img + "class=\"math-inline\"" + extra + " style=\"height:" + em + "em;\" />";
  };
  const std::string tall = " data-tall=\"true\"";
  // Heights 84 and 90 both end at 1.050em, and a very low picture at 0.800em. A tall one may reach
  // 1.300em. Tall isn't a matter of height alone: 60 by 60 is marked, 300 by 66 isn't. Height 0
  // gives 0.950em.
  EXPECT_EQ(tag_for(false, 300, 66), inline_tag("", "0.909"));
  EXPECT_EQ(tag_for(false, 300, 150), inline_tag(tall, "1.300"));
  EXPECT_EQ(tag_for(false, 60, 60), inline_tag(tall, "0.818"));
  EXPECT_EQ(tag_for(false, 120, 84), inline_tag("", "1.050"));
  EXPECT_EQ(tag_for(false, 60, 3), inline_tag("", "0.800"));
  EXPECT_EQ(tag_for(false, 60, 0), inline_tag("", "0.950"));
  EXPECT_EQ(tag_for(false, 0, 90), inline_tag("", "1.050"));
}

TEST(FormulaPlacement, CountsOccurrencesAndMissingPlaceholders) {
  FormulaData f = data("f", "YQ==", false);
  const std::string p = inline_placeholder(f.hash);
  const std::map<std::string, std::string> files{{f.hash, "x.png"}};
  // The first record replaces all three occurrences, so the second, with the same hash, finds none
  // and counts as not found.
  const auto placed = place_formula_images(p + " " + p + " " + p, {f, f}, files);
  EXPECT_EQ(placed.inline_replaced, 3u);
  EXPECT_EQ(placed.block_replaced, 0u);
  EXPECT_EQ(placed.not_found, 1u);
  EXPECT_EQ(placed.markdown.find(p), std::string::npos);

  // Without an image file the placeholder stays for the later restoration, and the formula doesn't
  // count as not found.
  const auto unplaced = place_formula_images(p, {f}, {});
  EXPECT_EQ(unplaced.markdown, p);
  EXPECT_EQ(unplaced.not_found, 0u);
}

// The number must be alone on its line, with nothing but digits in the brackets; the Arabic digit
// U+0663 counts too, and Unicode spaces around the brackets are allowed. One empty line is left
// between the neighbours, whether or not there was one before.
TEST(FormulaPlacement, StandaloneEquationNumbersGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n\n(12)\nb", "a\n\nb"},
      {"(12) text", "(12) text"},
      {"( 12 )", "( 12 )"},
      {"(1a)", "(1a)"},
      {"x\n\u00A0(\u0663)\u3000\ny", "x\n\ny"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(remove_standalone_equation_numbers(input), expected) << input;
  }
}

TEST(FormulaRestoration, PlaceholdersComeBackAsLatex) {
  const std::vector<ExtractedFormula> formulas = {
      {"a<b", true}, {"c", false}, {"d", true}, {"d", false}};
  // The first two placeholders carry the wrong kind on purpose: the stored formula decides the
  // delimiters, so "a<b" gets "$$" and "c" gets "$". "d" is stored twice and the later, inline
  // entry wins. The hash "abc" is too short to be real but is still recognised as a placeholder,
  // so it gets the failure text and doesn't stay in the book.
  const std::string text = inline_of("a<b") + " " + block_of("c") + " " + block_of("d") +
                           " __FORMULA_BLOCK_abc__ " + block_placeholder(std::string(64, 'f'));
  const auto restored = restore_unresolved_formulas(text, formulas);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->markdown,
            "$$a<b$$ $c$ $d$ [Formula rendering failed] [Formula rendering failed]");
  // Counts only the placeholders that got their LaTeX back, not the two with unknown hashes.
  EXPECT_EQ(restored->restored, 3u);
  EXPECT_EQ(restore_unresolved_formulas("plain", {})->markdown, "plain");
}

}  // namespace
}  // namespace nimbrel::pdf
