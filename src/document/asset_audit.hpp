#pragma once
// After the image stage every picture the OCR reported must exist as a
// readable PNG of its recorded size, or the book would carry broken links.

#include <cstdint>
#include <vector>

#include "conversion/diagnostics.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"
#include "infrastructure/picture_records.hpp"

namespace nimbrel::document {

using conversion::AssetAuditStatus;

struct AssetAuditReport {
  std::uint64_t total = 0;
  std::uint64_t local = 0;
  std::uint64_t fallback = 0;
  AssetAuditStatus status = AssetAuditStatus::Success;
};

// Checks every picture of every page in order; the first fault is the error.
AppResult<AssetAuditReport> audit_image_assets(const std::vector<pdf::MistralPage>& pages,
                                               const pdf::ImageAssets& image_assets);

}  // namespace nimbrel::document
