#pragma once
// A session's book is stored page by page: pages/page_{:05}.json, one
// PreviewPage each. A block is one top-level element of the page's markdown,
// carried as HTML for the editor and for the export, and as plain text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::preview {

struct PreviewBlock {
  // "page-{page index}-block-{order}", fixed at creation.
  std::string id;
  std::uint64_t order = 0;
  // "paragraph", "heading", "list", "table", "image" or "other" at creation.
  std::string kind;
  std::string preview_html;
  std::string export_html;
  std::string plain_text;
  std::optional<std::uint8_t> heading_level;
  bool operator==(const PreviewBlock&) const = default;
};

struct PreviewPage {
  std::uint64_t page_index = 0;
  std::uint32_t source_page_number = 0;
  bool excluded = false;
  std::vector<PreviewBlock> blocks;
  bool operator==(const PreviewPage&) const = default;
};

// {session}/pages/page_{index:05}.json
AppResult<std::filesystem::path> preview_page_path(std::string_view session_id,
                                                   std::uint64_t page_index);
// The same inside a session folder already found: for walks over every page.
std::filesystem::path preview_page_file(const std::filesystem::path& session_folder,
                                        std::uint64_t page_index);
// The page file's name alone, inside the folder "pages".
std::string preview_page_file_name(std::uint64_t page_index);

// The page file of that index, read only as a regular file (never through
// a link); neither the index nor the stored page_index is checked against
// anything here.
AppResult<PreviewPage> load_preview_page(std::string_view session_id, std::uint64_t page_index);

// load_preview_page for a walk over a session's pages: the pages folder is
// opened once (no link on the way from the session folder), each page
// read from it by name. What the folder's open met is each load's error.
class PreviewPageReader {
 public:
  explicit PreviewPageReader(std::string_view session_id);
  AppResult<PreviewPage> load(std::uint64_t page_index) const;

 private:
  std::optional<AppError> failed_;  // the session id's
  std::optional<OwnFolder> pages_;
  std::error_code folder_error_;  // where the pages folder did not open
};

// "Page {n} of the book is not a regular file of the session", n 1-based:
// what a page file that is a link or another kind of entry fails with.
std::string not_own_page_message(std::uint64_t page_index);

// Replaces the page file of the page's own page_index atomically.
AppResult<void> write_preview_page(std::string_view session_id, const PreviewPage& page);

}  // namespace nimbrel::preview

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewBlock> {
  using R = preview::PreviewBlock;
  static constexpr std::string_view name = "PreviewBlock";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("order", &R::order), field("kind", &R::kind),
      field("preview_html", &R::preview_html), field("export_html", &R::export_html),
      field("plain_text", &R::plain_text), field("heading_level", &R::heading_level));
};

template <>
struct nimbrel::json::Record<nimbrel::preview::PreviewPage> {
  using R = preview::PreviewPage;
  static constexpr std::string_view name = "PreviewPage";
  static constexpr auto fields = std::make_tuple(
      field("page_index", &R::page_index), field("source_page_number", &R::source_page_number),
      field("excluded", &R::excluded), field("blocks", &R::blocks));
};
