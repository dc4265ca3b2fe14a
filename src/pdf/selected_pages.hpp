#pragma once
// The chosen page range of a conversion as a PDF of its own, so that OCR reads
// only those pages and its page indexes start at 0 for the first of them.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "infrastructure/error.hpp"

namespace nimbrel::pdf {

inline constexpr const char* kSelectedPagesFileName = "selected-pages.pdf";

// The PDF holding exactly the selected pages: the source itself for the whole
// document, else selected-pages.pdf in a temporary folder that this value
// owns and removes (with its content) when dropped.
class SelectedPdf {
 public:
  SelectedPdf(std::filesystem::path path, std::optional<std::filesystem::path> temp_dir)
      : path_(std::move(path)), temp_dir_(std::move(temp_dir)) {}
  SelectedPdf(SelectedPdf&& other) noexcept;
  SelectedPdf& operator=(SelectedPdf&& other) noexcept;
  SelectedPdf(const SelectedPdf&) = delete;
  SelectedPdf& operator=(const SelectedPdf&) = delete;
  ~SelectedPdf();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& temp_dir() const { return temp_dir_; }

 private:
  void remove_temp_dir() noexcept;

  std::filesystem::path path_;
  std::optional<std::filesystem::path> temp_dir_;
};

// start_page and end_page are 1-based and inclusive; the range is checked
// against the page count PDFium reads from the source.
AppResult<SelectedPdf> prepare_selected_pages_pdf(const std::filesystem::path& source,
                                                  std::uint32_t start_page, std::uint32_t end_page);

}  // namespace nimbrel::pdf
