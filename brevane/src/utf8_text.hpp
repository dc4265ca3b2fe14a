#pragma once
// UTF-8 text checks the writer needs before and while it builds a book: the
// well-formedness check that refuses a markdown file in another encoding,
// and trimming of Unicode white space (the White_Space property, U+00A0 and
// U+3000 included) straight on the bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevane {

// Length in bytes of a White_Space character at the start of `text`, 0 if none.
size_t leading_space_length(std::string_view text);
// Length in bytes of a White_Space character at the end of `text`, 0 if none.
size_t trailing_space_length(std::string_view text);
// `text` without White_Space characters at either end.
std::string_view trim_unicode(std::string_view text);

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` as XML can hold it: control characters other than tab and line
// breaks, U+FFFE and U+FFFF left out, a byte that is no UTF-8 character
// replaced by U+FFFD. A book title or author with any of them would make
// every document of the book unreadable.
std::string xml_safe_text(std::string_view text);
// True when xml_safe_text would leave `text` as it is.
bool is_xml_text(std::string_view text);

}  // namespace brevane
