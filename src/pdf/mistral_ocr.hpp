#pragma once
// The OCR request of the own-key route: one request for the pages of an
// uploaded PDF named by its signed URL, with or without the pictures' pixels.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"

namespace nimbrel::pdf {

inline constexpr std::string_view kMistralOcrModel = "mistral-ocr-latest";

// The JSON body: model, document, include_image_base64, pages, extract_header,
// extract_footer, in this order (the service refuses unknown fields).
std::string mistral_ocr_request_body(const std::string& document_url,
                                     const std::vector<std::uint32_t>& pages, bool include_images);

// `key` is trimmed and not blank. The send and the reading of the answer both
// race `stop`.
AppResult<MistralOcrResponse> request_mistral_ocr(const std::string& key,
                                                  const std::string& document_url,
                                                  const std::vector<std::uint32_t>& pages,
                                                  bool include_images, std::stop_token stop);

}  // namespace nimbrel::pdf
