#pragma once
// The operations on the formula records (infrastructure/formula_records.hpp).
// The pictures land as "formula_{hash}.png" in the work directory's
// "math_images" folder; "formulas.json" keeps a copy of the list.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/formula_records.hpp"

namespace nimbrel::pdf {

// 64 lowercase hexadecimal digits of SHA-256 over the UTF-8 bytes.
std::string formula_hash(std::string_view latex);

// "formula_{hash}.png"
std::string formula_image_name(std::string_view hash);

// Writes one PNG per distinct hash into `target_folder` (created when
// missing) and maps each written hash to its file name. Only the folder's
// creation fails the call; a record without data or with bad data is skipped.
AppResult<std::map<std::string, std::string>> save_formula_images(
    const std::vector<FormulaData>& formulas, const std::filesystem::path& target_folder);

// "formulas.json": the list, pretty, without a trailing newline.
AppResult<void> write_formulas_file(const std::filesystem::path& path,
                                    const std::vector<FormulaData>& formulas);

}  // namespace nimbrel::pdf
