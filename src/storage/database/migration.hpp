#pragma once
// The schema of the library database and the runner that brings a file up to
// date: each built-in migration is applied once, in one transaction, and
// recorded with the SHA-384 of its text in a bookkeeping table, so a database
// written by another build (a changed or unknown migration) is refused.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database/connection_pool.hpp"

namespace nimbrel::storage {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

inline constexpr std::string_view kMigrationsTable = "_nimbrel_migrations";

// The built-in migrations, in ascending version order.
std::span<const Migration> builtin_migrations();

// The 48 bytes of SHA-384 over the migration's text.
std::vector<unsigned char> migration_checksum(std::string_view sql);

// Fails with the runner's error text, e.g. "migration 1 was previously
// applied but has been modified" or "while executing migrations: {}".
Result<void, std::string> run_migrations(Connection& connection,
                                         std::span<const Migration> migrations);

}  // namespace nimbrel::storage
