#pragma once
// The conversion request and the one-conversion-at-a-time slot.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "infrastructure/json_records.hpp"
#include "pdf/formula/formula_records.hpp"

namespace nimbrel {

struct PdfRequest {
  std::string pdf_path;
  std::string ebook_title;
  std::optional<std::string> ebook_author;
  std::uint32_t start_page = 0;
  std::uint32_t end_page = 0;
  bool render_formulas = false;
  // Carried along unused; each element must read as a FormulaData.
  std::optional<std::vector<pdf::FormulaData>> formulas;
};

// Holds which conversion runs; created empty at start-up, before the database.
class ConcurrencyController {
 public:
  ConcurrencyController() = default;
  ConcurrencyController(const ConcurrencyController&) = delete;
  ConcurrencyController& operator=(const ConcurrencyController&) = delete;

 private:
  std::mutex mutex_;
};

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::PdfRequest> {
  static constexpr std::string_view name = "PdfRequest";
  static constexpr auto fields = std::make_tuple(
      field("pdf_path", &PdfRequest::pdf_path), field("ebook_title", &PdfRequest::ebook_title),
      field("ebook_author", &PdfRequest::ebook_author),
      field("start_page", &PdfRequest::start_page), field("end_page", &PdfRequest::end_page),
      field("render_formulas", &PdfRequest::render_formulas),
      field("formulas", &PdfRequest::formulas));
};
