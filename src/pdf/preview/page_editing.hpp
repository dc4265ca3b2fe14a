#pragma once
// The editor's page save and its text search and page lookup.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_summary.hpp"

namespace nimbrel::preview {

struct SavePreviewPageRequest {
  std::string session_id;
  PreviewPage page;
};

// Stores the page as sent once it has the stored page's blocks and its HTML
// is already in sanitised form; touches the manifest's updated_at.
AppResult<void> save_preview_page(const SavePreviewPageRequest& request);

// Every occurrence of the trimmed, lower-cased query in the plain text of the
// pages not left out, line by line.
AppResult<std::vector<PreviewSearchMatch>> search_preview(std::string_view session_id,
                                                          std::string_view query);

// The index of the first page made from that page of the source PDF.
AppResult<std::uint64_t> find_preview_page(std::string_view session_id,
                                           std::uint32_t source_page_number);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::SavePreviewPageRequest> {
  using R = preview::SavePreviewPageRequest;
  static constexpr std::string_view name = "SavePreviewPageRequest";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &R::session_id), field("page", &R::page));
};
