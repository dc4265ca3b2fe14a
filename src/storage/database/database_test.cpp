// The database file: opening, the schema and its bookkeeping, refused
// bookkeeping, the connection pool, and start-up through the command harness.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "storage/database/database_test_support.hpp"
#include "storage/database/migration.hpp"

namespace nimbrel::storage {
namespace {

using testing::TestDatabase;
using namespace std::chrono_literals;

// Upper case and two digits a byte, as SQLite's hex() prints, so the two strings compare directly:
// the bytes 10 and 255 give "0AFF".
std::string hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02X}", b);
  return out;
}

TEST(Migration, FirstOpenCreatesSchemaAndBookkeepingAndSecondOpenChangesNothing) {
  TestDatabase t;
  EXPECT_EQ(t.query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                    "type = 'table' ORDER BY name)"),
            "_nimbrel_migrations,conversion_history,drafts,ebooks_library");
  // The name filter leaves out the sqlite_autoindex_ entries that SQLite makes by itself for
  // primary keys and unique columns.
  EXPECT_EQ(t.query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                    "type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_drafts_type_created,idx_ebooks_created,idx_ebooks_favorite,idx_ebooks_format,"
            "idx_history_created,idx_history_status");
  // The execution time differs from run to run, so only its sign is compared; length() of a blob
  // counts bytes, so the checksum is 48 bytes long.
  EXPECT_EQ(t.query("SELECT version || '|' || description || '|' || success || '|' || "
                    "length(checksum) || '|' || (execution_time >= 0) FROM _nimbrel_migrations"),
            "1|initial|1|48|1");
  EXPECT_EQ(t.query("SELECT hex(checksum) FROM _nimbrel_migrations"),
            hex(migration_checksum(builtin_migrations()[0].sql)));
  EXPECT_EQ(
      t.console_out(),
      fmt::format("🗄️ Connecting to database at: {0}\n🔗 Database URL: sqlite:{0}?mode=rwc\n"
                  "🔄 Running database migrations...\n✅ Database migrations completed "
                  "successfully\n",
                  t.path().string()));

  // Both values would change if the second open ran the migration again or rewrote its row, which
  // a row count alone would not show.
  const std::string before =
      t.query("SELECT installed_on || '|' || execution_time FROM _nimbrel_migrations");
  std::ostringstream quiet;
  auto again = DatabaseManager::open_at(t.path(), {}, OpenConsole{quiet, quiet});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(t.query("SELECT count(*) FROM _nimbrel_migrations"), "1");
  EXPECT_EQ(t.query("SELECT installed_on || '|' || execution_time FROM _nimbrel_migrations"),
            before);
}

TEST(Migration, RefusesBookkeepingFromAnotherBuild) {
  struct Case {
    const char* name;
    const char* change;
    const char* expected;
  };
  // Each change damages the one row a good first open wrote. The zeroed checksum keeps its 48
  // bytes, so it is the content that gets refused, and version 2 is one the built-in list does not
  // have.
  const Case cases[] = {
      {"modified", "UPDATE _nimbrel_migrations SET checksum = zeroblob(48)",
       "Internal Error: Migration failed: migration 1 was previously applied but has been "
       "modified"},
      {"unknown version",
       "INSERT INTO _nimbrel_migrations (version, description, success, checksum, "
       "execution_time) VALUES (2, 'later', TRUE, zeroblob(48), 1)",
       "Internal Error: Migration failed: migration 2 was previously applied but is missing in "
       "the resolved migrations"},
      {"partly applied", "UPDATE _nimbrel_migrations SET success = FALSE",
       "Internal Error: Migration failed: migration 1 is partially applied; fix and remove row "
       "from `_nimbrel_migrations` table"},
  };
  // A fresh database for each case keeps the changes from adding up; otherwise the first mismatch
  // could hide the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase t;
    t.exec(c.change);
    std::ostringstream quiet;
    auto reopened = DatabaseManager::open_at(t.path(), {}, OpenConsole{quiet, quiet});
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().display(), c.expected);
  }
}

