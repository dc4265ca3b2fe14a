#pragma once
// What Step 1 hands to Step 2: the pending conversion record and the one
// process-wide map that keeps it between the two steps, keyed by conversion
// id. Step 1 inserts, Step 2 takes out, the preview sessions copy a record
// into their checkpoint and put one back when they recover a preparation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pdf/formula/formula_records.hpp"

namespace nimbrel::pdf {

// Fields in the order of their file form in the session's checkpoint.
struct PendingConversion {
  std::string conversion_id;
  std::filesystem::path temp_path;  // the conversion's work directory
  std::string markdown_content;     // page-marked, with formula placeholders
  std::string ebook_title;
  std::optional<std::string> ebook_author;
  std::string source_pdf_path;  // as the request gave it
  std::uint32_t start_page = 0;
  std::uint32_t end_page = 0;
  bool operator==(const PendingConversion&) const = default;
};

// Step 2's result: the record taken out of the map, its markdown resolved.
using ResolvedConversion = PendingConversion;

// What the OCR post-processing returns to its caller; the formulas travel
// beside the record, never inside it.
struct ProcessedConversion {
  std::string conversion_id;
  std::string markdown_content;
  std::vector<ExtractedFormula> formulas;
  std::optional<std::string> job_id;
};

// Each call takes the map's lock for its one operation only. A C++ mutex has
// no poisoned state, so these cannot fail.
namespace pending_conversions {

// Replaces a record with the same conversion id.
void insert(PendingConversion record);
// Removes and returns the record of `conversion_id`, or nothing.
std::optional<PendingConversion> take(const std::string& conversion_id);
// A copy of the record of `conversion_id`, which stays.
std::optional<PendingConversion> copy(const std::string& conversion_id);

}  // namespace pending_conversions

}  // namespace nimbrel::pdf
