#pragma once

// The one guard between HTML that came from outside (the OCR's text, a page
// the editor sends back) and what a browser or a reading system shows. It
// decides on markup only, read as a browser reads it (html_markup.hpp):
// text, inline code and code blocks are never touched, whatever they say.
//
// Kept: the elements and attributes the pipeline and the editor write,
// links and pictures whose address is relative, http, https or mailto (a
// link also ftp, a picture also a data: URL of a PNG, JPEG, GIF or WebP),
// styles that fetch nothing. Removed: elements that run, embed, submit or
// refresh (with their content up to their end tag), every other attribute
// (event handlers in any spelling among them), and what a browser would
// throw away anyway (a tag cut off by the end of the text). Markup that
// needs nothing removed comes back byte for byte.

#include <string>
#include <string_view>

namespace brevane {

enum class HtmlAudience {
  // The editor's page: a browser parses the fragment; an active element ends
  // at its first end tag, as the session's pages have always been cleaned.
  editor,
  // A chapter of the book, after the XHTML mender: elements are removed with
  // everything nested in them so the document stays well-formed, and the
  // task lists' disabled checkboxes stay.
  book,
};

std::string guard_html(std::string_view html, HtmlAudience audience);

// True when guard_html would return `html` unchanged; stops at the first
// thing it would remove.
bool is_inert_html(std::string_view html, HtmlAudience audience);

// True when a picture of `html` carries its data inline (a data: URL as its
// source) instead of naming a file. Text that mentions "data:image/" is not
// a picture.
bool holds_inlined_picture(std::string_view html);

}  // namespace brevane