TEST(Migration, FailingMigrationLeavesNeitherTablesNorBookkeeping) {
  TestDatabase t;
  // Version 1 repeats the migration already applied, so its checksum matches and the run goes on
  // to version 2. There the first statement is valid and the second is not, so half_done would
  // remain if the two did not share a transaction.
  const Migration broken[] = {
      {1, "initial", builtin_migrations()[0].sql},
      {2, "broken", "CREATE TABLE half_done (id TEXT); CREATE TABLE (;"},
  };
  auto connection = t.db().pool().acquire();
  ASSERT_TRUE(connection);
  auto result = run_migrations(**connection, broken);
  ASSERT_FALSE(result);
  // Finding the text at position 0 is a starts-with check; whatever follows "syntax error" is left
  // open.
  EXPECT_EQ(result.error().rfind("while executing migrations: error returned from database: "
                                 "(code: 1) near \"(\": syntax error",
                                 0),
            0u)
      << result.error();
  EXPECT_EQ(t.query("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), "0");
  // The one row is that of version 1 from the first open; the failed version 2 left none, not even
  // one marked as unsuccessful.
  EXPECT_EQ(t.query("SELECT count(*) FROM _nimbrel_migrations"), "1");
}

// SQLite leaves foreign keys unenforced by default and the setting belongs to a connection, not to
// the file, so each connection the pool opens needs it.
TEST(Migration, ForeignKeysAreEnforcedOnEveryConnection) {
  TestDatabase t;
  auto orphan = t.db().add_ebook_to_library("T", "pdf", "/x.epub", "x.epub", "no-such-history");
  ASSERT_FALSE(orphan);
  // 787 is SQLite's extended code: the constraint error 19 plus 3 * 256 for the foreign key kind.
  EXPECT_EQ(orphan.error().display(),
            "Internal Error: Database insert failed: error returned from database: (code: 787) "
            "FOREIGN KEY constraint failed");
  // A NULL reference satisfies a foreign key, so a book without a conversion is accepted.
  EXPECT_TRUE(t.db().add_ebook_to_library("T", "pdf", "/x.epub", "x.epub", std::nullopt));
}

TEST(DatabasePath, FollowsTheDataFolderThenTheWorkingFolder) {
  nimbrel::testing::TempHome home;
  EXPECT_EQ(resolve_database_path(), home.data_dir() / "nimbrel.db");

  // No roaming folder and no home: the working folder.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_database_path(), std::filesystem::current_path() / "nimbrel.db");
  // A relative XDG value is not a folder anyone means.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // HOME is still unset here, so once the relative value is ignored only the working folder is
  // left.
  EXPECT_EQ(resolve_database_path(), std::filesystem::current_path() / "nimbrel.db");
}

TEST(DatabaseOpen, FolderThatCannotBeCreatedIsAnInternalError) {
  nimbrel::testing::TempHome home;
  // A regular file stands where the parent folder should be, so create_directories fails whatever
  // rights the test runs with. The end of the message is the system's own text, hence the prefix
  // check below.
  std::ofstream(home.root() / "blocker") << "a file where a folder should be";
  std::ostringstream quiet;
  auto opened =
      DatabaseManager::open_at(home.root() / "blocker" / "nimbrel.db", {}, {quiet, quiet});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display().rfind("Internal Error: Cannot create database directory: ", 0),
            0u)
      << opened.error().display();
}

TEST(DatabaseOpen, UnopenableFileIsAConnectionFailureOnStandardError) {
  nimbrel::testing::TempHome home;
  // A folder bearing the database's name passes the parent folder step and fails only when SQLite
  // opens it, with code 14. Separate streams let the test pin the error output exactly, without
  // the progress lines.
  std::filesystem::create_directories(home.root() / "folder.db");
  std::ostringstream out, err;
  auto opened = DatabaseManager::open_at(home.root() / "folder.db", {}, {out, err});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "Internal Error: Database connection failed: error returned from database: (code: 14) "
            "unable to open database file");
  EXPECT_EQ(err.str(),
            "❌ Database connection error details: error returned from database: (code: 14) "
            "unable to open database file\n");
}

