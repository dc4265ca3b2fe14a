#include "pdf/preview/preview_commands.hpp"

namespace nimbrel::preview {

Result<void, std::string> save_pdf_preview_page(const SavePreviewPageRequest& request) {
  if (auto saved = save_preview_page(request); !saved)
    return fail(saved.error().display());
  return {};
}

}  // namespace nimbrel::preview
