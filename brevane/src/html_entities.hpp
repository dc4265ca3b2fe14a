#pragma once

// HTML's named character references that XML does not predefine: the HTML 4
// set, and the later names for ASCII punctuation and white space that a URL
// or a style attribute can be spelt with ("&colon;", "&Tab;", "&lpar;").

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevane {

// The code point of the reference `&name;`, or nothing when HTML does not know it.
std::optional<std::uint32_t> html_entity_code_point(std::string_view name);

// The value of one digit of a numeric reference (`&#…;`, or `&#x…;` when
// `hex`), or -1 when `c` is not one.
int reference_digit(char c, bool hex);

}  // namespace brevane
