/*
 * Cuts HTML into text, tags and comments by a browser's rules, and decodes the character
 * references in attribute values. Each call of HtmlScanner::next starts where the last token
 * ended, so the tokens cover the input without gaps. Tokens hold byte offsets into that input, not
 * text, and their attribute values are still undecoded; decode_attribute_value is the separate
 * second step. Broken input is no error: a comment left open runs to the end, and a tag left open
 * becomes an unfinished token.
 */
#include "html_markup.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "html_entities.hpp"

namespace brevane {
namespace {

// White space as the tokenizer knows it; a no-break space is a letter of a name there.
bool is_tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Writes one to four bytes; 0xE9, for example, becomes C3 A9. Surrogates and values above 0x10FFFF
// are not checked here: for numeric references decode_attribute_value replaces them first.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Changes only A to Z, independent of the locale, so the bytes of UTF-8 letters and the length
// stay as they are.
std::string ascii_lowercase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The position is the only thing carried from call to call. The content of a script or xmp element
// therefore comes out as ordinary tokens, and pairing tags is up to the caller.
bool HtmlScanner::next(HtmlToken& token) {
  const size_t n = html_.size();
  if (pos_ >= n) {
    return false;
  }
  token.attributes.clear();
  token.self_closing = false;
  token.begin = pos_;
  token.name_begin = token.name_end = pos_;
  // Text runs to the next "<" that opens markup; any other "<" is text.
  size_t at = pos_;
  for (;;) {
    const void* found = std::memchr(html_.data() + at, '<', n - at);
    if (found == nullptr) {
      at = n;
      break;
    }
    at = static_cast<size_t>(static_cast<const char*>(found) - html_.data());
    if (at + 1 < n) {
      const char c = html_[at + 1];
      // "</" needs a third byte because the end tag branch below reads it unchecked. A "<" or "</"
      // that ends the input is therefore text.
      if (is_ascii_alpha(c) || c == '!' || c == '?' || (c == '/' && at + 2 < n)) {
        break;
      }
    }
    ++at;
  }
  // Text goes out first; the next call finds the "<" at its own start and falls through to the
  // branches below.
  if (at > pos_) {
    token.kind = HtmlTokenKind::text;
    token.end = at;
    pos_ = at;
    return true;
  }

  const char c = html_[pos_ + 1];
  if (c == '!') {
    token.kind = HtmlTokenKind::comment;
    if (html_.substr(pos_ + 2, 2) == "--") {
      token.end = comment_end(pos_ + 4);
    } else {
      // A declaration, CDATA or anything else after "<!" ends at the first ">".
      const size_t close = html_.find('>', pos_ + 2);
      token.end = close == std::string_view::npos ? n : close + 1;
    }
  } else if (c == '?') {
    token.kind = HtmlTokenKind::comment;
    const size_t close = html_.find('>', pos_ + 2);
    token.end = close == std::string_view::npos ? n : close + 1;
  } else if (c == '/') {
    const char d = html_[pos_ + 2];
    if (is_ascii_alpha(d)) {
      // Set before read_tag, which changes it to unfinished when no ">" follows.
      token.kind = HtmlTokenKind::end_tag;
      read_tag(token, pos_ + 2);
    } else {
      // "</>" is dropped by a browser, "</ x>" is a comment: neither is a tag.
      token.kind = HtmlTokenKind::comment;
      const size_t close = d == '>' ? pos_ + 2 : html_.find('>', pos_ + 2);
      token.end = close == std::string_view::npos ? n : close + 1;
    }
  } else {
    token.kind = HtmlTokenKind::start_tag;
    read_tag(token, pos_ + 1);
  }
  // Each branch has moved the end past the start, so a caller's loop always comes to an end.
  pos_ = token.end;
  return true;
}

// Takes the offset just behind "<!--" and returns the one behind the closing mark. The two short
// forms need their own checks because their dashes lie partly or wholly before that offset, where
// the search does not look.
size_t HtmlScanner::comment_end(size_t from) const {
  const size_t n = html_.size();
  // "<!-->" and "<!--->" are whole (empty) comments.
  if (from < n && html_[from] == '>') {
    return from + 1;
  }
  if (from + 1 < n && html_[from] == '-' && html_[from + 1] == '>') {
    return from + 2;
  }
  const size_t plain = html_.find("-->", from);
  const size_t bang = html_.find("--!>", from);
  if (plain == std::string_view::npos && bang == std::string_view::npos) {
    return n;  // a comment to the end of the input
  }
  // npos is the largest size_t, so a mark that was not found loses this comparison.
  if (bang < plain) {
    return bang + 4;
  }
  return plain + 3;
}

// The states of a tag from its name to its ">": an attribute name runs to
// white space, "/", "=" or ">"; a "/" not followed by ">" is passed over; a
// quoted value runs to its quote, an unquoted one to white space or ">".
void HtmlScanner::read_tag(HtmlToken& token, size_t name_begin) {
  const size_t n = html_.size();
  size_t i = name_begin;
  while (i < n && !is_tag_space(html_[i]) && html_[i] != '/' && html_[i] != '>') {
    ++i;
  }
  token.name_begin = name_begin;
  token.name_end = i;
  // Where the separator before the next attribute starts. Cutting from gap_begin to end takes the
  // separator along: in src="x"/onerror="y" the gap of onerror begins at the slash.
  size_t gap = i;
  for (;;) {
    while (i < n && is_tag_space(html_[i])) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    if (html_[i] == '>') {
      token.end = i + 1;
      return;
    }
    if (html_[i] == '/') {
      if (i + 1 < n && html_[i + 1] == '>') {
        token.self_closing = true;
        token.end = i + 2;
        return;
      }
      ++i;
      continue;
    }
    HtmlAttribute attribute;
    attribute.gap_begin = gap;
    attribute.name_begin = i;
    // This also guarantees progress: stopping at a leading "=" would give an empty name and never
    // advance.
    ++i;  // the first character, "=" included, belongs to the name
    while (i < n && !is_tag_space(html_[i]) && html_[i] != '/' && html_[i] != '>' &&
           html_[i] != '=') {
      ++i;
    }
    attribute.name_end = i;
    attribute.value_begin = attribute.value_end = attribute.end = i;
    // Looks ahead without moving i, so that white space after a name without a value is left to
    // the next attribute's gap.
    size_t look = i;
    while (look < n && is_tag_space(html_[look])) {
      ++look;
    }
    if (look < n && html_[look] == '=') {
      ++look;
      while (look < n && is_tag_space(html_[look])) {
        ++look;
      }
      if (look >= n) {
        break;
      }
      attribute.has_value = true;
      const char quote = html_[look];
      if (quote == '"' || quote == '\'') {
        const size_t close = html_.find(quote, look + 1);
        if (close == std::string_view::npos) {
          break;
        }
        attribute.value_begin = look + 1;
        attribute.value_end = close;
        i = close + 1;
      } else if (quote == '>') {
        i = look;  // "name=>": an empty value, and the tag ends
        attribute.value_begin = attribute.value_end = look;
      } else {
        // A slash does not end an unquoted value: src=z/> has the value "z/" and the tag is not
        // self-closing.
        size_t end = look;
        while (end < n && !is_tag_space(html_[end]) && html_[end] != '>') {
          ++end;
        }
        attribute.value_begin = look;
        attribute.value_end = end;
        i = end;
      }
      attribute.end = i;
    }
    gap = attribute.end;
    token.attributes.push_back(attribute);
  }
  // Reached only when the input ends before the tag's ">". The attribute being read at a break is
  // not in the list; those completed before it are.
  token.kind = HtmlTokenKind::unfinished;
  token.end = n;
}

// unknown_reference may be null. Otherwise it receives the offset, in the returned string and not
// in value, of the first "&" that was not decoded, or npos: "a&amp;&foo;" gives "a&&foo;" and 2.
std::string decode_attribute_value(std::string_view value, size_t* unknown_reference) {
  if (unknown_reference != nullptr) {
    *unknown_reference = std::string::npos;
  }
  if (value.find('&') == std::string_view::npos) {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out.push_back(value[i]);
      continue;
    }
    size_t j = i + 1;
    if (j < value.size() && value[j] == '#') {
      ++j;
      const bool hex = j < value.size() && (value[j] == 'x' || value[j] == 'X');
      if (hex) {
        ++j;
      }
      const size_t digits = j;
      std::uint32_t code = 0;
      bool overflow = false;
      for (; j < value.size(); ++j) {
        const char c = value[j];
        const int digit = reference_digit(c, hex);
        if (digit < 0) {
          break;
        }
        // Testing before multiplying keeps code within 32 bits, while the remaining digits are
        // still consumed as part of the reference.
        if (code > 0x10FFFF) {
          overflow = true;
        } else {
          code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
      }
      if (j > digits) {
        // A browser ends the number at the first other character, semicolon or not.
        if (overflow || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          code = 0xFFFD;
        }
        append_utf8(out, code);
        // Leaves i on the last character used, as the loop adds one; without a semicolon the
        // character at j is read again.
        i = (j < value.size() && value[j] == ';') ? j : j - 1;
        continue;
      }
    } else {
      while (j < value.size() && j - i <= 32 &&
             (is_ascii_alpha(value[j]) || (value[j] >= '0' && value[j] <= '9'))) {
        ++j;
      }
      // A name counts only with its semicolon. Anything else falls through: the "&" is copied as
      // it stands and the letters after it follow as plain characters.
      if (j < value.size() && value[j] == ';' && j > i + 1) {
        if (const auto code = html_entity_code_point(value.substr(i + 1, j - i - 1))) {
          append_utf8(out, *code);
          i = j;
          continue;
        }
      }
    }
    if (unknown_reference != nullptr && *unknown_reference == std::string::npos) {
      *unknown_reference = out.size();
    }
    out.push_back('&');
  }
  return out;
}

}  // namespace brevane
