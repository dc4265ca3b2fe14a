#pragma once
// DatabaseManager: the one shared owner of the library database's connection
// pool, and the record operations on its tables. Every operation runs single
// statements, each on a connection taken from the pool for that statement
// only; the one transaction is the schema migration when the manager opens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "storage/database/connection_pool.hpp"
#include "storage/database/records.hpp"

namespace nimbrel::storage {

inline constexpr std::string_view kDatabaseFileName = "nimbrel.db";

// roaming/Tarnwick/Nimbrel/nimbrel.db, else home/.nimbrel/nimbrel.db, else
// the working folder's nimbrel.db; none when no folder can be determined.
std::optional<std::filesystem::path> resolve_database_path();

// Where the progress lines of opening go: standard output and standard error
// in the application.
struct OpenConsole {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

struct PooledStatement;

class DatabaseManager {
 public:
  // Finds the file, creates its folder, opens the pool and migrates the
  // schema. Every failure is an internal error ("Migration failed: ...").
  static AppResult<std::shared_ptr<DatabaseManager>> create(OpenConsole console = {});
  // The same on a given file, with the pool's settings (tests shorten them).
  static AppResult<std::shared_ptr<DatabaseManager>> open_at(const std::filesystem::path& path,
                                                             PoolOptions options = {},
                                                             OpenConsole console = {});

  explicit DatabaseManager(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  ConnectionPool& pool() const { return *pool_; }

  // Runs `work` inside one transaction: the DatabaseManager it is handed runs
  // its statements on the transaction's connection. The transaction is
  // committed whatever `work` answers: a statement that failed changed
  // nothing, so what ran before it stands as it would without the
  // transaction, and what the transaction adds is that a process ending
  // half-way leaves none of it; a `work` that throws is rolled back. Answers the
  // work's answer; "Database update failed: {}" when the transaction cannot
  // begin (work does not run) or commit (all of it rolled back).
  // With `all_or_nothing`, a `work` that fails is rolled back as well: the
  // rows are as they were before it.
  AppResult<void> in_one_transaction(const std::function<AppResult<void>(DatabaseManager&)>& work,
                                     bool all_or_nothing = false);

  // ---- conversion_history
  // Returns the new row's id.
  AppResult<std::string> create_conversion_history(
      const std::string& title, const std::string& conversion_type,
      const std::optional<std::string>& source_draft_id,
      const std::optional<std::string>& file_path, const std::optional<std::string>& filename,
      const std::string& status, const std::optional<std::string>& error_message);
  // Rewrites file_path, filename, completed_at, status and error_message.
  AppResult<void> update_conversion_history(const std::string& id,
                                            const std::optional<std::string>& file_path,
                                            const std::optional<std::string>& filename,
                                            const std::string& status,
                                            const std::optional<std::string>& error_message);
  AppResult<void> update_conversion_title(const std::string& id, const std::string& title);
  // Newest first; a negative limit lists every row.
  AppResult<std::vector<ConversionHistoryRecord>> list_conversion_history(
      std::optional<std::int64_t> limit);
  AppResult<ConversionStatistics> conversion_statistics();
  // The ids of the rows whose status is "processing".
  AppResult<std::vector<std::string>> processing_conversion_ids();
  // The ids of the rows whose status is `status`, oldest first.
  AppResult<std::vector<std::string>> conversion_ids_with_status(std::string_view status);
  // A "processing" row becomes "failed" with `error_message`; a row that has
  // moved on meanwhile (its conversion ended) keeps what it has. Answers
  // whether the row changed.
  AppResult<bool> fail_processing_conversion(const std::string& id,
                                             const std::string& error_message);

  // The book file that the conversion's library book (its oldest, which an
  // export updates) names: none when it has no book in the library, or when
  // another conversion's history row or library book names the same path.
  AppResult<std::optional<std::string>> own_book_file(const std::string& id);

  // ---- ebooks_library
  // Whether a listing decodes the rows' tags: a caller that shows none
  // leaves them empty and saves parsing their JSON. Every column's storage
  // class is checked either way.
  enum class Tags { decoded, left_empty };
  AppResult<std::vector<EbookLibraryRecord>> list_ebooks_library(std::optional<std::int64_t> limit,
                                                                 Tags tags = Tags::decoded);
  // Returns the new row's id; file_size is read from file_path (NULL when it
  // cannot be read).
  AppResult<std::string> add_ebook_to_library(
      const std::string& title, const std::string& original_format, const std::string& file_path,
      const std::string& filename, const std::optional<std::string>& conversion_history_id,
      const std::optional<std::string>& size_of = std::nullopt);
  // Refreshes the oldest book of the conversion, or adds one; returns its id.
  // The size stored is that of `size_of` when given (a book that takes its
  // path only once its rows are written), else of the file at `file_path`.
  AppResult<std::string> upsert_ebook_for_conversion(
      const std::string& conversion_history_id, const std::string& title,
      const std::string& file_path, const std::string& filename,
      const std::optional<std::string>& size_of = std::nullopt);
  AppResult<void> set_ebook_favorite(const std::string& ebook_id, bool is_favorite);
  AppResult<void> set_ebook_tags(const std::string& ebook_id, const std::vector<std::string>& tags);
  AppResult<void> set_ebook_notes(const std::string& ebook_id,
                                  const std::optional<std::string>& notes);
  AppResult<void> touch_ebook_last_accessed(const std::string& ebook_id);
  // Removes the row and, when asked, its EPUB (a failed removal is only logged).
  AppResult<void> delete_ebook(const std::string& ebook_id, bool delete_file);
  // Title, file name or notes LIKE the lower-cased query; "%" and "_" stay wildcards.
  AppResult<std::vector<EbookLibraryRecord>> search_ebooks(std::string_view query);

 private:
  DatabaseManager(std::shared_ptr<ConnectionPool> pool, Connection& pinned)
      : pool_(std::move(pool)), pinned_(&pinned) {}
  // On the transaction's connection when there is one, else on one from the pool.
  DbResult<PooledStatement> prepare(std::string_view sql);

  std::shared_ptr<ConnectionPool> pool_;
  Connection* pinned_ = nullptr;
};

// The current time in whole Unix seconds (UTC).
std::int64_t unix_now();

}  // namespace nimbrel::storage