// ------------------------------------------------------------------ the pool

TEST(ConnectionPool, EleventhAcquireWaitsForAReleaseInsteadOfFailing) {
  TestDatabase t;
  auto& pool = t.db().pool();
  std::vector<PooledConnection> held;
  // Ten is the pool's default maximum, so after this loop nothing is idle and no further
  // connection may be opened.
  for (int i = 0; i < 10; ++i) {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    held.push_back(std::move(connection).value());
  }
  EXPECT_EQ(pool.size(), 10u);

  // A whole operation, not only an acquire, waits for the connection.
  auto eleventh = std::async(std::launch::async, [&] { return t.db().conversion_statistics(); });
  // Still pending after 300 ms means the operation is blocked, not refused.
  EXPECT_EQ(eleventh.wait_for(300ms), std::future_status::timeout);
  // Destroying the PooledConnection is what releases it; the 10 s below is only an upper bound, as
  // the wait ends once the result is there.
  held.pop_back();
  ASSERT_EQ(eleventh.wait_for(10s), std::future_status::ready);
  auto stats = eleventh.get();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->total, 0);
  // Still ten: the waiter took over the released connection and no eleventh was opened.
  EXPECT_EQ(pool.size(), 10u);
}

TEST(ConnectionPool, WaitersAreServedInArrivalOrderAndTimeOut) {
  TestDatabase t(PoolOptions{.max_connections = 1, .acquire_timeout = 5s});
  auto& pool = t.db().pool();
  auto only = pool.acquire();
  ASSERT_TRUE(only);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    waiters.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      // The number is recorded while the connection is still held. With a single connection the
      // next waiter cannot be served before that, so the vector shows the true order of service.
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Let each waiter queue up before the next arrives.
    std::this_thread::sleep_for(100ms);
  }
  { auto released = std::move(only).value(); }
  for (auto& w : waiters)
    w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  TestDatabase short_wait(PoolOptions{.max_connections = 1, .acquire_timeout = 200ms});
  // Holding the only connection makes the next operation run into the 200 ms limit; the pool's
  // message then arrives wrapped in the operation's own "Database query failed".
  auto busy = short_wait.db().pool().acquire();
  ASSERT_TRUE(busy);
  auto timed_out = short_wait.db().conversion_statistics();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "Internal Error: Database query failed: pool timed out while waiting for an open "
            "connection");
}

TEST(ConnectionPool, IdleAndOldConnectionsAreClosed) {
  TestDatabase idle(PoolOptions{.idle_timeout = 100ms});
  // The connection that ran the migrations went back to the pool and stays open there.
  EXPECT_EQ(idle.db().pool().size(), 1u);
  // Retirement runs in the background: an idle application ends with no connection.
  for (int i = 0; i < 50 && idle.db().pool().size() != 0; ++i)
    std::this_thread::sleep_for(50ms);
  // The loop above allows up to 50 * 50 ms = 2.5 s for this. The statistics call after it shows
  // that an emptied pool opens a new connection on demand.
  EXPECT_EQ(idle.db().pool().size(), 0u);
  EXPECT_TRUE(idle.db().conversion_statistics());

  TestDatabase old(PoolOptions{.max_lifetime = 100ms});
  // A connection in use is not closed under its holder. After 150 ms it is past its 100 ms
  // lifetime, so its return closes it at once and the size is 0 without any waiting.
  auto held = old.db().pool().acquire();
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(150ms);
  { auto returned = std::move(held).value(); }
  EXPECT_EQ(old.db().pool().size(), 0u);
}

