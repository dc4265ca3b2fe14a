#pragma once
// The geometry the OCR service reported for one page, checked before the
// page's pictures are rebuilt from a render: dimensions present and sane,
// every picture box inside the page and not empty.

#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"

namespace nimbrel::pdf {

inline constexpr std::uint32_t kMaxOcrPageSide = 20000;

// Success, or a Processing error naming the first fault.
AppResult<void> validate_ocr_page(const MistralPage& page);

}  // namespace nimbrel::pdf
