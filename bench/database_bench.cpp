// The Library screen's database calls on a library of 10,000 books and a
// history of 10,000 conversions. Run by bench/database.sh.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "storage/database/ebook_library.hpp"
#include "storage/database/pdf_history.hpp"

namespace {

using nimbrel::storage::DatabaseManager;

constexpr int kRows = 10'000;

struct Library {
  std::filesystem::path root;
  std::shared_ptr<DatabaseManager> db;
};

void fill(const std::filesystem::path& path, const std::filesystem::path& files) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* history = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO conversion_history (id, title, conversion_type, created_at, "
                     "status, file_path, filename) VALUES (?, ?, 'pdf', ?, 'success', ?, ?)",
                     -1, &history, nullptr);
  sqlite3_stmt* book = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO ebooks_library (id, title, original_format, file_path, "
                     "filename, file_size, created_at, tags, notes, is_favorite, "
                     "conversion_history_id) VALUES (?, ?, 'pdf', ?, ?, 1000, ?, "
                     "'[\"novel\",\"classic\"]', ?, 0, ?)",
                     -1, &book, nullptr);
  std::mt19937 random(7);
  const char* words[] = {"Tale", "River", "Night", "Garden", "Winter", "Stone", "Letters", "Sea"};
  for (int i = 0; i < kRows; ++i) {
    const std::string id = fmt::format("h{:05}", i);
    const std::string title =
        fmt::format("The {} of the {} {}", words[random() % 8], words[random() % 8], i);
    // One book in ten still has its file on disk.
    const auto file = files / fmt::format("book{:05}.epub", i);
    if (i % 10 == 0)
      std::ofstream(file) << "epub";
    const std::string file_path = file.string();
    const std::string filename = file.filename().string();
    const std::string notes = i % 3 == 0 ? "read again in spring" : "";
    sqlite3_bind_text(history, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(history, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(history, 3, 1'700'000'000 + i);
    sqlite3_bind_text(history, 4, file_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(history, 5, filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(history);
    sqlite3_reset(history);
    sqlite3_bind_text(book, 1, fmt::format("b{:05}", i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 3, file_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 4, filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(book, 5, 1'700'000'000 + i);
    sqlite3_bind_text(book, 6, notes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(book, 7, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(book);
    sqlite3_reset(book);
  }
  sqlite3_finalize(history);
  sqlite3_finalize(book);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

Library& library() {
  static Library lib = [] {
    Library l;
    const char* dir = std::getenv("NIMBREL_BENCH_DIR");
    l.root = dir != nullptr ? std::filesystem::path(dir)
                            : std::filesystem::temp_directory_path() / "nimbrel-database-bench";
    std::filesystem::remove_all(l.root);
    std::filesystem::create_directories(l.root / "books");
    // The checkpoint lookups of the merge look under this data folder.
    ::setenv("XDG_DATA_HOME", (l.root / "data").c_str(), 1);
    std::ostringstream quiet;
    auto opened = DatabaseManager::open_at(l.root / "nimbrel.db", {}, {quiet, quiet});
    if (!opened) {
      fmt::print(stderr, "{}\n", opened.error().display());
      std::exit(1);
    }
    l.db = std::move(opened).value();
    fill(l.root / "nimbrel.db", l.root / "books");
    return l;
  }();
  return lib;
}

void BM_GetEbooksLibrary(benchmark::State& state) {
  auto& db = *library().db;
  for (auto _ : state) {
    auto books = nimbrel::storage::get_ebooks_library(db, std::nullopt);
    if (!books || books->size() != kRows)
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(books);
  }
}

void BM_SearchEbooks(benchmark::State& state) {
  auto& db = *library().db;
  for (auto _ : state) {
    auto found = nimbrel::storage::search_ebooks(db, "Garden");
    if (!found || found->empty())
      state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_GetPdfHistoryItems(benchmark::State& state) {
  auto& db = *library().db;
  const auto sessions = nimbrel::storage::editable_book_source();
  for (auto _ : state) {
    auto items = nimbrel::storage::get_pdf_history_items(db, sessions, std::nullopt);
    if (!items || items->size() != kRows)
      state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(items);
  }
}

BENCHMARK(BM_GetEbooksLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEbooks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPdfHistoryItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