TEST(ConnectionPool, OldConnectionReleasedAfterAYoungerOneRetiresAtItsLifetime) {
  // The long idle time-out leaves lifetime as the only cause of closing. Counted from the first
  // acquire, the old connection opens at 1 s and the young one at 2.2 s, yet the young one returns
  // first. Retirement must therefore go by each connection's age, not by the order of return.
  TestDatabase t(PoolOptions{.idle_timeout = 30s, .max_lifetime = 2s});
  auto& pool = t.db().pool();
  auto first = pool.acquire();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(1s);
  auto old = pool.acquire();  // opened now, 2 s left to live
  ASSERT_TRUE(old);
  std::this_thread::sleep_for(1200ms);
  { auto gone = std::move(first).value(); }  // past its lifetime: closed on return
  { auto young = pool.acquire(); }           // opened and returned: 2 s left
  { auto returned = std::move(old).value(); }
  EXPECT_EQ(pool.size(), 2u);
  // The old one reaches its lifetime about 0.8 s from here, the young one 2 s.
  std::this_thread::sleep_for(1400ms);
  // At about 3.6 s the old connection is 2.6 s of age and closed, while the young one, at 1.4 s,
  // is still within its 2 s.
  EXPECT_EQ(pool.size(), 1u);
}

TEST(ConnectionPool, StatementCacheKeepsAtMostItsCapacity) {
  TestDatabase t(PoolOptions{.max_connections = 1, .statement_cache_capacity = 2});
  auto connection = t.db().pool().acquire();
  ASSERT_TRUE(connection);
  // Three different texts pass through a cache of two, and the fourth prepare repeats one of them.
  // Each statement ends with its loop pass, before the next is prepared, and each is stepped to
  // show that it runs.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 2"}) {
    auto stmt = (*connection)->prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  }
  EXPECT_EQ((*connection)->cached_statement_count(), 2u);
}

TEST(ConnectionPool, WritersWaitForALockedDatabaseUpToTheBusyTimeOut) {
  struct Case {
    std::chrono::milliseconds busy_timeout;
    std::chrono::milliseconds lock_held;
    bool succeeds;
  };
  // In the first case the writer gives up at 200 ms, long before the lock goes at 2 s; in the
  // second the lock goes at 300 ms, well within the 5 s limit.
  for (const Case c : {Case{200ms, 2000ms, false}, Case{5000ms, 300ms, true}}) {
    SCOPED_TRACE(c.busy_timeout.count());
    TestDatabase t(PoolOptions{.busy_timeout = c.busy_timeout});
    // A plain SQLite handle outside the pool plays the part of another program holding the file.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(t.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread holder([&] {
      std::this_thread::sleep_for(c.lock_held);
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    const auto started = std::chrono::steady_clock::now();
    auto id = t.db().create_conversion_history("B", "pdf", std::nullopt, std::nullopt, std::nullopt,
                                               "processing", std::nullopt);
    // Measured before the join, which waits for the lock's end: in the failing case that would add
    // the rest of the 2 s and break the upper bound below.
    const auto waited = std::chrono::steady_clock::now() - started;
    // The thread still uses the handle until its COMMIT, so the join has to come before the close.
    holder.join();
    sqlite3_close(other);
    if (c.succeeds) {
      EXPECT_TRUE(id) << id.error().display();
      // The holder's sleep may start a little before the clock is read, hence the 50 ms of slack.
      EXPECT_GE(waited, c.lock_held - 50ms);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().display(),
                "Internal Error: Database insert failed: error returned from database: (code: 5) "
                "database is locked");
      EXPECT_GE(waited, c.busy_timeout - 20ms);
      EXPECT_LT(waited, c.lock_held);
      // The lock is gone by now, so this count can run, and it shows that the refused insert left
      // no row behind.
      EXPECT_EQ(t.query("SELECT count(*) FROM conversion_history"), "0");
    }
  }
}

