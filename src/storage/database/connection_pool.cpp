/*
 * Lends SQLite handles to threads and runs statements on them. A caller takes a loan from acquire,
 * prepares and steps a Statement through it, and the loan's destructor passes the handle to
 * release, which parks it for the next acquire. The queue, the idle list, the open count and the
 * pending timer's due time share one mutex, which acquire and the retirement code drop before
 * opening, pinging or closing a handle. A one-shot timer, armed on release, closes idle handles
 * that nobody asks for again.
 */
#include "storage/database/connection_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "infrastructure/async_runtime.hpp"

namespace nimbrel::storage {

// sqlite3_open_v2 leaves a null handle when it cannot allocate one, so that case gets a fixed
// text. Otherwise the handle must still be open.
DbError database_error(sqlite3* db) {
  if (db == nullptr)
    return DbError{"error returned from database: (code: 7) out of memory"};
  return DbError{fmt::format("error returned from database: (code: {}) {}",
                             sqlite3_extended_errcode(db), sqlite3_errmsg(db))};
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_ == nullptr)
    return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // The connection's cache still holds this handle, so it is rewound instead of finalized. The
    // reset also ends a read the statement may have left open, and since it keeps bound values,
    // the bindings need their own call.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), owned_(other.owned_) {
  other.stmt_ = nullptr;
}

void Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind_int(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bind_blob(int index, const void* data, std::size_t size) {
  sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(index, *text);
  } else {
    bind_null(index);
  }
}

void Statement::bind_optional_int(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind_int(index, *value);
  } else {
    bind_null(index);
  }
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return fail(database_error(db_));
}

DbResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row)
      return std::move(row).error();
    if (!*row)
      break;
  }
  // This is the count of the latest INSERT, UPDATE or DELETE on the connection, so after a SELECT
  // it says nothing about that SELECT.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string_view{} : std::string_view{name};
}

// --------------------------------------------------------------- Connection

DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                       const PoolOptions& options) {
  sqlite3* db = nullptr;
  // The pool hands a connection to one thread at a time, so SQLite's own
  // per-connection mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = database_error(db);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  std::unique_ptr<Connection> connection(new Connection(db, options.statement_cache_capacity));
  if (auto pragma = connection->execute_script("PRAGMA foreign_keys = ON;"); !pragma)
    return std::move(pragma).error();
  return connection;
}

Connection::~Connection() {
  for (auto& entry : lru_)
    sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

DbError Connection::last_error() const {
  return database_error(db_);
}

// Looks the exact text up and, on a miss, compiles and caches it. With a capacity of 2, preparing
// A, B and A again leaves A in front of B, so a following C evicts B.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    return Statement(found->second->stmt, db_, false);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  if (cache_capacity_ == 0)
    return Statement(stmt, db_, true);
  if (cache_.size() >= cache_capacity_) {
    auto& oldest = lru_.back();
    // The map key is a view into this entry's text, so it is erased before the entry is popped.
    cache_.erase(oldest.sql);
    sqlite3_finalize(oldest.stmt);
    lru_.pop_back();
  }
  lru_.push_front(CacheEntry{std::string(sql), stmt});
  // The key views the copy stored in the list, not the caller's text, which may be gone after this
  // call.
  cache_.emplace(lru_.front().sql, lru_.begin());
  return Statement(stmt, db_, false);
}

DbResult<void> Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK)
    return fail(last_error());
  return {};
}

DbResult<void> Connection::ping() {
  auto stmt = prepare("SELECT 1");
  if (!stmt)
    return std::move(stmt).error();
  auto done = stmt->execute();
  if (!done)
    return std::move(done).error();
  return {};
}

// --------------------------------------------------------- PooledConnection

PooledConnection::~PooledConnection() {
  if (pool_ && connection_)
    pool_->release(std::move(connection_));
}

// ----------------------------------------------------------- ConnectionPool

DbResult<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::filesystem::path path,
                                                               PoolOptions options) {
  // A maximum of 0 would leave every acquire waiting until its time-out.
  options.max_connections = std::max<std::size_t>(1, options.max_connections);
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), options));
  auto first = pool->acquire();
  if (!first)
    return std::move(first).error();
  return pool;
}

ConnectionPool::~ConnectionPool() = default;

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

bool ConnectionPool::expired(const Idle& idle, std::chrono::steady_clock::time_point now) const {
  return now - idle.since >= options_.idle_timeout ||
         now - idle.connection->created_at() >= options_.max_lifetime;
}

