#pragma once
// Strips from block HTML the elements, attributes and URLs that can run
// script or embed foreign content. A text function of regular expressions,
// not an HTML parser: it also matches inside text and comments, and leaves
// escaped markup alone. Saving a page requires both HTML fields of every
// block to come back from it unchanged.

#include <string>
#include <string_view>

namespace nimbrel::preview {

std::string sanitize_preview_html(std::string_view html);

}  // namespace nimbrel::preview
