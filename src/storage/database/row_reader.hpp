#pragma once
// Reading rows of `SELECT *` by column name, with the storage class of every
// value checked: a row the system never writes (text in an integer column, a
// negative time, bytes that are not UTF-8) becomes an error, not a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/error.hpp"
#include "storage/database/connection_pool.hpp"

namespace nimbrel::storage {

// A statement prepared on a connection taken from the pool; both go back
// when it is destroyed (the statement first). No connection of its own when
// prepared on the connection of a running transaction.
struct PooledStatement {
  std::optional<PooledConnection> connection;
  Statement statement;
};

DbResult<PooledStatement> prepare_pooled(ConnectionPool& pool, std::string_view sql);

// The internal error of a record operation: "{what}: {the database layer's text}",
// e.g. "Database query failed: pool timed out while waiting for an open connection".
AppError db_failure(std::string_view what, const DbError& error);

// Made once per query, before the first step: it copies the column names
// once and finds each column among them by name.
class RowReader {
 public:
  explicit RowReader(const Statement& statement);

  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
  DbResult<std::uint64_t> unsigned_integer(std::string_view column) const;
  DbResult<std::optional<std::uint64_t>> optional_unsigned(std::string_view column) const;
  DbResult<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  // The value as text whatever its storage class (NULL reads as empty text).
  std::string coerced_text(std::string_view column) const;

 private:
  DbResult<int> index(std::string_view column) const;
  const Statement& statement_;
  // Copies: SQLite may re-prepare the statement at its first step, which
  // frees the names it handed out before.
  std::vector<std::string> names_;
};

// Fills a record from column reads; the first failed read is kept and the
// reads after it are skipped, so a listing ends at the first mismatch.
class ColumnTaker {
 public:
  template <class M, class V>
  void operator()(M& member, V value) {
    if (error)
      return;
    if (!value) {
      error = std::move(value).error();
      return;
    }
    member = std::move(value).value();
  }
  std::optional<DbError> error;
};

}  // namespace nimbrel::storage
