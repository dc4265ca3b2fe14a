#pragma once
// The fallback of the image rebuild: stores the pictures the OCR service sent
// itself (base64, bare or as a data URL) when the local render cannot be used.

#include <filesystem>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"
#include "pdf/page_renderer.hpp"

namespace nimbrel::image_rebuild {

// The base64 part of a payload: the text after a data URL's first comma (up
// to a further comma), else the whole text.
std::string_view base64_payload(std::string_view text);

// One RebuiltImage per picture of the page, in order, each marked
// quality_degraded, or the first error (earlier files stay).
AppResult<std::vector<pdf::RebuiltImage>> recover_images_from_base64(
    const pdf::MistralPage& page, const std::filesystem::path& images_folder);

}  // namespace nimbrel::image_rebuild
