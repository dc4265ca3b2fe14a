#include "storage/database/pdf_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "pdf/preview/session_root.hpp"

namespace nimbrel::storage {
namespace {

// A path that cannot be inspected counts as missing.
bool is_existing_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

EditableBookSource default_source() {
  EditableBookSource source;
  source.list_editable_books = [] {
    return AppResult<std::vector<preview::PreviewSessionSummary>>(
        std::vector<preview::PreviewSessionSummary>{});
  };
  source.has_pending_checkpoint = [](const std::string& id) {
    return preview::has_pending_checkpoint(id);
  };
  return source;
}

std::mutex g_source_mutex;
EditableBookSource& installed_source() {
  static EditableBookSource source = default_source();
  return source;
}

}  // namespace

EditableBookSource editable_book_source() {
  std::lock_guard lock(g_source_mutex);
  return installed_source();
}

void set_editable_book_source(EditableBookSource source) {
  std::lock_guard lock(g_source_mutex);
  installed_source() = std::move(source);
}

Result<std::vector<PdfHistoryItem>, std::string> get_pdf_history_items(
    DatabaseManager& db, const EditableBookSource& sessions, std::optional<std::int64_t> limit) {
  auto history = db.list_conversion_history(std::nullopt);
  if (!history)
    return fail(failed_to("Failed to get conversion history", history.error()));
  auto books = db.list_ebooks_library(std::nullopt);
  if (!books)
    return fail(failed_to("Failed to get generated books", books.error()));
  auto summaries = sessions.list_editable_books();
  if (!summaries)
    return fail(failed_to("Failed to get editable books", summaries.error()));

  // Later entries replace earlier ones: for a repeated history id the least
  // recently updated session and the oldest book win.
  std::unordered_map<std::string, const preview::PreviewSessionSummary*> session_index;
  for (const auto& summary : *summaries)
    session_index[summary.history_id] = &summary;
  std::unordered_map<std::string, const EbookLibraryRecord*> book_index;
  for (const auto& book : *books)
    if (book.conversion_history_id)
      book_index[*book.conversion_history_id] = &book;

  std::vector<PdfHistoryItem> items;
  for (const auto& row : *history) {
    const auto session_it = session_index.find(row.id);
    const auto book_it = book_index.find(row.id);
    const preview::PreviewSessionSummary* session =
        session_it == session_index.end() ? nullptr : session_it->second;
    const EbookLibraryRecord* book = book_it == book_index.end() ? nullptr : book_it->second;
    const bool pending = session == nullptr && sessions.has_pending_checkpoint(row.id);
    if (session == nullptr && book == nullptr && !pending)
      continue;

    PdfHistoryItem item;
    item.id = row.id;
    if (session != nullptr) {
      item.session_id = session->session_id;
    } else if (pending) {
      item.session_id = row.id;
    }
    item.title = session != nullptr ? session->title : book != nullptr ? book->title : row.title;
    item.created_at = row.created_at;
    const std::optional<std::string> candidate =
        book != nullptr ? std::optional<std::string>(book->file_path) : row.file_path;
    if (candidate && is_existing_regular_file(*candidate))
      item.file_path = candidate;
    item.generated = item.file_path.has_value();
    item.filename = book != nullptr ? std::optional<std::string>(book->filename) : row.filename;
    item.file_size = book != nullptr ? book->file_size : std::nullopt;
    items.push_back(std::move(item));
  }

  std::stable_sort(
      items.begin(), items.end(),
      [](const PdfHistoryItem& a, const PdfHistoryItem& b) { return a.created_at > b.created_at; });
  if (limit && *limit >= 0 && static_cast<std::uint64_t>(*limit) < items.size())
    items.resize(static_cast<std::size_t>(*limit));
  return items;
}

}  // namespace nimbrel::storage