// ---------------------------------------------------- start-up via the harness

std::string shell_quote(const std::string& text) {
  // Inside single quotes the shell treats only the quote itself as special, so each one closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Needs the sqlite3 program on the search path. It works on the file from a separate process, so
// it sees only what the application committed. Standard error is not captured, so a failed command
// shows as output that does not match.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const std::string line = fmt::format("sqlite3 {} {}", shell_quote(db.string()), shell_quote(sql));
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    std::array<char, 512> buffer{};
    // A line longer than 511 characters arrives in pieces, which the appending joins again.
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
      out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

TEST(Startup, FirstStartCreatesTheDatabaseAndCountsStatuses) {
  nimbrel::testing::TempHome home;
  auto first = nimbrel::testing::run_nimbrel_cmd(home, "get_conversion_statistics");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "[0,0,0]\n");
  const auto db = home.data_dir() / "nimbrel.db";
  const std::string bookkeeping =
      "SELECT version, description, success, length(checksum) FROM _nimbrel_migrations;";
  EXPECT_EQ(sqlite_cli(db, bookkeeping), "1|initial|1|48\n");
  // The whole row is kept so that the end of the test can show that the second start rewrote none
  // of it.
  const std::string row = sqlite_cli(db, "SELECT * FROM _nimbrel_migrations;");

  for (const char* status : {"processing", "preview", "success", "failed"}) {
    sqlite_cli(db, fmt::format("INSERT INTO conversion_history (id, title, conversion_type, "
                               "created_at, status) VALUES (lower(hex(randomblob(16))), 't', "
                               "'pdf', 1, '{}');",
                               status));
  }
  auto second = nimbrel::testing::run_nimbrel_cmd(home, "get_conversion_statistics");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The total counts all four rows, while "processing" and "preview" appear in neither of the
  // other numbers. A failed count of 1 also shows that this start did not turn the processing row
  // into a failed one.
  EXPECT_EQ(second.out, "[4,1,1]\n");
  EXPECT_EQ(sqlite_cli(db, "SELECT * FROM _nimbrel_migrations;"), row);
}

TEST(Startup, FileThatIsNotADatabaseStopsBeforeSettingsAndStaysAsItWas) {
  nimbrel::testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  std::string garbage(8192, '\0');
  // The fixed seed gives the same bytes on each run, and they do not begin with the header SQLite
  // looks for.
  std::mt19937 random(42);
  for (auto& c : garbage)
    c = static_cast<char>(random());
  const auto db = home.data_dir() / "nimbrel.db";
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the program starts.
  std::ofstream(db, std::ios::binary) << garbage;

  auto run = nimbrel::testing::run_nimbrel_cmd(home, "get_conversion_statistics");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Failed to initialize database manager: Internal Error: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("file is not a database"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // Opening must neither repair nor replace a file it cannot read: the content is compared byte
  // for byte.
  EXPECT_EQ(nimbrel::testing::read_file(db), garbage);
  // With no settings file written, the start ended at the database step.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
}

TEST(Startup, ModifiedChecksumStopsTheStart) {
  nimbrel::testing::TempHome home;
  // This first run creates the database with a matching checksum and shows that the command works,
  // so the failure below can come only from the changed row.
  ASSERT_EQ(nimbrel::testing::run_nimbrel_cmd(home, "get_app_version").exit_code, 0);
  sqlite_cli(home.data_dir() / "nimbrel.db",
             "UPDATE _nimbrel_migrations SET checksum = zeroblob(48);");
  auto run = nimbrel::testing::run_nimbrel_cmd(home, "get_app_version");
  EXPECT_EQ(run.exit_code, 1);
  // The line break at the end of the expected text pins the end of the message as well.
  EXPECT_NE(run.err.find("Failed to initialize database manager: Internal Error: Migration failed: "
                         "migration 1 was previously applied but has been modified\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace nimbrel::storage
