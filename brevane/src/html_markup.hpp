#pragma once

// Where the markup of an HTML fragment lies, read the way a browser's
// tokenizer reads it in running text: which "<" starts a tag, where the tag
// ends (a ">" inside a quoted value does not end it), which attributes it
// has, and which stretches are comments. Text between them is never markup,
// whatever it says. Decisions about markup (what is safe, what a reading
// system needs) are made on these tokens, never on the raw string.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevane {

struct HtmlAttribute {
  size_t gap_begin = 0;  // end of what stood before: the tag name or the previous attribute
  size_t name_begin = 0;
  size_t name_end = 0;
  size_t value_begin = 0;  // the value without its quotes
  size_t value_end = 0;
  size_t end = 0;  // past the value and its closing quote
  bool has_value = false;
};

enum class HtmlTokenKind {
  text,
  start_tag,
  end_tag,
  comment,     // a comment, also the forms a browser reads as one (<!x>, <?x>, </ x>)
  unfinished,  // a tag the end of the input cuts off; a browser drops it
};

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::text;
  size_t begin = 0;
  size_t end = 0;
  size_t name_begin = 0;  // tags only
  size_t name_end = 0;
  bool self_closing = false;  // the tag ends in "/>"
  std::vector<HtmlAttribute> attributes;
};

class HtmlScanner {
 public:
  explicit HtmlScanner(std::string_view html, size_t from = 0) : html_(html), pos_(from) {}

  // The next token, or false at the end of the input.
  bool next(HtmlToken& token);

 private:
  void read_tag(HtmlToken& token, size_t name_begin);
  size_t comment_end(size_t from) const;

  std::string_view html_;
  size_t pos_;
};

// The name with ASCII capitals made small, as a browser compares names.
std::string ascii_lowercase(std::string_view name);

// An attribute value as a browser reads it: character references decoded
// (numeric ones and those a URL or a style can be hidden behind). A reference
// it does not know stays as written, so `unknown_reference` tells where the
// first one lies (npos when none).
std::string decode_attribute_value(std::string_view value, size_t* unknown_reference = nullptr);

}  // namespace brevane
