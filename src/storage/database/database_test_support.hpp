#pragma once
// A library database in a throw-away home, and raw SQL on its file for
// fixtures the operations themselves never write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>

#include "storage/database/database_manager.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::storage::testing {

class TestDatabase {
 public:
  explicit TestDatabase(PoolOptions options = {}) {
    path_ = home_.data_dir() / "nimbrel.db";
    auto opened = DatabaseManager::open_at(path_, options, OpenConsole{out_, err_});
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    db_ = std::move(opened).value();
  }

  DatabaseManager& db() { return *db_; }
  std::shared_ptr<DatabaseManager> shared() { return db_; }
  const std::filesystem::path& path() const { return path_; }
  const nimbrel::testing::TempHome& home() const { return home_; }
  std::string console_out() const { return out_.str(); }

  // Runs SQL on a connection of its own (outside the pool).
  void exec(const std::string& sql) const {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message == nullptr ? "" : message;
    sqlite3_free(message);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
  }

  // The first column of the first row, as text ("NULL" for NULL, "" for no row).
  std::string query(const std::string& sql) const {
    sqlite3* raw = nullptr;
    sqlite3_open(path_.c_str(), &raw);
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      value = text == nullptr ? "NULL" : text;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return value;
  }

  // A history row with a chosen creation time.
  void insert_history(const std::string& id, const std::string& title, std::int64_t created_at,
                      const std::string& status = "processing",
                      const std::string& file_path_sql = "NULL",
                      const std::string& filename_sql = "NULL") const {
    exec(
        "INSERT INTO conversion_history (id, title, conversion_type, created_at, status, "
        "file_path, filename) VALUES ('" +
        id + "', '" + title + "', 'pdf', " + std::to_string(created_at) + ", '" + status + "', " +
        file_path_sql + ", " + filename_sql + ")");
  }

  // A library row with a chosen creation time.
  void insert_book(const std::string& id, const std::string& title, std::int64_t created_at,
                   const std::string& history_id_sql, const std::string& file_path = "/nowhere",
                   const std::string& file_size_sql = "NULL") const {
    exec(
        "INSERT INTO ebooks_library (id, title, original_format, file_path, filename, "
        "file_size, created_at, tags, conversion_history_id) VALUES ('" +
        id + "', '" + title + "', 'pdf', '" + file_path + "', '" + id + ".epub', " + file_size_sql +
        ", " + std::to_string(created_at) + ", '[]', " + history_id_sql + ")");
  }

 private:
  nimbrel::testing::TempHome home_;
  std::filesystem::path path_;
  std::ostringstream out_, err_;
  std::shared_ptr<DatabaseManager> db_;
};

}  // namespace nimbrel::storage::testing
