#include "pdf/preview/html_sanitizer.hpp"

#include "html_guard.hpp"

namespace nimbrel::preview {

std::string sanitize_preview_html(std::string_view html) {
  return brevane::guard_html(html, brevane::HtmlAudience::editor);
}

bool is_sanitized_preview_html(std::string_view html) {
  return brevane::is_inert_html(html, brevane::HtmlAudience::editor);
}

}  // namespace nimbrel::preview
