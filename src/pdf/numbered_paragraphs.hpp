#pragma once
// Books number paragraphs in the text («7. When ...», «8-10. These ...»).
// In a run of consecutively numbered top-level entries that holds at least
// one range, the ordered-list items get their dot escaped («7\. »), so that
// every entry of the run stays a paragraph beginning with its printed number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::pdf {

struct NumberedPrefix {
  bool escape = false;
  std::size_t dot_position = 0;  // offset of the "." in the whole markdown
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// `text` starts at a block's first character, `offset` in the whole markdown.
std::optional<NumberedPrefix> parse_numbered_prefix(std::string_view text, std::size_t offset,
                                                    bool escape);

std::string escape_numbered_paragraphs(std::string_view markdown);

}  // namespace nimbrel::pdf
