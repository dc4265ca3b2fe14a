/*
 * Copies text to the output byte by byte and puts references in place of the characters XML
 * reserves; xml_escape is the same pass into a new string.
 */
#include "xml_escape.hpp"

namespace brevane {

// Text that is already escaped is escaped again: `&amp;` becomes `&amp;amp;`. UTF-8 sequences pass
// unchanged, as their bytes are never ASCII.
void append_xml_escaped(std::string& out, std::string_view text, XmlQuotes quotes) {
  const bool double_quote = quotes != XmlQuotes::none;
  const bool single_quote = quotes == XmlQuotes::both;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (double_quote) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\'':
        if (single_quote) {
          out += "&apos;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

std::string xml_escape(std::string_view text, XmlQuotes quotes) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text, quotes);
  return out;
}

}  // namespace brevane
