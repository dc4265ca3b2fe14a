/*
 * Keeps the conversion_history table and answers queries about it. A row is created with a status,
 * can be updated by id, and carries a completion time once its status is final. The methods share
 * one shape: prepare the SQL, bind by position, step or execute, and pass a database error through
 * db_failure. Updates use the changed-row count to learn whether their row was there. The two free
 * functions at the end give callers text errors instead.
 */
#include "storage/database/conversion_history.hpp"

#include <fmt/format.h>

#include "infrastructure/uuid.hpp"
#include "storage/database/row_reader.hpp"

namespace nimbrel::storage {
namespace {

AppError history_not_found(const std::string& id) {
  return AppError::not_found(fmt::format("Conversion history {} not found", id));
}

// Turns the row the statement currently stands on into a record. Columns are found by name, so
// their order in SELECT * does not matter, but each name read here must be in the result.
DbResult<ConversionHistoryRecord> read_history_row(const RowReader& row) {
  ConversionHistoryRecord record;
  // Each read checks its column's storage class; the first mismatch ends the listing.
  ColumnTaker take;
  take(record.id, row.text("id"));
  take(record.title, row.text("title"));
  take(record.conversion_type, row.text("conversion_type"));
  take(record.source_draft_id, row.optional_text("source_draft_id"));
  take(record.file_path, row.optional_text("file_path"));
  take(record.filename, row.optional_text("filename"));
  take(record.created_at, row.unsigned_integer("created_at"));
  take(record.completed_at, row.optional_unsigned("completed_at"));
  take(record.status, row.text("status"));
  take(record.error_message, row.optional_text("error_message"));
  if (take.error)
    return fail(std::move(*take.error));
  return record;
}

}  // namespace

// Decides whether a write sets completed_at. conversion_statistics and fail_processing_conversion
// spell the statuses in their SQL instead of using these constants, so a changed status value has
// to be changed there too.
bool is_final_status(std::string_view status) {
  return status == kStatusSuccess || status == kStatusFailed;
}

AppResult<std::string> DatabaseManager::create_conversion_history(
    const std::string& title, const std::string& conversion_type,
    const std::optional<std::string>& source_draft_id, const std::optional<std::string>& file_path,
    const std::optional<std::string>& filename, const std::string& status,
    const std::optional<std::string>& error_message) {
  constexpr std::string_view kWhat = "Database insert failed";
  std::string id = uuid::new_v4();
  // One clock reading serves both times, so a row created with a final status has equal created_at
  // and completed_at. Any other status leaves completed_at NULL.
  const std::int64_t now = unix_now();
  auto prepared = prepare(
      "INSERT INTO conversion_history (id, title, conversion_type, source_draft_id, file_path, "
      "filename, created_at, completed_at, status, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  Statement& stmt = prepared->statement;
  stmt.bind_text(1, id);
  stmt.bind_text(2, title);
  stmt.bind_text(3, conversion_type);
  stmt.bind_optional_text(4, source_draft_id);
  stmt.bind_optional_text(5, file_path);
  stmt.bind_optional_text(6, filename);
  stmt.bind_int(7, now);
  stmt.bind_optional_int(8,
                         is_final_status(status) ? std::optional<std::int64_t>(now) : std::nullopt);
  stmt.bind_text(9, status);
  stmt.bind_optional_text(10, error_message);
  if (auto done = stmt.execute(); !done)
    return db_failure(kWhat, done.error());
  return id;
}

// Overwrites all five columns: an absent file_path, filename or error_message is stored as NULL
// and does not keep the old value. A status that is not final likewise clears completed_at.
AppResult<void> DatabaseManager::update_conversion_history(
    const std::string& id, const std::optional<std::string>& file_path,
    const std::optional<std::string>& filename, const std::string& status,
    const std::optional<std::string>& error_message) {
  constexpr std::string_view kWhat = "Database update failed";
  const std::optional<std::int64_t> completed_at =
      is_final_status(status) ? std::optional<std::int64_t>(unix_now()) : std::nullopt;
  auto prepared = prepare(
      "UPDATE conversion_history SET file_path = ?, filename = ?, completed_at = ?, status = ?, "
      "error_message = ? WHERE id = ?");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  Statement& stmt = prepared->statement;
  stmt.bind_optional_text(1, file_path);
  stmt.bind_optional_text(2, filename);
  stmt.bind_optional_int(3, completed_at);
  stmt.bind_text(4, status);
  stmt.bind_optional_text(5, error_message);
  stmt.bind_text(6, id);
  auto changed = stmt.execute();
  if (!changed)
    return db_failure(kWhat, changed.error());
  // SQLite counts matched rows, not altered ones, so writing identical values still gives 1, and 0
  // means that the id does not exist.
  if (*changed == 0)
    return history_not_found(id);
  return {};
}

AppResult<void> DatabaseManager::update_conversion_title(const std::string& id,
                                                         const std::string& title) {
  constexpr std::string_view kWhat = "Database update failed";
  auto prepared = prepare("UPDATE conversion_history SET title = ? WHERE id = ?");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  prepared->statement.bind_text(1, title);
  prepared->statement.bind_text(2, id);
  auto changed = prepared->statement.execute();
  if (!changed)
    return db_failure(kWhat, changed.error());
  if (*changed == 0)
    return history_not_found(id);
  return {};
}

// Newest first; rows with equal created_at come in no fixed order. A limit of 0 returns nothing,
// and SQLite takes a negative one as no limit. An error partway through discards the records
// already read.
AppResult<std::vector<ConversionHistoryRecord>> DatabaseManager::list_conversion_history(
    std::optional<std::int64_t> limit) {
  constexpr std::string_view kWhat = "Database query failed";
  // The limit is a typed integer, so formatting it into the text is safe.
  const std::string sql =
      limit ? fmt::format("SELECT * FROM conversion_history ORDER BY created_at DESC LIMIT {}",
                          *limit)
            : std::string("SELECT * FROM conversion_history ORDER BY created_at DESC");
  auto prepared = prepare(sql);
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  std::vector<ConversionHistoryRecord> records;
  const RowReader reader(prepared->statement);
  for (;;) {
    auto row = prepared->statement.step();
    if (!row)
      return db_failure(kWhat, row.error());
    if (!*row)
      break;
    auto record = read_history_row(reader);
    if (!record)
      return db_failure(kWhat, record.error());
    records.push_back(std::move(record).value());
  }
  return records;
}

// Counts in a single query. Rows with another status appear only in the total: 3 successes, 1
// failure and 1 row still processing give 5, 3 and 1.
AppResult<ConversionStatistics> DatabaseManager::conversion_statistics() {
  constexpr std::string_view kWhat = "Database query failed";
  auto prepared = prepare(
      "SELECT COUNT(*) AS total, SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END) AS success, "
      "SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END) AS failed FROM conversion_history");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  auto row = prepared->statement.step();
  if (!row)
    return db_failure(kWhat, row.error());
  ConversionStatistics stats;
  if (*row) {
    RowReader reader(prepared->statement);
    // SUM over an empty table is NULL while COUNT is 0, so the columns are read as optional and an
    // absent value becomes 0.
    auto total = reader.optional_integer("total");
    auto success = reader.optional_integer("success");
    auto failed = reader.optional_integer("failed");
    if (!total)
      return db_failure(kWhat, total.error());
    if (!success)
      return db_failure(kWhat, success.error());
    if (!failed)
      return db_failure(kWhat, failed.error());
    stats.total = total->value_or(0);
    stats.success = success->value_or(0);
    stats.failed = failed->value_or(0);
  }
  return stats;
}

AppResult<std::vector<std::string>> DatabaseManager::processing_conversion_ids() {
  return conversion_ids_with_status("processing");
}

// Returns the oldest first. The ids are a snapshot: a row may change status before the caller acts
// on it, which fail_processing_conversion allows for.
AppResult<std::vector<std::string>> DatabaseManager::conversion_ids_with_status(
    std::string_view status) {
  constexpr std::string_view kWhat = "Database query failed";
  auto prepared = prepare("SELECT id FROM conversion_history WHERE status = ? ORDER BY created_at");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  prepared->statement.bind_text(1, status);
  std::vector<std::string> ids;
  const RowReader reader(prepared->statement);
  for (;;) {
    auto row = prepared->statement.step();
    if (!row)
      return db_failure(kWhat, row.error());
    if (!*row)
      break;
    auto id = reader.text("id");
    if (!id)
      return db_failure(kWhat, id.error());
    ids.push_back(std::move(id).value());
  }
  return ids;
}

// Marks a conversion failed only while it is still processing, and clears its file columns as
// well. An unknown id and a row that has already left processing both give false, not an error.
AppResult<bool> DatabaseManager::fail_processing_conversion(const std::string& id,
                                                            const std::string& error_message) {
  constexpr std::string_view kWhat = "Database update failed";
  // The status test is in the statement: a conversion that finished after
  // the row was read keeps its outcome.
  auto prepared = prepare(
      "UPDATE conversion_history SET file_path = NULL, filename = NULL, completed_at = ?, status "
      "= 'failed', error_message = ? WHERE id = ? AND status = 'processing'");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  Statement& stmt = prepared->statement;
  stmt.bind_int(1, unix_now());
  stmt.bind_text(2, error_message);
  stmt.bind_text(3, id);
  auto changed = stmt.execute();
  if (!changed)
    return db_failure(kWhat, changed.error());
  return *changed > 0;
}

// Returns the path of the oldest library book tied to the conversion, or nothing when another
// owner also names it. If conversion A's book and conversion B's history row both hold x.epub, A
// gets nothing; a second book of A with that path does not count against it.
AppResult<std::optional<std::string>> DatabaseManager::own_book_file(const std::string& id) {
  constexpr std::string_view kWhat = "Database query failed";
  // The book the library files for the conversion (the row an export
  // updates): once the user removed it from the library, the file is no
  // longer this conversion's to replace, whatever its history row says. A
  // path that another conversion's row or another book of the library also
  // names (two books that once shared a name) belongs to neither for sure.
  auto prepared = prepare(
      "WITH own AS (SELECT file_path FROM ebooks_library WHERE conversion_history_id = ?1 ORDER "
      "BY created_at ASC LIMIT 1) SELECT own.file_path FROM own WHERE NOT EXISTS (SELECT 1 FROM "
      "conversion_history o WHERE o.file_path = own.file_path AND o.id != ?1) AND NOT EXISTS "
      "(SELECT 1 FROM ebooks_library b WHERE b.file_path = own.file_path AND "
      "(b.conversion_history_id IS NULL OR b.conversion_history_id != ?1))");
  if (!prepared)
    return db_failure(kWhat, prepared.error());
  // ?1 is a numbered parameter, so one bind fills every place it appears. The IS NULL test in the
  // query is needed since NULL != ?1 is not true in SQL, and a book without a conversion would
  // otherwise be overlooked.
  prepared->statement.bind_text(1, id);
  auto row = prepared->statement.step();
  if (!row)
    return db_failure(kWhat, row.error());
  if (!*row)
    return std::optional<std::string>();
  // A book with a NULL path passes both NOT EXISTS tests, because NULL equals nothing, so its row
  // arrives here and the optional read covers it. The caller sees the same empty result as for no
  // row.
  auto path = RowReader(prepared->statement).optional_text("file_path");
  if (!path)
    return db_failure(kWhat, path.error());
  return std::move(path).value();
}

// The result is positional: total, success, failed. Reordering the vector would silently change
// what a caller reads.
Result<std::vector<std::int64_t>, std::string> get_conversion_statistics(DatabaseManager& db) {
  auto stats = db.conversion_statistics();
  if (!stats)
    return fail(failed_to("Failed to get statistics", stats.error()));
  return std::vector<std::int64_t>{stats->total, stats->success, stats->failed};
}

Result<std::vector<ConversionHistoryRecord>, std::string> get_conversion_history(
    DatabaseManager& db, std::optional<std::int64_t> limit) {
  auto records = db.list_conversion_history(limit);
  if (!records)
    return fail(failed_to("Failed to get conversion history", records.error()));
  return std::move(records).value();
}

}  // namespace nimbrel::storage
