/*
 * Brings the tables of a library database into being and records in a bookkeeping table which
 * versions a file has. run_migrations refuses a file whose records are unfinished, unknown or
 * altered, then walks the given migrations in order and hands those not yet recorded to apply.
 * apply looks again under the write lock, runs the script and adds its record in the same
 * transaction, and writes the time taken after the commit. The first failure ends the run, and
 * migrations committed before it stay.
 */
#include "storage/database/migration.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace nimbrel::storage {
namespace {

// Version 1. Its text is checksummed: changing a single byte here makes every
// existing database refuse to open, so it must never be edited.
constexpr std::string_view kInitialSchema = R"sql(-- Library database, version 1.
-- drafts is referenced by conversion_history but not used otherwise.
CREATE TABLE IF NOT EXISTS drafts (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    draft_type TEXT NOT NULL,
    source TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS conversion_history (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    conversion_type TEXT NOT NULL,
    source_draft_id TEXT REFERENCES drafts (id),
    file_path TEXT,
    filename TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    status TEXT NOT NULL,
    error_message TEXT
);

CREATE TABLE IF NOT EXISTS ebooks_library (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    original_format TEXT NOT NULL,
    file_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    file_size INTEGER,
    created_at INTEGER NOT NULL,
    last_accessed INTEGER,
    tags TEXT,
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    conversion_history_id TEXT REFERENCES conversion_history (id)
);

CREATE INDEX IF NOT EXISTS idx_drafts_type_created ON drafts (draft_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_created ON conversion_history (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_status ON conversion_history (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_created ON ebooks_library (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_favorite ON ebooks_library (is_favorite, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_format ON ebooks_library (original_format, created_at DESC);
)sql";

// The runner follows the order of this list and does not sort it, so a new version belongs at the
// end with a higher number.
constexpr Migration kMigrations[] = {
    {1, "initial", kInitialSchema},
};

std::string db_failure(const DbError& error) {
  return fmt::format("while executing migrations: {}", error.message);
}

// A bookkeeping row as read back. A NULL or zero-length checksum becomes an empty vector, which
// equals no SHA-384 digest, so such a row is reported as modified.
struct Applied {
  std::int64_t version;
  std::vector<unsigned char> checksum;
};

// Copies all the records out, so the reading statement has ended before apply opens its
// transaction.
Result<std::vector<Applied>, std::string> applied_migrations(Connection& connection) {
  // A table name cannot be a bound parameter in SQL, so the constant is formatted into the text
  // here and in the statements below.
  auto stmt = connection.prepare(
      fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
  if (!stmt)
    return fail(db_failure(stmt.error()));
  std::vector<Applied> applied;
  for (;;) {
    auto row = stmt->step();
    if (!row)
      return fail(db_failure(row.error()));
    if (!*row)
      break;
    Applied entry;
    entry.version = sqlite3_column_int64(stmt->raw(), 0);
    // The blob is asked for before its length, the order SQLite advises, and copied at once
    // because the pointer is good only until the next step.
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->raw(), 1));
    const int size = sqlite3_column_bytes(stmt->raw(), 1);
    if (data != nullptr)
      entry.checksum.assign(data, data + size);
    applied.push_back(std::move(entry));
  }
  return applied;
}

// Success means that the migration is in place, whether this call ran it or another process had
// recorded it first.
Result<void, std::string> apply(Connection& connection, const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  // IMMEDIATE takes the write lock first: two processes starting on a new
  // database at once then apply the migration one after the other, and the
  // second finds it recorded instead of failing on the bookkeeping row.
  if (auto begun = connection.execute_script("BEGIN IMMEDIATE"); !begun)
    return fail(db_failure(begun.error()));
  // The outcome of the ROLLBACK is dropped so that the caller sees the error that caused it.
  auto roll_back = [&](const DbError& error) -> Result<void, std::string> {
    (void)connection.execute_script("ROLLBACK");
    return fail(db_failure(error));
  };
  // Three cases are told apart: none means not recorded, an empty vector means recorded without
  // checksum bytes, and anything else is compared. The block ends the reading statement before the
  // transaction is closed.
  std::optional<std::vector<unsigned char>> recorded_checksum;
  {
    auto recorded = connection.prepare(
        fmt::format("SELECT checksum FROM {} WHERE version = ?", kMigrationsTable));
    if (!recorded)
      return roll_back(recorded.error());
    recorded->bind_int(1, migration.version);
    auto row = recorded->step();
    if (!row)
      return roll_back(row.error());
    if (*row) {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(recorded->raw(), 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(recorded->raw(), 0));
      recorded_checksum =
          data ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>{};
    }
  }
  // Reached when another process applied this version after the caller read its list. Nothing has
  // been written yet, so the ROLLBACK merely gives back the write lock; the same text then counts
  // as done and a different one is refused.
  if (recorded_checksum) {
    (void)connection.execute_script("ROLLBACK");
    if (*recorded_checksum != migration_checksum(migration.sql)) {
      return fail(fmt::format("migration {} was previously applied but has been modified",
                              migration.version));
    }
    return {};
  }
  // SQLite's table and index creation is transactional, so a script failing halfway leaves none of
  // its tables behind. The script must hold no BEGIN or COMMIT of its own, since it already runs
  // inside a transaction.
  if (auto done = connection.execute_script(migration.sql); !done)
    return roll_back(done.error());
  {
    // The record commits together with the schema, so neither can exist without the other, and
    // success can be written as TRUE straight away. The execution time stays -1 until the duration
    // is known.
    auto insert = connection.prepare(
        fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                    "VALUES (?, ?, TRUE, ?, -1)",
                    kMigrationsTable));
    if (!insert)
      return roll_back(insert.error());
    const auto checksum = migration_checksum(migration.sql);
    insert->bind_int(1, migration.version);
    insert->bind_text(2, migration.description);
    insert->bind_blob(3, checksum.data(), checksum.size());
    if (auto inserted = insert->execute(); !inserted)
      return roll_back(inserted.error());
  }
  // A COMMIT refused because the database is busy leaves the transaction open in SQLite, so it has
  // to be rolled back as well.
  if (auto committed = connection.execute_script("COMMIT"); !committed)
    return roll_back(committed.error());

  // The clock started before BEGIN, so the nanoseconds include waiting for the write lock and the
  // commit itself.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  // This runs outside the transaction. If it fails the caller gets an error although the migration
  // stands; the next run finds it recorded and carries on.
  auto update = connection.prepare(
      fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable));
  if (!update)
    return fail(db_failure(update.error()));
  update->bind_int(1, elapsed);
  update->bind_int(2, migration.version);
  if (auto updated = update->execute(); !updated)
    return fail(db_failure(updated.error()));
  return {};
}

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const Migration> builtin_migrations() {
  return kMigrations;
}

std::vector<unsigned char> migration_checksum(std::string_view sql) {
  // The buffer has room for the largest digest OpenSSL makes and is then cut to the length
  // reported, 48 bytes for SHA-384.
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  digest.resize(size);
  return digest;
}

Result<void, std::string> run_migrations(Connection& connection,
                                         std::span<const Migration> migrations) {
  const auto create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ");",
      kMigrationsTable);
  if (auto created = connection.execute_script(create); !created)
    return fail(db_failure(created.error()));

  {
    // Comes before anything is applied: a row marked unsuccessful stops the run, and the lowest
    // such version is the one named.
    auto dirty = connection.prepare(fmt::format(
        "SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
    if (!dirty)
      return fail(db_failure(dirty.error()));
    auto row = dirty->step();
    if (!row)
      return fail(db_failure(row.error()));
    if (*row) {
      return fail(
          fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                      sqlite3_column_int64(dirty->raw(), 0), kMigrationsTable));
    }
  }

  // A snapshot taken without the write lock, which is why apply checks its version once more.
  auto applied = applied_migrations(connection);
  if (!applied)
    return std::move(applied).error();
  for (const auto& entry : *applied) {
    // Each recorded version must be in the given list. With versions 1 and 2 recorded and only 1
    // given, the run stops at 2 before any migration is applied.
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [&](const Migration& m) { return m.version == entry.version; });
    if (!known) {
      return fail(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          entry.version));
    }
  }

  for (const auto& migration : migrations) {
    auto found = std::find_if(applied->begin(), applied->end(),
                              [&](const Applied& a) { return a.version == migration.version; });
    if (found != applied->end()) {
      // An applied migration is never run again, but its text is still compared on each run, so an
      // edited script is noticed even when there is nothing to apply.
      if (found->checksum != migration_checksum(migration.sql)) {
        return fail(fmt::format("migration {} was previously applied but has been modified",
                                migration.version));
      }
      continue;
    }
    if (auto done = apply(connection, migration); !done)
      return done;
  }
  return {};
}

}  // namespace nimbrel::storage
