#include "xhtml_fragment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "html_entities.hpp"
#include "html_vocabulary.hpp"

namespace brevane {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the character reference at `text[0]` == '&' that XML accepts as
// it stands, 0 if none.
size_t xml_reference_length(std::string_view text) {
  const size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos || semicolon < 2) {
    return 0;
  }
  const std::string_view body = text.substr(1, semicolon - 1);
  if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos") {
    return semicolon + 1;
  }
  if (body.front() != '#') {
    return 0;
  }
  const bool hex = body.size() > 1 && body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) {
    return 0;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = reference_digit(c, hex);
    if (digit < 0) {
      return 0;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  return is_xml_char(value) ? semicolon + 1 : 0;
}

// Appends `text` as XML character data (or an attribute value when `quote`
// is set): references XML knows stay, HTML's named ones become numeric, any
// other "&", "<", ">" and the quote are escaped, characters XML cannot hold go.
void append_character_data(std::string& out, std::string_view text, bool quote) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&') {
      if (const size_t length = xml_reference_length(text.substr(i)); length > 0) {
        out.append(text.substr(i, length));
        i += length - 1;
        continue;
      }
      size_t end = i + 1;
      while (end < text.size() && end - i <= 32 && is_name_char(text[end])) {
        ++end;
      }
      if (end < text.size() && text[end] == ';' && end > i + 1) {
        if (const auto code_point = html_entity_code_point(text.substr(i + 1, end - i - 1))) {
          out.append(fmt::format("&#{};", *code_point));
          i = end;
          continue;
        }
      }
      out.append("&amp;");
    } else if (c == '<') {
      out.append("&lt;");
    } else if (c == '>') {
      out.append("&gt;");
    } else if (c == '"' && quote) {
      out.append("&quot;");
    } else if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // not an XML character
    } else if (byte == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      i += 2;  // U+FFFE and U+FFFF are no XML characters either
    } else {
      out.push_back(c);
    }
  }
}

// A chapter document declares only the xml and epub prefixes, and a
// namespace declaration would move the element out of XHTML.
bool is_declared_attribute(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    return name != "xmlns";
  }
  const std::string_view prefix = name.substr(0, colon);
  const std::string_view local = name.substr(colon + 1);
  return (prefix == "epub" || prefix == "xml") && !local.empty() && is_name_start(local.front()) &&
         local.find(':') == std::string_view::npos;
}

struct Tag {
  std::string name;
  bool end = false;
  bool self_closing = false;
  std::string xml;  // the tag as written out when it is kept
};

// Parses an HTML tag at `text[0]` == '<'; returns it and its length, or
// nothing when the text there is no tag.
std::optional<std::pair<Tag, size_t>> parse_tag(std::string_view text) {
  size_t pos = 1;
  Tag tag;
  if (pos < text.size() && text[pos] == '/') {
    tag.end = true;
    ++pos;
  }
  const size_t name_start = pos;
  if (pos >= text.size() || !is_name_start(text[pos]) || text[pos] == ':') {
    return std::nullopt;
  }
  while (pos < text.size() && is_name_char(text[pos])) {
    ++pos;
  }
  tag.name = std::string(text.substr(name_start, pos - name_start));
  if (tag.end) {
    while (pos < text.size() && is_space(text[pos])) {
      ++pos;
    }
    if (pos >= text.size() || text[pos] != '>') {
      return std::nullopt;
    }
    tag.xml = "</" + tag.name + ">";
    return std::make_pair(std::move(tag), pos + 1);
  }
  const std::string_view source = text;
  bool rewrite = false;
  std::vector<std::string> seen;
  std::string attributes;
  for (;;) {
    const size_t before_space = pos;
    while (pos < text.size() && is_space(text[pos])) {
      ++pos;
    }
    if (pos >= text.size()) {
      return std::nullopt;
    }
    if (text[pos] == '>') {
      ++pos;
      break;
    }
    if (text[pos] == '/' && pos + 1 < text.size() && text[pos + 1] == '>') {
      tag.self_closing = true;
      pos += 2;
      break;
    }
    if (pos == before_space || !is_name_start(text[pos])) {
      return std::nullopt;  // attributes are set apart by white space
    }
    const size_t attr_start = pos;
    while (pos < text.size() && is_name_char(text[pos])) {
      ++pos;
    }
    const std::string name(text.substr(attr_start, pos - attr_start));
    size_t look = pos;
    while (look < text.size() && is_space(text[look])) {
      ++look;
    }
    std::string_view value;
    bool has_value = false;
    if (look < text.size() && text[look] == '=') {
      ++look;
      while (look < text.size() && is_space(text[look])) {
        ++look;
      }
      if (look >= text.size()) {
        return std::nullopt;
      }
      const char quote = text[look];
      if (quote == '"' || quote == '\'') {
        const size_t close = text.find(quote, look + 1);
        if (close == std::string_view::npos) {
          return std::nullopt;
        }
        value = text.substr(look + 1, close - look - 1);
        pos = close + 1;
      } else {
        size_t end = look;
        while (end < text.size() && !is_space(text[end]) &&
               std::string_view("\"'=<>`").find(text[end]) == std::string_view::npos) {
          ++end;
        }
        if (end == look) {
          return std::nullopt;
        }
        value = text.substr(look, end - look);
        pos = end;
        rewrite = true;  // XML wants the value quoted
      }
      has_value = true;
    } else {
      rewrite = true;  // an attribute without value: HTML's boolean form
    }
    if (!is_declared_attribute(name) || std::find(seen.begin(), seen.end(), name) != seen.end()) {
      rewrite = true;
      continue;
    }
    seen.push_back(name);
    std::string written;
    append_character_data(written, has_value ? value : std::string_view(name), true);
    if (!has_value || written != value) {
      rewrite = true;
    }
    attributes.append(" ").append(name).append("=\"").append(written).append("\"");
  }
  if (is_void_element(tag.name) && !tag.self_closing) {
    tag.self_closing = true;
    rewrite = true;
  }
  if (rewrite) {
    tag.xml = "<" + tag.name + attributes + (tag.self_closing ? " />" : ">");
  } else {
    tag.xml = std::string(source.substr(0, pos));
  }
  return std::make_pair(std::move(tag), pos);
}

