#pragma once
// Diagnostic copies of an OCR answer and of the combined page-marked markdown
// in "debug/mistral_ocr" under the data folder. Callers write them only when
// the deployment configuration's [debug] keep_temp_files is true, and never
// fail a conversion because of them.

#include <filesystem>
#include <string>
#include <string_view>

#include "infrastructure/error.hpp"
#include "infrastructure/ocr_response.hpp"

namespace nimbrel::pdf {

// Letters, digits of any script and '-' stay; every other character becomes '_'.
std::string sanitize_debug_name(std::string_view text);

std::filesystem::path ocr_debug_dir();

// "{name}_{%Y%m%d_%H%M%S UTC}_response.json", with the sanitized name cut at
// a character boundary so that the file name fits 255 bytes; returns the
// written file.
AppResult<std::filesystem::path> dump_ocr_response(const MistralOcrResponse& response,
                                                   std::string_view name);

// "{name}_{%Y%m%d_%H%M%S UTC}.md", the name cut as above; returns the written file.
AppResult<std::filesystem::path> dump_ocr_markdown(std::string_view markdown,
                                                   std::string_view name);

}  // namespace nimbrel::pdf
