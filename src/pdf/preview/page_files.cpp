#include "pdf/preview/page_files.hpp"

#include <fmt/format.h>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/session_files.hpp"

namespace nimbrel::preview {
namespace {

// Far above any page: a page holds its blocks' text, never their pictures.
constexpr std::size_t kMaxPageBytes = std::size_t{1} << 30;

}  // namespace

AppResult<std::filesystem::path> preview_page_path(std::string_view session_id,
                                                   std::uint64_t page_index) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  return preview_page_file(*dir, page_index);
}

std::filesystem::path preview_page_file(const std::filesystem::path& session_folder,
                                        std::uint64_t page_index) {
  return session_folder / "pages" / preview_page_file_name(page_index);
}

std::string preview_page_file_name(std::uint64_t page_index) {
  // The name comes from the integer alone, never from request text.
  return fmt::format("page_{:05}.json", page_index);
}

namespace {

// A page's bytes as read: its failure in the page's words.
AppResult<PreviewPage> parse_page(Result<std::string, std::error_code> bytes,
                                  std::uint64_t page_index) {
  if (!bytes && is_foreign_file(bytes.error()))
    return AppError::file(not_own_page_message(page_index));
  if (!bytes)
    return AppError::file(fmt::format("Failed to read preview page: {}", bytes.error().message()));
  auto page = json::from_text<PreviewPage>(*bytes);
  if (!page)
    return AppError::parse(fmt::format("Invalid preview page: {}", page.error()));
  return std::move(page).value();
}

}  // namespace

AppResult<PreviewPage> load_preview_page(std::string_view session_id, std::uint64_t page_index) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  // No part of the way from the session folder may be a link: the pages
  // folder swapped for one would hand out another book's pages.
  return parse_page(
      read_own_file_beneath(*dir, "pages/" + preview_page_file_name(page_index), kMaxPageBytes),
      page_index);
}

PreviewPageReader::PreviewPageReader(std::string_view session_id) {
  auto dir = preview_session_dir(session_id);
  if (!dir) {
    failed_ = std::move(dir).error();
    return;
  }
  auto pages = OwnFolder::open(*dir, "pages");
  if (pages)
    pages_.emplace(std::move(pages).value());
  else
    folder_error_ = pages.error();
}

AppResult<PreviewPage> PreviewPageReader::load(std::uint64_t page_index) const {
  if (failed_)
    return *failed_;
  if (!pages_)
    return parse_page(folder_error_, page_index);  // as each page of the folder would
  return parse_page(pages_->read(preview_page_file_name(page_index), kMaxPageBytes), page_index);
}

std::string not_own_page_message(std::uint64_t page_index) {
  return fmt::format("Page {} of the book is not a regular file of the session", page_index + 1);
}

AppResult<void> write_preview_page(std::string_view session_id, const PreviewPage& page) {
  auto path = preview_page_path(session_id, page.page_index);
  if (!path)
    return std::move(path).error();
  return write_json_atomic(*path, page);
}

}  // namespace nimbrel::preview
