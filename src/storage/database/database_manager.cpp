/*
 * Finds and opens the library database and supplies the statements that record operations run on.
 * Opening goes from path to folder, pool and migrations, and a DatabaseManager is built only after
 * the last of these succeeds. Later, prepare takes each statement from the pool, unless
 * in_one_transaction has pinned the manager to one connection.
 */
#include "storage/database/database_manager.hpp"

#include <fmt/format.h>

#include <chrono>

#include "infrastructure/paths.hpp"
#include "infrastructure/unicode_text.hpp"
#include "storage/database/migration.hpp"
#include "storage/database/row_reader.hpp"

namespace nimbrel::storage {

std::optional<std::filesystem::path> resolve_database_path() {
  if (auto dir = paths::app_data_dir())
    return *dir / kDatabaseFileName;
  if (auto home = paths::home_dir())
    return *home / ".nimbrel" / kDatabaseFileName;
  // The error_code overload matters: an unreadable working folder then ends as nullopt, which
  // create turns into an error, instead of an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec)
    return cwd / kDatabaseFileName;
  return std::nullopt;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AppResult<std::shared_ptr<DatabaseManager>> DatabaseManager::create(OpenConsole console) {
  auto path = resolve_database_path();
  if (!path)
    return AppError::internal("Cannot determine any suitable directory for database");
  return open_at(*path, PoolOptions{}, console);
}

AppResult<std::shared_ptr<DatabaseManager>> DatabaseManager::open_at(
    const std::filesystem::path& path, PoolOptions options, OpenConsole console) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return AppError::internal(fmt::format("Cannot create database directory: {}", ec.message()));
  }

  // Paths are bytes here; the connection text is for display, so bytes that
  // are not UTF-8 show as U+FFFD instead of being passed on raw.
  std::string shown;
  // The loop header has no increment: next_code_point moves pos itself, past one code point at a
  // time. Only the shown text is rebuilt this way; the pool opens the untouched path.
  const std::string raw = path.string();
  for (std::size_t pos = 0; pos < raw.size();)
    unicode::append_utf8(shown, unicode::next_code_point(raw, pos));
  const std::string url = fmt::format("sqlite:{}?mode=rwc", shown);
  console.out << "🗄️ Connecting to database at: " << shown << '\n';
  console.out << "🔗 Database URL: " << url << '\n';
  console.out.flush();

  auto pool = ConnectionPool::open(path, options);
  if (!pool) {
    console.err << "❌ Database connection error details: " << pool.error().message << '\n';
    return AppError::internal(fmt::format("Database connection failed: {}", pool.error().message));
  }

  console.out << "🔄 Running database migrations...\n";
  console.out.flush();
  {
    // The inner braces give this connection back to the pool before the manager is handed out.
    auto connection = (*pool)->acquire();
    if (!connection) {
      return AppError::internal(fmt::format("Migration failed: while executing migrations: {}",
                                            connection.error().message));
    }
    if (auto migrated = run_migrations(**connection, builtin_migrations()); !migrated)
      return AppError::internal(fmt::format("Migration failed: {}", migrated.error()));
  }
  console.out << "✅ Database migrations completed successfully\n";
  console.out.flush();
  return std::make_shared<DatabaseManager>(std::move(pool).value());
}

DbResult<PooledStatement> DatabaseManager::prepare(std::string_view sql) {
  if (pinned_ == nullptr)
    return prepare_pooled(*pool_, sql);
  auto statement = pinned_->prepare(sql);
  if (!statement)
    return std::move(statement).error();
  // The empty first member means the statement owns no pooled connection: the pinned one belongs
  // to in_one_transaction and must outlive the statement.
  return PooledStatement{std::nullopt, std::move(statement).value()};
}

// Work must go through the manager it is handed. A write on the outer manager would take a second
// connection and wait for the write lock this transaction holds until its busy time-out. For the
// same reason calls must not be nested.
AppResult<void> DatabaseManager::in_one_transaction(
    const std::function<AppResult<void>(DatabaseManager&)>& work, bool all_or_nothing) {
  constexpr std::string_view kWhat = "Database update failed";
  auto connection = pool_->acquire();
  if (!connection)
    return db_failure(kWhat, connection.error());
  // IMMEDIATE: the write lock is taken at the start, so the transaction does
  // not fail half-way for want of it; its wait is the busy time-out.
  if (auto begun = (*connection)->execute_script("BEGIN IMMEDIATE"); !begun)
    return db_failure(kWhat, begun.error());
  AppResult<void> answer;
  try {
    // This manager borrows the connection and is gone when the try block ends, so work must not
    // keep a reference to it.
    DatabaseManager pinned(pool_, **connection);
    answer = work(pinned);
  } catch (...) {
    // A connection left inside its transaction would hold the write lock
    // for every later writer once it is back in the pool.
    (void)(*connection)->execute_script("ROLLBACK");
    throw;
  }
  if (!answer && all_or_nothing) {
    (void)(*connection)->execute_script("ROLLBACK");
    return answer;
  }
  // Reached with a failed answer too, unless all_or_nothing is set. A failed COMMIT can leave the
  // transaction open, hence the ROLLBACK before the connection returns to the pool.
  if (auto committed = (*connection)->execute_script("COMMIT"); !committed) {
    (void)(*connection)->execute_script("ROLLBACK");
    return db_failure(kWhat, committed.error());
  }
  return answer;
}

}  // namespace nimbrel::storage
