#include "pdf/preview/html_sanitizer.hpp"

#include "html_guard.hpp"

namespace nimbrel::preview {

std::string sanitize_preview_html(std::string_view html) {
  return brevane::guard_html(html, brevane::HtmlAudience::editor);
}

bool is_sanitized_preview_html(std::string_view html) {
  return brevane::is_inert_html(html, brevane::HtmlAudience::editor);
}

StoredBlockFault stored_block_fault(const PreviewBlock& block) {
  // A picture inlined as data is found on the markup: a text that mentions
  // "data:image/" is none. The editor's form may show pictures inlined.
  if (brevane::holds_inlined_picture(block.export_html))
    return StoredBlockFault::inlined_picture;
  if (!is_sanitized_preview_html(block.preview_html) ||
      !is_sanitized_preview_html(block.export_html))
    return StoredBlockFault::unsanitized_markup;
  return StoredBlockFault::none;
}

}  // namespace nimbrel::preview
