// The Library screen's database calls on a library of 10,000 books and a
// history of 10,000 conversions. Run by bench/database.sh.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "infrastructure/json_records.hpp"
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
    // History ids are UUIDs, as the application writes them: each one is
    // looked up as a session folder.
    const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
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

// Where one get_pdf_history_items call spends its time: the two table reads,
// the file checks every row needs (the book file and the checkpoint), the
// merge and sort, and the JSON answer. Medians of nine runs in milliseconds.
template <typename F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int print_history_phases() {
  auto& db = *library().db;
  const auto sessions = nimbrel::storage::editable_book_source();
  auto history = db.list_conversion_history(std::nullopt);
  auto books = db.list_ebooks_library(std::nullopt);
  if (!history || !books)
    return 1;
  const double reads = median_ms([&] {
    auto h = db.list_conversion_history(std::nullopt);
    auto b = db.list_ebooks_library(std::nullopt);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(b);
  });
  // Every row has a book here, so the book's file is the one checked.
  std::size_t found = 0;
  const double checks = median_ms([&] {
    found = 0;
    for (std::size_t i = 0; i < history->size(); ++i) {
      found += sessions.has_pending_checkpoint((*history)[i].id) ? 1 : 0;
      found += is_regular_file((*books)[i].file_path) ? 1 : 0;
    }
  });
  std::vector<nimbrel::storage::PdfHistoryItem> items;
  const double call = median_ms([&] {
    auto listed = nimbrel::storage::get_pdf_history_items(db, sessions, std::nullopt);
    if (listed)
      items = std::move(listed).value();
  });
  std::size_t answer_size = 0;
  const double answer = median_ms(
      [&] { answer_size = nimbrel::json::to_compact(nimbrel::json::to_json(items)).size(); });
  const double merge = std::max(0.0, call - reads - checks);
  const double whole = call + answer;
  fmt::print("history call {:.2f} ms for {} rows ({} files found, answer {} bytes):\n", whole,
             items.size(), found, answer_size);
  fmt::print("  SQL reads   {:8.2f} ms  {:5.1f} %\n", reads, 100 * reads / whole);
  fmt::print("  file checks {:8.2f} ms  {:5.1f} %\n", checks, 100 * checks / whole);
  fmt::print("  merge, sort {:8.2f} ms  {:5.1f} %\n", merge, 100 * merge / whole);
  fmt::print("  JSON answer {:8.2f} ms  {:5.1f} %\n", answer, 100 * answer / whole);
  fmt::print("beyond reads and file checks: {:.1f} % of the call (goal: under 20 %)\n",
             100 * (merge + answer) / whole);
  fmt::print("history_call_ms {:.3f}\n", whole);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--history-phases")
    return print_history_phases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
