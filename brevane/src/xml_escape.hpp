#pragma once
// The one escape of text written into XML: element text and attribute values.

#include <string>
#include <string_view>

namespace brevane {

// The quotes an escape replaces beside "&", "<" and ">": none for element
// text, the double quote for a value in double quotes, both for text that
// may stand in either.
enum class XmlQuotes { none, double_quote, both };

// Appends `text` to `out` with "&", "<", ">" and the chosen quotes replaced
// by their XML references.
void append_xml_escaped(std::string& out, std::string_view text,
                        XmlQuotes quotes = XmlQuotes::both);

// `text` escaped as append_xml_escaped escapes it.
std::string xml_escape(std::string_view text, XmlQuotes quotes = XmlQuotes::both);

}  // namespace brevane
