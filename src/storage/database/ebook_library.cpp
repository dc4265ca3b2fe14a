/*
 * Reads and writes the rows of the ebooks_library table and turns the outcomes into the texts the
 * library commands return. A command function calls the DatabaseManager method behind it, which
 * prepares a statement, binds its values by position and runs it; the command then puts its own
 * prefix before a failure or answers success. Listing and searching share one row loop, and the
 * updates of a single column share one helper that takes zero changed rows as not found. Tags
 * travel as a JSON array in one text column, encoded on write and decoded on read.
 */
#include "storage/database/ebook_library.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "storage/database/row_reader.hpp"

namespace nimbrel::storage {
namespace {

// Each text names the kind of statement that failed, not the operation: the lookup inside an
// upsert or a delete reports kQueryFailed, and only the write after it reports the update, insert
// or delete text.
constexpr std::string_view kQueryFailed = "Database query failed";
constexpr std::string_view kUpdateFailed = "Database update failed";
constexpr std::string_view kInsertFailed = "Database insert failed";
constexpr std::string_view kDeleteFailed = "Database delete failed";

AppError ebook_not_found(const std::string& id) {
  return AppError::not_found(fmt::format("Ebook {} not found", id));
}

// The length the file system reports (links followed), or none.
std::optional<std::int64_t> file_size_of(const std::string& path) {
  // The struct keyword is required, since stat names both the type and the function.
  struct stat info {};
  // A missing file is no error here: the size becomes none, and a row can still be written without
  // one.
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

// Columns are fetched by name, so SELECT * works in whatever order the table holds them. The taker
// gathers a failure from the columns and is asked once at the end, so one unreadable column fails
// the whole row.
DbResult<EbookLibraryRecord> read_ebook_row(const RowReader& row, DatabaseManager::Tags tags) {
  EbookLibraryRecord record;
  ColumnTaker take;
  take(record.id, row.text("id"));
  take(record.title, row.text("title"));
  take(record.original_format, row.text("original_format"));
  take(record.file_path, row.text("file_path"));
  take(record.filename, row.text("filename"));
  take(record.file_size, row.optional_unsigned("file_size"));
  take(record.created_at, row.unsigned_integer("created_at"));
  take(record.last_accessed, row.optional_unsigned("last_accessed"));
  // The schema gives is_favorite a default but no NOT NULL, so it is read as optional: NULL counts
  // as 0, and every value other than 0 counts as favorite.
  std::optional<std::int64_t> favorite;
  take(favorite, row.optional_integer("is_favorite"));
  take(record.notes, row.optional_text("notes"));
  take(record.conversion_history_id, row.optional_text("conversion_history_id"));
  if (take.error)
    return fail(std::move(*take.error));
  record.is_favorite = favorite.value_or(0) != 0;
  // Tags bypass the taker: a damaged value decodes to an empty list and does not cost the reader
  // the row. With the other mode the column is not read at all, so an empty list then says nothing
  // about what is stored.
  if (tags == DatabaseManager::Tags::decoded)
    record.tags = decode_tags(row.coerced_text("tags"));
  return record;
}

// All or nothing: a failing step or a bad row drops the records gathered so far and returns the
// error, so a caller never takes a partial list for a complete one. No rows gives an empty vector,
// not an error.
AppResult<std::vector<EbookLibraryRecord>> read_ebook_rows(
    Statement& statement, DatabaseManager::Tags tags = DatabaseManager::Tags::decoded) {
  std::vector<EbookLibraryRecord> records;
  const RowReader reader(statement);
  for (;;) {
    auto row = statement.step();
    if (!row)
      return db_failure(kQueryFailed, row.error());
    if (!*row)
      break;
    auto record = read_ebook_row(reader, tags);
    if (!record)
      return db_failure(kQueryFailed, record.error());
    records.push_back(std::move(record).value());
  }
  return records;
}

// The shape of the four update commands: one UPDATE by id, not_found when no
// row matched.
template <class Bind>
AppResult<void> update_by_id(DbResult<PooledStatement> prepared, const std::string& id,
                             Bind bind_first) {
  // The statement arrives as the unopened result of prepare, so the four callers leave the check
  // for a failed prepare to this place.
  if (!prepared)
    return db_failure(kUpdateFailed, prepared.error());
  // The SQL passed in must have exactly two placeholders, the new value first and the id second;
  // bind_first fills only number 1.
  bind_first(prepared->statement);
  prepared->statement.bind_text(2, id);
  auto changed = prepared->statement.execute();
  if (!changed)
    return db_failure(kUpdateFailed, changed.error());
  // SQLite counts a matched row as changed even when the new value equals the old one, so marking
  // a favorite twice succeeds both times and zero means that no row has this id.
  if (*changed == 0)
    return ebook_not_found(id);
  return {};
}

// A successful AppResult<void> carries nothing to show, so the caller supplies the sentence; a
// failure is flattened from an AppError to plain text behind the given prefix.
Result<std::string, std::string> answer_text(const AppResult<void>& result,
                                             std::string_view failure, std::string success) {
  if (!result)
    return fail(failed_to(failure, result.error()));
  return success;
}

}  // namespace

// Going through a JSON array rather than joining keeps separators inside a tag intact: the tags a
// and b,c become ["a","b,c"]. An empty list becomes [], the text that decode_tags answers without
// parsing.
std::string encode_tags(const std::vector<std::string>& tags) {
  json::Json array = json::Json::array();
  for (const auto& tag : tags)
    array.push_back(tag);
  return json::to_compact(array);
}

std::vector<std::string> decode_tags(std::string_view text) {
  // What every row holds until the user tags it.
  if (text == "[]")
    return {};
  // The listing decodes the tags of every row it reads: the first read
  // without positions, which is most of the listing's time saved; only a
  // text it refuses is read again, as every record is, to be refused alike.
  auto parsed = json::parse_without_positions(text);
  if (!parsed)
    parsed = json::parse(text);
  if (!parsed || parsed->kind != json::Value::Kind::Array)
    return {};
  std::vector<std::string> tags;
  tags.reserve(parsed->items.size());
  for (const auto& item : parsed->items) {
    // One item of another kind voids the whole list: ["a",1] gives no tags, not just a.
    if (item.kind != json::Value::Kind::String)
      return {};
    tags.push_back(item.text);
  }
  return tags;
}

// Rows with the same created_at come in no promised order. A limit of 0 gives no rows, and SQLite
// takes a negative LIMIT as no limit.
AppResult<std::vector<EbookLibraryRecord>> DatabaseManager::list_ebooks_library(
    std::optional<std::int64_t> limit, Tags tags) {
  // The limit is a typed integer, so formatting it into the text is safe.
  const std::string sql =
      limit ? fmt::format("SELECT * FROM ebooks_library ORDER BY created_at DESC LIMIT {}", *limit)
            : std::string("SELECT * FROM ebooks_library ORDER BY created_at DESC");
  auto prepared = prepare(sql);
  if (!prepared)
    return db_failure(kQueryFailed, prepared.error());
  return read_ebook_rows(prepared->statement, tags);
}

// The path stored and the path measured may differ: size_of, when given, names the file whose
// length goes into file_size, while file_path is what the row keeps. Neither has to exist for the
// insert to go through.
AppResult<std::string> DatabaseManager::add_ebook_to_library(
    const std::string& title, const std::string& original_format, const std::string& file_path,
    const std::string& filename, const std::optional<std::string>& conversion_history_id,
    const std::optional<std::string>& size_of) {
  std::string id = uuid::new_v4();
  const std::int64_t now = unix_now();
  const auto size = file_size_of(size_of.value_or(file_path));
  {
    // The placeholders follow the column list, so a new column needs its bind number in the same
    // position. last_accessed and notes are not listed and therefore start as NULL.
    auto prepared = prepare(
        "INSERT INTO ebooks_library (id, title, original_format, file_path, filename, "
        "file_size, created_at, tags, is_favorite, conversion_history_id) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?)");
    if (!prepared)
      return db_failure(kInsertFailed, prepared.error());
    Statement& stmt = prepared->statement;
    stmt.bind_text(1, id);
    stmt.bind_text(2, title);
    stmt.bind_text(3, original_format);
    stmt.bind_text(4, file_path);
    stmt.bind_text(5, filename);
    stmt.bind_optional_int(6, size);
    stmt.bind_int(7, now);
    // An empty JSON array rather than NULL, so that a fresh row takes the short way through
    // decode_tags.
    stmt.bind_text(8, "[]");
    stmt.bind_int(9, 0);
    stmt.bind_optional_text(10, conversion_history_id);
    if (auto done = stmt.execute(); !done)
      return db_failure(kInsertFailed, done.error());
  }
  // Logged after the block has ended, when the pooled statement is already gone and the row is
  // known to be written.
  logging::get("nimbrel::storage::database")
      ->info("Added ebook '{}' to library with ID: {}", title, id);
  return id;
}

// Keeps one book per conversion where it can: a repeated conversion refreshes the existing row and
// returns its id, and only a first one inserts. The lookup sits in its own block, so its pooled
// statement is given up before the insert or update prepares another.
AppResult<std::string> DatabaseManager::upsert_ebook_for_conversion(
    const std::string& conversion_history_id, const std::string& title,
    const std::string& file_path, const std::string& filename,
    const std::optional<std::string>& size_of) {
  std::optional<std::string> found;
  {
    // The schema does not make conversion_history_id unique, so several rows may match. The oldest
    // is taken, the same one get_pdf_history_items settles on for a repeated history id.
    auto prepared = prepare(
        "SELECT id FROM ebooks_library WHERE conversion_history_id = ? ORDER BY created_at ASC "
        "LIMIT 1");
    if (!prepared)
      return db_failure(kQueryFailed, prepared.error());
    prepared->statement.bind_text(1, conversion_history_id);
    auto row = prepared->statement.step();
    if (!row)
      return db_failure(kQueryFailed, row.error());
    if (*row) {
      auto id = RowReader(prepared->statement).text("id");
      if (!id)
        return db_failure(kQueryFailed, id.error());
      // Moved out of the block because the id is needed after the statement that read it has
      // ended.
      found = std::move(id).value();
    }
  }
  if (!found)
    return add_ebook_to_library(title, "pdf", file_path, filename, conversion_history_id, size_of);

  // Only what a new conversion produces is replaced. Tags, notes, the favorite mark, last_accessed
  // and created_at stay, so the user's own data and the book's place in the listing survive.
  auto prepared = prepare(
      "UPDATE ebooks_library SET title = ?, file_path = ?, filename = ?, file_size = ? "
      "WHERE id = ?");
  if (!prepared)
    return db_failure(kUpdateFailed, prepared.error());
  Statement& stmt = prepared->statement;
  stmt.bind_text(1, title);
  stmt.bind_text(2, file_path);
  stmt.bind_text(3, filename);
  // Measured afresh on each update; if the file cannot be inspected, the earlier size is replaced
  // by none.
  stmt.bind_optional_int(4, file_size_of(size_of.value_or(file_path)));
  stmt.bind_text(5, *found);
  // A row deleted since the lookup changes nothing; the id is still the answer.
  if (auto done = stmt.execute(); !done)
    return db_failure(kUpdateFailed, done.error());
  return std::move(*found);
}

AppResult<void> DatabaseManager::set_ebook_favorite(const std::string& ebook_id, bool is_favorite) {
  return update_by_id(prepare("UPDATE ebooks_library SET is_favorite = ? WHERE id = ?"), ebook_id,
                      [&](Statement& s) { s.bind_int(1, is_favorite ? 1 : 0); });
}

AppResult<void> DatabaseManager::set_ebook_tags(const std::string& ebook_id,
                                                const std::vector<std::string>& tags) {
  // The given list replaces the stored one and is not merged with it. The encoded text is a named
  // local because the lambda refers to it while update_by_id runs.
  const std::string encoded = encode_tags(tags);
  return update_by_id(prepare("UPDATE ebooks_library SET tags = ? WHERE id = ?"), ebook_id,
                      [&](Statement& s) { s.bind_text(1, encoded); });
}

// Passing no notes is how they are cleared; it does not mean leaving them unchanged.
AppResult<void> DatabaseManager::set_ebook_notes(const std::string& ebook_id,
                                                 const std::optional<std::string>& notes) {
  return update_by_id(prepare("UPDATE ebooks_library SET notes = ? WHERE id = ?"), ebook_id,
                      [&](Statement& s) { s.bind_optional_text(1, notes); });
}

AppResult<void> DatabaseManager::touch_ebook_last_accessed(const std::string& ebook_id) {
  const std::int64_t now = unix_now();
  return update_by_id(prepare("UPDATE ebooks_library SET last_accessed = ? WHERE id = ?"), ebook_id,
                      [&](Statement& s) { s.bind_int(1, now); });
}

// The order matters: the path is read while the row still exists, the row is deleted next, and the
// file goes last. A failed database step therefore leaves the file in place, whereas a file that
// cannot be removed is only logged and the call still succeeds.
AppResult<void> DatabaseManager::delete_ebook(const std::string& ebook_id, bool delete_file) {
  std::optional<std::string> path;
  if (delete_file) {
    auto prepared = prepare("SELECT file_path FROM ebooks_library WHERE id = ?");
    if (!prepared)
      return db_failure(kQueryFailed, prepared.error());
    prepared->statement.bind_text(1, ebook_id);
    auto row = prepared->statement.step();
    if (!row)
      return db_failure(kQueryFailed, row.error());
    // A missing row is not reported here; path stays empty and the DELETE below finds zero rows
    // and answers not found.
    if (*row) {
      auto stored = RowReader(prepared->statement).text("file_path");
      if (!stored)
        return db_failure(kQueryFailed, stored.error());
      path = std::move(stored).value();
    }
  }
  {
    auto prepared = prepare("DELETE FROM ebooks_library WHERE id = ?");
    if (!prepared)
      return db_failure(kDeleteFailed, prepared.error());
    prepared->statement.bind_text(1, ebook_id);
    auto changed = prepared->statement.execute();
    if (!changed)
      return db_failure(kDeleteFailed, changed.error());
    if (*changed == 0)
      return ebook_not_found(ebook_id);
  }
  struct stat info {};
  // The path is set only when delete_file was asked for. Checking first means that a file already
  // gone causes no warning. stat follows links but unlink does not, so for a link the link goes
  // and its target stays.
  if (path && ::stat(path->c_str(), &info) == 0) {
    // unlink, not a recursive removal: a folder at the stored path stays.
    if (::unlink(path->c_str()) != 0) {
      // Taken at once: fetching the logger may touch errno before the message is built.
      const std::string reason = std::strerror(errno);
      logging::get("nimbrel::storage::database")
          ->warn("Failed to delete ebook file {}: {}", *path, reason);
    }
  }
  return {};
}

// The query is lowered to meet the LOWER() columns: Dune becomes %dune%. An empty query becomes
// %%, which matches every title. NULL notes match nothing, but the row can still be found by title
// or filename.
AppResult<std::vector<EbookLibraryRecord>> DatabaseManager::search_ebooks(std::string_view query) {
  // No ESCAPE clause: "%" and "_" in the query keep their wildcard meaning.
  const std::string pattern = fmt::format("%{}%", unicode::to_lower(query));
  auto prepared = prepare(
      "SELECT * FROM ebooks_library WHERE LOWER(title) LIKE ? OR "
      "LOWER(filename) LIKE ? OR LOWER(notes) LIKE ? ORDER BY "
      "created_at DESC");
  if (!prepared)
    return db_failure(kQueryFailed, prepared.error());
  // The three placeholders are separate parameters, so the one pattern is bound to each.
  for (int i = 1; i <= 3; ++i)
    prepared->statement.bind_text(i, pattern);
  return read_ebook_rows(prepared->statement);
}

// ------------------------------------------------------------------ commands

Result<std::vector<EbookLibraryRecord>, std::string> get_ebooks_library(
    DatabaseManager& db, std::optional<std::int64_t> limit) {
  auto records = db.list_ebooks_library(limit);
  if (!records)
    return fail(failed_to("Failed to get ebooks library", records.error()));
  return std::move(records).value();
}

Result<std::string, std::string> update_ebook_favorite(DatabaseManager& db,
                                                       const std::string& ebook_id,
                                                       bool is_favorite) {
  // An unknown id comes back as a failure with this prefix, not as a silent success; the other
  // update commands behave alike.
  return answer_text(db.set_ebook_favorite(ebook_id, is_favorite), "Failed to update favorite",
                     "Ebook favorite status updated successfully");
}

Result<std::string, std::string> update_ebook_tags(DatabaseManager& db, const std::string& ebook_id,
                                                   const std::vector<std::string>& tags) {
  return answer_text(db.set_ebook_tags(ebook_id, tags), "Failed to update tags",
                     "Ebook tags updated successfully");
}

Result<std::string, std::string> update_ebook_notes(DatabaseManager& db,
                                                    const std::string& ebook_id,
                                                    const std::optional<std::string>& notes) {
  return answer_text(db.set_ebook_notes(ebook_id, notes), "Failed to update notes",
                     "Ebook notes updated successfully");
}

Result<std::string, std::string> update_ebook_last_accessed(DatabaseManager& db,
                                                            const std::string& ebook_id) {
  return answer_text(db.touch_ebook_last_accessed(ebook_id), "Failed to update last accessed",
                     "Ebook last accessed updated successfully");
}

Result<std::string, std::string> delete_ebook_from_library(DatabaseManager& db,
                                                           const std::string& ebook_id,
                                                           bool delete_file) {
  // The success text speaks for the row alone: it is also the answer when the file could not be
  // removed.
  return answer_text(db.delete_ebook(ebook_id, delete_file), "Failed to delete ebook",
                     "Ebook deleted from library successfully");
}

Result<std::vector<EbookLibraryRecord>, std::string> search_ebooks(DatabaseManager& db,
                                                                   const std::string& query) {
  auto records = db.search_ebooks(query);
  if (!records)
    return fail(failed_to("Failed to search ebooks", records.error()));
  return std::move(records).value();
}

}  // namespace nimbrel::storage
