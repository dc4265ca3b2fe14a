/*
 * Turns the current row of a SQLite statement into typed C++ values, looked up by column name.
 * Each checked read finds the column's position, inspects the storage class SQLite reports, and
 * only then fetches the value, so a wrong type comes back as a DbError instead of a silent
 * conversion. The required reads wrap the optional ones and turn NULL into an error. The caller
 * steps the statement; the reader only looks at the row it stands on.
 */
#include "storage/database/row_reader.hpp"

#include <fmt/format.h>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::storage {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    // SQLITE_NULL lands here; the required reads pass it when a value is absent.
    default:
      return "NULL";
  }
}

DbError mismatch(std::string_view column, int type, std::string_view expected) {
  return DbError{fmt::format("mismatched types; column `{}` holds {}, expected {}", column,
                             storage_class_name(type), expected)};
}

}  // namespace

DbResult<PooledStatement> prepare_pooled(ConnectionPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection)
    return std::move(connection).error();
  auto statement = (*connection)->prepare(sql);
  if (!statement)
    return std::move(statement).error();
  // The connection moves into the result with the statement, so it stays checked out while the
  // statement is in use. If preparing fails, the local connection is released on return.
  return PooledStatement{std::move(connection).value(), std::move(statement).value()};
}

AppError db_failure(std::string_view what, const DbError& error) {
  return AppError::internal(fmt::format("{}: {}", what, error.message));
}

// Keeps a reference to the statement, which must therefore outlive the reader.
RowReader::RowReader(const Statement& statement) : statement_(statement) {
  const int count = statement.column_count();
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    names_.emplace_back(statement.column_name(i));
}

// Exact, case-sensitive linear search. With duplicate names the first wins: for columns id, name,
// id, asking for "id" gives 0.
DbResult<int> RowReader::index(std::string_view column) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == column)
      return static_cast<int>(i);
  return fail(DbError{fmt::format("no column found for name: {}", column)});
}

DbResult<std::optional<std::string>> RowReader::optional_text(std::string_view column) const {
  auto i = index(column);
  if (!i)
    return std::move(i).error();
  sqlite3_stmt* stmt = statement_.raw();
  // Read the type before fetching the text: sqlite3_column_text may convert the value in place,
  // after which the reported type is undefined.
  const int type = sqlite3_column_type(stmt, *i);
  if (type == SQLITE_NULL)
    return std::optional<std::string>{};
  if (type != SQLITE_TEXT)
    return fail(mismatch(column, type, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, *i));
  // The byte count is asked for after the text, so it measures the UTF-8 form, and it keeps any
  // embedded NUL bytes.
  std::string text(data == nullptr ? "" : data,
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, *i)));
  if (!unicode::is_valid_utf8(text))
    return fail(DbError{fmt::format("column `{}` holds text that is not valid UTF-8", column)});
  return std::optional<std::string>(std::move(text));
}

DbResult<std::string> RowReader::text(std::string_view column) const {
  auto value = optional_text(column);
  if (!value)
    return std::move(value).error();
  if (!value->has_value())
    return fail(mismatch(column, SQLITE_NULL, "TEXT"));
  return std::move(**value);
}

DbResult<std::optional<std::int64_t>> RowReader::optional_integer(std::string_view column) const {
  auto i = index(column);
  if (!i)
    return std::move(i).error();
  const int type = sqlite3_column_type(statement_.raw(), *i);
  if (type == SQLITE_NULL)
    return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER)
    return fail(mismatch(column, type, "INTEGER"));
  return std::optional<std::int64_t>(sqlite3_column_int64(statement_.raw(), *i));
}

DbResult<std::optional<std::uint64_t>> RowReader::optional_unsigned(std::string_view column) const {
  auto value = optional_integer(column);
  if (!value)
    return std::move(value).error();
  if (!value->has_value())
    return std::optional<std::uint64_t>{};
  // Without this check the cast below would wrap: -1 would become 18446744073709551615.
  if (**value < 0) {
    return fail(
        DbError{fmt::format("column `{}` holds the negative number {}, expected an "
                            "unsigned integer",
                            column, **value)});
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value));
}

DbResult<std::uint64_t> RowReader::unsigned_integer(std::string_view column) const {
  auto value = optional_unsigned(column);
  if (!value)
    return std::move(value).error();
  if (!value->has_value())
    return fail(mismatch(column, SQLITE_NULL, "INTEGER"));
  return **value;
}

// Lenient read: SQLite converts the value, so integer 42 gives "42". An unknown column also gives
// empty text rather than an error, and UTF-8 is not checked.
std::string RowReader::coerced_text(std::string_view column) const {
  auto found = index(column);
  if (!found)
    return {};
  const int i = *found;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.raw(), i));
  if (data == nullptr)
    return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_.raw(), i)));
}

}  // namespace nimbrel::storage
