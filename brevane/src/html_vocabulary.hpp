#pragma once

// What the writer knows of HTML's elements, in one place for the guard, the
// raw-markup rule and the XHTML mender: which names XHTML has, which are void,
// which run or embed, which may stand in running text, and where XHTML lets
// an element stand. Names are compared as written: XHTML's are lower case.

#include <span>
#include <string_view>

namespace brevane {

// An element a chapter body may hold (the document's own html, head, body and
// title, and script, are none of them).
bool is_xhtml_element(std::string_view name);

// An element without content or end tag (br, img, …).
bool is_void_element(std::string_view name);

// An element that runs script, embeds or fetches other content, submits, or
// changes how the page around it is parsed: never shown as an element.
bool is_active_element(std::string_view name);

// An element that may stand inside a paragraph (phrasing content).
bool is_phrasing_element(std::string_view name);

// Whether XHTML lets `name` stand where `open` (the elements around it, the
// outermost first, none for the body itself) puts it.
bool may_stand_in(std::string_view name, std::span<const std::string_view> open);

// Whether `element` may hold text of its own (a list or a table row may not:
// text there must stand inside an item or a cell).
bool holds_text(std::string_view element);

}  // namespace brevane