// Length of a comment XML accepts at `text[0]`, 0 if none.
size_t comment_length(std::string_view text) {
  if (!text.starts_with("<!--")) {
    return 0;
  }
  const size_t close = text.find("--", 4);
  if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 2] != '>') {
    return 0;
  }
  return close + 3;
}

// One piece of the fragment: text already written as XML, or a tag.
struct Piece {
  std::string text;  // for text pieces and for tags written as text
  std::optional<Tag> tag;
  bool kept = true;
  bool comment = false;
  size_t partner = kNoPartner;  // the other tag of a kept pair
  static constexpr size_t kNoPartner = static_cast<size_t>(-1);
};

bool shows_words(const Piece& piece) {
  if (piece.comment || (piece.tag && piece.kept))
    return false;
  return piece.text.find_first_not_of(" \t\r\n") != std::string::npos;
}

void write_as_text(std::vector<Piece>& pieces, size_t k) {
  pieces[k].kept = false;
  if (pieces[k].partner != Piece::kNoPartner)
    pieces[pieces[k].partner].kept = false;
}

// Elements kept in pairs can still stand where XHTML forbids them: an address
// in an address, a list in a paragraph, words straight in a list. Such an
// element is written as text (its content stays where it is), until every
// kept element stands where it may; taking one out can put its content
// somewhere new, so the walk is made again after a change.
void keep_allowed_nesting(std::vector<Piece>& pieces) {
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<size_t> open;
    std::vector<std::string_view> names;
    for (size_t k = 0; k < pieces.size(); ++k) {
      const Piece& piece = pieces[k];
      if (!piece.tag || !piece.kept) {
        if (shows_words(piece) && !names.empty() && !holds_text(names.back())) {
          write_as_text(pieces, open.back());
          open.pop_back();
          names.pop_back();
          changed = true;
        }
        continue;
      }
      const Tag& tag = *piece.tag;
      if (tag.end) {
        if (!open.empty() && open.back() == piece.partner) {
          open.pop_back();
          names.pop_back();
        }
        continue;
      }
      if (!may_stand_in(tag.name, names)) {
        write_as_text(pieces, k);
        changed = true;
        continue;
      }
      if (!tag.self_closing) {
        open.push_back(k);
        names.push_back(tag.name);
      }
    }
  }
}

}  // namespace

std::string make_well_formed_xhtml(std::string_view html) {
  std::vector<Piece> pieces;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) {
      pieces.push_back({std::move(text), std::nullopt, true});
      text.clear();
    }
  };
  size_t i = 0;
  size_t plain = 0;  // start of the text not yet appended
  auto take_plain = [&](size_t end) {
    append_character_data(text, html.substr(plain, end - plain), false);
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = html.substr(i);
    if (const size_t length = comment_length(rest); length > 0) {
      take_plain(i);
      flush();
      Piece comment;
      comment.text.assign(rest.substr(0, length));
      comment.comment = true;
      pieces.push_back(std::move(comment));
      i += length;
      plain = i;
      continue;
    }
    auto parsed = parse_tag(rest);
    if (!parsed || !is_xhtml_element(parsed->first.name)) {
      ++i;  // not a tag of XHTML: its "<" is escaped with the text around it
      continue;
    }
    take_plain(i);
    flush();
    Piece piece;
    piece.text.clear();
    append_character_data(piece.text, rest.substr(0, parsed->second), false);
    piece.tag = std::move(parsed->first);
    pieces.push_back(std::move(piece));
    i += parsed->second;
    plain = i;
  }
  take_plain(html.size());
  flush();

  // Pair start and end tags. An end tag closes the nearest open element of
  // its name; the elements opened after that one have no end and go back to
  // text, as does an end tag nothing open matches.
  std::vector<size_t> open;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (!pieces[k].tag) {
      continue;
    }
    const Tag& tag = *pieces[k].tag;
    if (!tag.end) {
      if (tag.self_closing) {
        continue;
      }
      open.push_back(k);
      continue;
    }
    if (is_void_element(tag.name)) {
      pieces[k].kept = false;
      pieces[k].text.clear();  // "</br>" and the like: nothing to show
      continue;
    }
    auto match = std::find_if(open.rbegin(), open.rend(),
                              [&](size_t at) { return pieces[at].tag->name == tag.name; });
    if (match == open.rend()) {
      pieces[k].kept = false;
      continue;
    }
    const size_t depth = static_cast<size_t>(match - open.rbegin());
    for (size_t d = 0; d < depth; ++d) {
      pieces[open.back()].kept = false;
      open.pop_back();
    }
    pieces[k].partner = open.back();
    pieces[open.back()].partner = k;
    open.pop_back();
  }
  for (size_t at : open) {
    pieces[at].kept = false;
  }
  keep_allowed_nesting(pieces);

  std::string out;
  out.reserve(html.size() + html.size() / 16);
  for (const Piece& piece : pieces) {
    out.append(piece.tag && piece.kept ? piece.tag->xml : piece.text);
  }
  return out;
}

}  // namespace brevane
