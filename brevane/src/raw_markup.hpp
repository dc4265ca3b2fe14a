#pragma once

// The OCR gives a page's words as printed, and manuals print words in angle
// brackets: `massif.out.<pid>`, `--log-file=<filename>`, "a <title> element".
// To the markdown reader those are raw HTML. This rule decides which raw HTML
// of a markdown text is the OCR's own layout and formatting, kept as markup,
// and which is words, written as text so the editor and the book show them as
// printed. Both the book's chapters and the session's blocks are rendered
// through it, so the two agree.
//
// Kept: comments (page markers among them; a declaration, a processing
// instruction or CDATA is printed text), line breaks and the other void
// elements of layout (`<br>`, `<hr>` outside a paragraph, `<wbr>`, a picture
// with a source, a table's columns), and an element of XHTML that the guard
// lets through, written in lower case, whose end tag follows in the same
// paragraph (inline HTML) or the same HTML block; inside a paragraph only
// elements that may stand there. A table's structure pairs like any element,
// so what a cell leaves open ends with the cell. Everything else shaped like
// a tag is text: unknown names, elements left open, elements the guard would
// drop (with what they hold, which is text already).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevane {

enum class RawMarkupScope {
  // The inline HTML pieces of one paragraph, heading or cell, in order.
  paragraph,
  // One HTML block, which may hold text of its own.
  block,
};

struct JudgedMarkup {
  // The piece as HTML: kept markup as written, the rest escaped.
  std::string html;
  // The words the piece shows, entities decoded, for the plain text.
  std::string text;
  // Whether anything of it stays markup.
  bool keeps_markup = false;
  // Whether every kept element may stand in a paragraph (an HTML block of
  // prose is then shown as a paragraph).
  bool phrasing_only = true;
};

// One answer per piece, in order.
std::vector<JudgedMarkup> judge_raw_markup(std::span<const std::string_view> pieces,
                                           RawMarkupScope scope);

}  // namespace brevane
