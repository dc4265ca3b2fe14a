#include "storage/database/pdf_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/session_root.hpp"

namespace nimbrel::storage {
namespace {

EditableBookSource default_source() {
  EditableBookSource source;
  source.list_editable_books = [] {
    return AppResult<std::vector<preview::PreviewSessionSummary>>(
        std::vector<preview::PreviewSessionSummary>{});
  };
  source.pending_checkpoints = [](const std::vector<std::string_view>& ids) {
    return preview::pending_checkpoints(ids);
  };
  return source;
}

std::mutex g_source_mutex;
EditableBookSource& installed_source() {
  static EditableBookSource source = default_source();
  return source;
}

// Whether each path names an existing regular file (links followed); a path
// that cannot be inspected counts as missing. Thousands of books mean
// thousands of lookups: side by side on the runtime's idle workers.
std::vector<unsigned char> regular_files(const std::vector<const std::string*>& paths) {
  constexpr std::size_t kPathsPerJob = 256;
  constexpr std::size_t kHelpers = 7;
  std::vector<unsigned char> exists(paths.size(), 0);
  run_spread_in_batches(async_runtime(), paths.size(), kPathsPerJob, kHelpers, [&](std::size_t i) {
    struct stat info {};
    exists[i] = ::stat(paths[i]->c_str(), &info) == 0 && S_ISREG(info.st_mode);
  });
  return exists;
}

// Adds the time since the last lap to one of the step times.
class StepClock {
 public:
  explicit StepClock(HistoryStepTimes* times) : times_(times) {}
  void lap(double HistoryStepTimes::*step) {
    if (times_ == nullptr)
      return;
    const auto now = std::chrono::steady_clock::now();
    times_->*step += std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }

 private:
  HistoryStepTimes* times_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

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
    DatabaseManager& db, const EditableBookSource& sessions, std::optional<std::int64_t> limit,
    HistoryStepTimes* times) {
  StepClock clock(times);
  // The three sources do not depend on each other: read side by side, the
  // call waits for the slowest of them, not for their sum. Their failures are
  // still reported in this order.
  std::optional<AppResult<std::vector<ConversionHistoryRecord>>> history;
  std::optional<AppResult<std::vector<EbookLibraryRecord>>> books;
  std::optional<AppResult<std::vector<preview::PreviewSessionSummary>>> summaries;
  run_spread(async_runtime(), 3, 2, [&](std::size_t source) {
    if (source == 0)
      history = db.list_conversion_history(std::nullopt);
    else if (source == 1)
      // The list shows no tags.
      books = db.list_ebooks_library(std::nullopt, DatabaseManager::Tags::left_empty);
    else
      summaries = sessions.list_editable_books();
  });
  clock.lap(&HistoryStepTimes::sources_ms);
  if (!*history)
    return fail(failed_to("Failed to get conversion history", history->error()));
  if (!*books)
    return fail(failed_to("Failed to get generated books", books->error()));
  if (!*summaries)
    return fail(failed_to("Failed to get editable books", summaries->error()));

  // Later entries replace earlier ones: for a repeated history id the least
  // recently updated session and the oldest book win.
  std::unordered_map<std::string_view, const preview::PreviewSessionSummary*> session_index;
  session_index.reserve((*summaries)->size());
  for (const auto& summary : **summaries)
    session_index[summary.history_id] = &summary;
  std::unordered_map<std::string_view, const EbookLibraryRecord*> book_index;
  book_index.reserve((*books)->size());
  for (const auto& book : **books)
    if (book.conversion_history_id)
      book_index[*book.conversion_history_id] = &book;

  auto& rows = **history;
  std::vector<const preview::PreviewSessionSummary*> row_session(rows.size(), nullptr);
  std::vector<std::string_view> without_session;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto it = session_index.find(rows[i].id); it != session_index.end())
      row_session[i] = it->second;
    else
      without_session.push_back(rows[i].id);
  }
  clock.lap(&HistoryStepTimes::merge_ms);
  // Only a row without a session is looked up as a checkpoint.
  const std::vector<bool> pending_of = sessions.pending_checkpoints(without_session);
  clock.lap(&HistoryStepTimes::checks_ms);

  std::vector<PdfHistoryItem> items;
  std::vector<const std::string*> candidates;
  items.reserve(rows.size());
  candidates.reserve(rows.size());
  std::size_t next_pending = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row gives one item at most, so its own texts move into it.
    ConversionHistoryRecord& row = rows[i];
    const preview::PreviewSessionSummary* session = row_session[i];
    const auto book_it = book_index.find(row.id);
    const EbookLibraryRecord* book = book_it == book_index.end() ? nullptr : book_it->second;
    bool pending = false;
    if (session == nullptr) {
      pending = next_pending < pending_of.size() && pending_of[next_pending];
      ++next_pending;
    }
    if (session == nullptr && book == nullptr && !pending)
      continue;

    PdfHistoryItem item;
    if (session != nullptr) {
      item.session_id = session->session_id;
    } else if (pending) {
      item.session_id = row.id;
    }
    item.id = std::move(row.id);
    item.title = session != nullptr ? session->title
                 : book != nullptr  ? book->title
                                    : std::move(row.title);
    item.created_at = row.created_at;
    // The book's path when there is a book, even when its file is gone.
    const std::string* candidate = book != nullptr ? &book->file_path
                                   : row.file_path ? &*row.file_path
                                                   : nullptr;
    candidates.push_back(candidate);
    item.filename =
        book != nullptr ? std::optional<std::string>(book->filename) : std::move(row.filename);
    item.file_size = book != nullptr ? book->file_size : std::nullopt;
    items.push_back(std::move(item));
  }

  std::vector<const std::string*> to_check;
  for (const std::string* candidate : candidates)
    if (candidate != nullptr)
      to_check.push_back(candidate);
  clock.lap(&HistoryStepTimes::merge_ms);
  const std::vector<unsigned char> exists = regular_files(to_check);
  clock.lap(&HistoryStepTimes::checks_ms);
  for (std::size_t i = 0, checked = 0; i < items.size(); ++i) {
    if (candidates[i] == nullptr)
      continue;
    if (exists[checked++] != 0)
      items[i].file_path = *candidates[i];
    items[i].generated = items[i].file_path.has_value();
  }

  // The items follow the history's listing, which is newest first already:
  // a stable sort would leave them as they are, so only an unsorted list is sorted.
  const auto newer = [](const PdfHistoryItem& a, const PdfHistoryItem& b) {
    return a.created_at > b.created_at;
  };
  if (!std::is_sorted(items.begin(), items.end(), newer))
    std::stable_sort(items.begin(), items.end(), newer);
  if (limit && *limit >= 0 && static_cast<std::uint64_t>(*limit) < items.size())
    items.resize(static_cast<std::size_t>(*limit));
  clock.lap(&HistoryStepTimes::merge_ms);
  return items;
}

}  // namespace nimbrel::storage