DbResult<PooledConnection> ConnectionPool::acquire() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  // The ticket must be queued when this runs, as erasing the end iterator is undefined. Everyone
  // is woken because only the new front may proceed and a condition variable cannot pick it.
  auto leave_queue = [&] {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
  };

  for (;;) {
    if (waiting_.front() == ticket) {
      // Reuse the most recently released connection that is still fresh.
      while (!idle_.empty()) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (expired(idle, Clock::now())) {
          // The ticket stays at the front while the lock is dropped for closing, so no other
          // waiter can take the freed slot.
          --open_count_;
          lock.unlock();
          idle.connection.reset();
          lock.lock();
          continue;
        }
        leave_queue();
        lock.unlock();
        if (idle.connection->ping()) {
          return PooledConnection(shared_from_this(), std::move(idle.connection));
        }
        // A dead connection is dropped and the search starts over.
        idle.connection.reset();
        lock.lock();
        --open_count_;
        // The ticket left the queue before the ping, so it returns to the front and keeps its turn
        // ahead of later arrivals.
        waiting_.push_front(ticket);
      }
      if (open_count_ < options_.max_connections) {
        // The slot is reserved before unlocking; otherwise several threads could see the same free
        // slot and open past the maximum. A failed open gives it back.
        ++open_count_;
        leave_queue();
        lock.unlock();
        auto opened = Connection::open(path_, options_);
        if (!opened) {
          lock.lock();
          --open_count_;
          changed_.notify_all();
          return std::move(opened).error();
        }
        return PooledConnection(shared_from_this(), std::move(opened).value());
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        Clock::now() >= deadline) {
      // One last look before giving up, so a connection released at the
      // deadline is not missed.
      if (waiting_.front() == ticket && (!idle_.empty() || open_count_ < options_.max_connections))
        continue;
      leave_queue();
      return fail(DbError{"pool timed out while waiting for an open connection"});
    }
  }
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (now - connection->created_at() >= options_.max_lifetime) {
    --open_count_;
    lock.unlock();
    connection.reset();
    lock.lock();
    changed_.notify_all();
    return;
  }
  idle_.push_back(Idle{std::move(connection), now});
  schedule_retirement_locked();
  changed_.notify_all();
}

void ConnectionPool::retire_expired() {
  // Declared outside the locked block so the handles close after the mutex is released.
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(it->connection));
        it = idle_.erase(it);
        --open_count_;
      } else {
        ++it;
      }
    }
    // Cleared first, or the scheduler would take the fired timer for a pending one and arm no
    // other.
    retirement_due_.reset();
    schedule_retirement_locked();
    changed_.notify_all();
  }
}

void ConnectionPool::on_retirement_timer(std::chrono::steady_clock::time_point due) {
  {
    std::lock_guard lock(mutex_);
    // A timer for an earlier moment has replaced this one.
    if (retirement_due_ != due)
      return;
  }
  retire_expired();
}

// The caller holds mutex_. With the default limits, a connection idle since 10:00 and created at
// 9:35 is due at 10:05 by lifetime, ahead of 10:10 by idle time.
void ConnectionPool::schedule_retirement_locked() {
  if (idle_.empty())
    return;
  // The earliest moment any idle connection can expire.
  auto due = std::chrono::steady_clock::time_point::max();
  for (const auto& idle : idle_) {
    due = std::min(due, idle.since + options_.idle_timeout);
    due = std::min(due, idle.connection->created_at() + options_.max_lifetime);
  }
  // A connection released old can reach its lifetime before the pending
  // timer fires; only then is an earlier timer needed.
  if (retirement_due_ && *retirement_due_ <= due)
    return;
  retirement_due_ = due;
  const auto now = std::chrono::steady_clock::now();
  // The cast truncates, so a wait of 2.7 ms becomes 2, and the added millisecond makes it 3 rather
  // than firing early. The lower bound of 1 ms covers a moment already past.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                     std::chrono::milliseconds(1);
  std::weak_ptr<ConnectionPool> weak = weak_from_this();
  async_runtime().spawn_after(std::max(delay, std::chrono::milliseconds(1)),
                              [weak, due](const std::stop_token&) {
                                if (auto pool = weak.lock())
                                  pool->on_retirement_timer(due);
                              });
}

}  // namespace nimbrel::storage
