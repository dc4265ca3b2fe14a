#pragma once
// The blocks' HTML as the editor shows it and the book receives it: the
// writer's guard (brevane/src/html_guard.hpp) for the editor's page. It
// decides on markup, read as the browser reads it, so text that mentions
// script, "javascript:" or "onload=" stays as it is, and markup that needs
// nothing removed comes back byte for byte.

#include <string>
#include <string_view>

#include "pdf/preview/page_files.hpp"

namespace nimbrel::preview {

// Strips the elements, attributes and addresses that can run script, embed
// or fetch foreign content, or submit anything.
std::string sanitize_preview_html(std::string_view html);

// True when sanitize_preview_html would leave `html` as it is: the form a
// page must be in to be stored. Cheaper than comparing.
bool is_sanitized_preview_html(std::string_view html);

enum class StoredBlockFault {
  none,
  // The book's HTML still carries a picture as data instead of a file.
  inlined_picture,
  // The sanitiser would take something out of either HTML field.
  unsanitized_markup,
};

// What keeps a block out of a session's pages; the one rule that session
// creation, the page save and the export share, so that whatever creation
// stores every later save takes back.
StoredBlockFault stored_block_fault(const PreviewBlock& block);

}  // namespace nimbrel::preview
