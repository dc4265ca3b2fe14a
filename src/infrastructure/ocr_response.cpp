/*
 * Converts OCR answers between JSON text and records; both directions rely on the record
 * description of MistralOcrResponse.
 */
#include "infrastructure/ocr_response.hpp"

namespace nimbrel::pdf {

Result<MistralOcrResponse, std::string> parse_ocr_response(std::string_view text) {
  return json::from_text<MistralOcrResponse>(text);
}

std::string write_ocr_response(const MistralOcrResponse& response) {
  return json::to_pretty_text(response);
}

}  // namespace nimbrel::pdf
