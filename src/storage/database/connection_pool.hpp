#pragma once
// A pool of SQLite connections to one database file. Connections are opened
// on demand up to a maximum, handed out first come first served, checked with
// a ping before reuse, and retired when idle or old. Each connection keeps a
// cache of prepared statements keyed by their SQL text.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infrastructure/result.hpp"

namespace nimbrel::storage {

// The database layer's error: a text such as "error returned from database:
// (code: 26) file is not a database" or "pool timed out while waiting for an
// open connection".
struct DbError {
  std::string message;
};

template <class T>
using DbResult = Result<T, DbError>;

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  std::size_t statement_cache_capacity = 100;
};

class Connection;

// A prepared statement borrowed from a connection's cache; reset and unbound
// when it goes out of scope so the next user starts clean.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool owned) : stmt_(stmt), db_(db), owned_(owned) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  void bind_null(int index);
  void bind_text(int index, std::string_view text);
  void bind_int(int index, std::int64_t value);
  void bind_blob(int index, const void* data, std::size_t size);
  void bind_optional_text(int index, const std::optional<std::string>& text);
  void bind_optional_int(int index, const std::optional<std::int64_t>& value);

  // Advances to the next row: true for a row, false when done.
  DbResult<bool> step();
  // Runs to completion and returns the number of changed rows.
  DbResult<std::int64_t> execute();

  sqlite3_stmt* raw() const { return stmt_; }
  int column_count() const;
  std::string_view column_name(int index) const;

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool owned_;
};

// One open SQLite handle. Used by one thread at a time (the pool guarantees it).
class Connection {
 public:
  static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                    const PoolOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement from the cache, prepared on first use of its text.
  DbResult<Statement> prepare(std::string_view sql);
  // Runs SQL text of several statements, without caching.
  DbResult<void> execute_script(std::string_view sql);
  // A cheap round trip that fails when the handle is unusable.
  DbResult<void> ping();

  sqlite3* handle() const { return db_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  std::size_t cached_statement_count() const { return cache_.size(); }

  // "error returned from database: (code: {}) {}" for the handle's last error.
  DbError last_error() const;

 private:
  Connection(sqlite3* db, std::size_t cache_capacity)
      : db_(db), cache_capacity_(cache_capacity), created_at_(std::chrono::steady_clock::now()) {}

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_;
  std::size_t cache_capacity_;
  std::chrono::steady_clock::time_point created_at_;
  // Most recently used first.
  std::list<CacheEntry> lru_;
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_;
};

DbError database_error(sqlite3* db);

class ConnectionPool;

// A connection on loan; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  ~PooledConnection();
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens the first connection at once so that an unusable file fails here.
  static DbResult<std::shared_ptr<ConnectionPool>> open(std::filesystem::path path,
                                                        PoolOptions options = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits, in arrival order, up to the acquire time-out for a connection.
  DbResult<PooledConnection> acquire();

  const std::filesystem::path& path() const { return path_; }
  const PoolOptions& options() const { return options_; }
  // Open connections, idle and on loan.
  std::size_t size() const;
  // Closes idle connections past the idle time-out or the lifetime.
  void retire_expired();

 private:
  friend class PooledConnection;
  ConnectionPool(std::filesystem::path path, PoolOptions options)
      : path_(std::move(path)), options_(options) {}

  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  bool expired(const Idle& idle, std::chrono::steady_clock::time_point now) const;
  void release(std::unique_ptr<Connection> connection);
  void schedule_retirement_locked();
  void on_retirement_timer(std::chrono::steady_clock::time_point due);

  std::filesystem::path path_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;
  std::size_t open_count_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;
  // When the pending retirement timer fires; none when no timer is pending.
  std::optional<std::chrono::steady_clock::time_point> retirement_due_;
};

}  // namespace nimbrel::storage
