// The Library screen's database calls on a library of 10,000 books and a
// history of 10,000 conversions, and the merged history list on 1,000 preview
// sessions with their rows. Run by bench/database.sh.
//
// The data stays where NIMBREL_BENCH_DIR points and is made only when it is
// not there yet, so that two builds can be measured, and their answers
// compared, on the same files.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "bench_timing.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_lists.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/ebook_library.hpp"
#include "storage/database/pdf_history.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::storage::DatabaseManager;

constexpr int kRows = 10'000;
constexpr int kSessions = 1'000;

// A history id as the application writes them: a UUID, looked up as a session folder.
std::string history_id(int i) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
}

struct Library {
  fs::path root;
  std::shared_ptr<DatabaseManager> db;
};

// The application's data folder inside `root`, as it finds it from XDG_DATA_HOME.
fs::path data_dir(const fs::path& root) {
  return root / "data" / "Tarnwick" / "Nimbrel";
}

void use_home(const fs::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

fs::path bench_dir() {
  const char* dir = std::getenv("NIMBREL_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "nimbrel-database-bench";
}

sqlite3* open_raw(const fs::path& path) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  return raw;
}

void close_raw(sqlite3* raw) {
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

constexpr const char* kInsertHistory =
    "INSERT INTO conversion_history (id, title, conversion_type, created_at, status, file_path, "
    "filename) VALUES (?, ?, 'pdf', ?, ?, ?, ?)";
constexpr const char* kInsertBook =
    "INSERT INTO ebooks_library (id, title, original_format, file_path, filename, file_size, "
    "created_at, tags, notes, is_favorite, conversion_history_id) VALUES (?, ?, 'pdf', ?, ?, "
    "1000, ?, '[\"novel\",\"classic\"]', ?, 0, ?)";

void insert(sqlite3_stmt* stmt, const std::vector<std::optional<std::string>>& texts,
            const std::vector<std::pair<int, std::int64_t>>& numbers) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i])
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i]->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(stmt, static_cast<int>(i + 1));
  }
  for (const auto& [index, value] : numbers)
    sqlite3_bind_int64(stmt, index, value);
  sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// 10,000 direct conversions, each with its book; one book in ten still has
// its file on disk. The sessions folder exists, as it does once anything was
// converted, but holds no session.
void fill_books(const fs::path& root, const fs::path& db_path) {
  sqlite3* raw = open_raw(db_path);
  sqlite3_stmt* history = nullptr;
  sqlite3_prepare_v2(raw, kInsertHistory, -1, &history, nullptr);
  sqlite3_stmt* book = nullptr;
  sqlite3_prepare_v2(raw, kInsertBook, -1, &book, nullptr);
  std::mt19937 random(7);
  const char* words[] = {"Tale", "River", "Night", "Garden", "Winter", "Stone", "Letters", "Sea"};
  for (int i = 0; i < kRows; ++i) {
    const std::string id = history_id(i);
    const std::string title =
        fmt::format("The {} of the {} {}", words[random() % 8], words[random() % 8], i);
    const auto file = root / "books" / fmt::format("book{:05}.epub", i);
    if (i % 10 == 0)
      std::ofstream(file) << "epub";
    const std::string notes = i % 3 == 0 ? "read again in spring" : "";
    const std::int64_t created = 1'700'000'000 + i;
    // Columns 1-6 of the history insert, 3 being created_at.
    insert(history, {id, title, std::nullopt, "success", file.string(), file.filename().string()},
           {{3, created}});
    insert(book,
           {fmt::format("b{:05}", i), title, file.string(), file.filename().string(), std::nullopt,
            notes, id},
           {{5, created}});
  }
  sqlite3_finalize(history);
  sqlite3_finalize(book);
  close_raw(raw);
  fs::create_directories(data_dir(root) / "preview_sessions");
}

// 1,000 sessions as the editor leaves them: ten pages, a table of contents,
// pictures in every other one, a committed snapshot; each with its history
// row, and one in four exported into the library.
void fill_sessions(const fs::path& root, const fs::path& db_path) {
  namespace preview = nimbrel::preview;
  sqlite3* raw = open_raw(db_path);
  sqlite3_stmt* history = nullptr;
  sqlite3_prepare_v2(raw, kInsertHistory, -1, &history, nullptr);
  sqlite3_stmt* book = nullptr;
  sqlite3_prepare_v2(raw, kInsertBook, -1, &book, nullptr);
  fs::create_directories(root / "pdfs");
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = history_id(i);
    preview::PreviewSessionManifest manifest;
    manifest.session_id = id;
    manifest.history_id = id;
    manifest.title = fmt::format("Manual {} of the project", i);
    manifest.author = "The Maintainers";
    manifest.source_pdf_path = (root / "pdfs" / fmt::format("manual{:04}.pdf", i)).string();
    manifest.start_page = 1;
    manifest.end_page = 10;
    manifest.page_count = 10;
    manifest.created_at = 1'700'000'000 + i;
    manifest.updated_at = 1'700'100'000 + (i * 7919) % kSessions;
    for (int c = 0; c < 8; ++c)
      manifest.chapters.push_back({0, fmt::format("chapter-{}", c), static_cast<std::uint64_t>(c),
                                   fmt::format("page-{}-block-0", c),
                                   fmt::format("Chapter {}: the {} part", c + 1, c), 1});
    (void)preview::write_preview_manifest(manifest);
    for (std::uint64_t p = 0; p < 10; ++p) {
      preview::PreviewPage page;
      page.page_index = p;
      page.source_page_number = static_cast<std::uint32_t>(p + 1);
      (void)preview::write_preview_page(id, page);
    }
    const auto dir = *preview::preview_session_dir(id);
    if (i % 2 == 0) {
      fs::create_directories(dir / "images");
      std::ofstream(dir / "images" / "page-0001-img-0001.png") << "png";
    }
    (void)preview::ensure_committed_snapshot(id);

    const std::int64_t created = 1'700'000'000 + i;
    const bool exported = i % 4 == 0;
    const auto file = root / "books" / fmt::format("manual{:04}.epub", i);
    if (exported)
      std::ofstream(file) << "epub";
    insert(history,
           {id, manifest.title, std::nullopt, exported ? "success" : "preview",
            exported ? std::optional<std::string>(file.string()) : std::nullopt,
            exported ? std::optional<std::string>(file.filename().string()) : std::nullopt},
           {{3, created}});
    if (exported)
      insert(book,
             {fmt::format("b{:05}", i), manifest.title, file.string(), file.filename().string(),
              std::nullopt, "", id},
             {{5, created}});
  }
  sqlite3_finalize(history);
  sqlite3_finalize(book);
  close_raw(raw);
}

Library open_library(const std::string& name, void (*fill)(const fs::path&, const fs::path&)) {
  Library l;
  l.root = bench_dir() / name;
  use_home(l.root);
  const fs::path db_path = data_dir(l.root) / "nimbrel.db";
  const bool made = fs::exists(l.root / "complete");
  if (!made) {
    fs::remove_all(l.root);
    fs::create_directories(l.root / "books");
    fs::create_directories(data_dir(l.root));
  }
  std::ostringstream quiet;
  auto opened = DatabaseManager::open_at(db_path, {}, {quiet, quiet});
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().display());
    std::exit(1);
  }
  l.db = std::move(opened).value();
  if (!made) {
    fill(l.root, db_path);
    std::ofstream(l.root / "complete") << "";
  }
  return l;
}

Library& books() {
  static Library lib = open_library("books", fill_books);
  use_home(lib.root);
  return lib;
}

Library& sessions() {
  static Library lib = open_library("sessions", fill_sessions);
  use_home(lib.root);
  return lib;
}

// The command's answer as the window receives it: the items as a JSON value
// (what the dispatcher hands on) and that value as compact text (what the
// window's bridge sends). The value is freed only after the text has gone
// out, so `tree` keeps it for the caller to drop.
std::string history_answer(Library& lib, nimbrel::json::Json& tree) {
  tree = nullptr;
  {
    auto items = nimbrel::storage::get_pdf_history_items(
        *lib.db, nimbrel::storage::editable_book_source(), std::nullopt);
    if (!items)
      return {};
    tree = nimbrel::json::to_json(*items);
  }
  return nimbrel::json::to_compact(tree);
}

std::string history_answer(Library& lib) {
  nimbrel::json::Json tree;
  return history_answer(lib, tree);
}

void BM_GetEbooksLibrary(benchmark::State& state) {
  auto& db = *books().db;
  for (auto _ : state) {
    auto listed = nimbrel::storage::get_ebooks_library(db, std::nullopt);
    if (!listed || listed->size() != kRows)
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

void BM_SearchEbooks(benchmark::State& state) {
  auto& db = *books().db;
  for (auto _ : state) {
    auto found = nimbrel::storage::search_ebooks(db, "Garden");
    if (!found || found->empty())
      state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
}

// The whole answer the window waits for, its JSON text included.
void time_history_answer(benchmark::State& state, Library& lib) {
  nimbrel::json::Json tree;
  for (auto _ : state) {
    auto answer = history_answer(lib, tree);
    if (answer.empty())
      state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    tree = nullptr;
    answer = {};
    state.ResumeTiming();
  }
}

void BM_GetPdfHistoryItems(benchmark::State& state) {
  time_history_answer(state, books());
}

void BM_GetPdfHistoryItemsWithSessions(benchmark::State& state) {
  time_history_answer(state, sessions());
}

BENCHMARK(BM_GetEbooksLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEbooks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPdfHistoryItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPdfHistoryItemsWithSessions)->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Where one history answer spends its time: the call's own steps as the call
// times them (its sources read side by side, the lookups on disk, the merge,
// and the freeing of the rows on return), then the JSON value and its text;
// below, each source read alone, as the call reads it. Medians of nine runs
// in milliseconds.
void print_history_phases(const char* name, Library& lib) {
  using nimbrel::bench::median_ms;
  using nimbrel::storage::HistoryStepTimes;
  auto& db = *lib.db;
  const auto source = nimbrel::storage::editable_book_source();
  constexpr int kRuns = 9;
  // Each run's items are kept, so that no run pays for freeing the last.
  std::vector<std::vector<nimbrel::storage::PdfHistoryItem>> runs;
  std::vector<HistoryStepTimes> steps;
  std::vector<double> rests;
  runs.reserve(kRuns);
  const double call = median_ms(kRuns, [&] {
    HistoryStepTimes times;
    const auto start = std::chrono::steady_clock::now();
    auto listed = nimbrel::storage::get_pdf_history_items(db, source, std::nullopt, &times);
    const double whole =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (listed)
      runs.push_back(std::move(listed).value());
    steps.push_back(times);
    rests.push_back(whole - times.sources_ms - times.checks_ms - times.merge_ms);
  });
  if (runs.size() != kRuns)
    return;
  const auto step = [&](double HistoryStepTimes::*which) {
    std::vector<double> times;
    for (const auto& s : steps)
      times.push_back(s.*which);
    return median_of(times);
  };
  const auto& items = runs.back();
  // The value is made on the command's worker and the text on the window
  // thread; the values are kept, as the window frees its value only after
  // the text went out.
  std::vector<nimbrel::json::Json> values(kRuns);
  std::size_t next = 0;
  const double value = median_ms(kRuns, [&] { values[next++] = nimbrel::json::to_json(items); });
  std::size_t answer_size = 0;
  const double text =
      median_ms(kRuns, [&] { answer_size = nimbrel::json::to_compact(values[0]).size(); });

  const double history_read = median_ms(kRuns, [&] {
    auto h = db.list_conversion_history(std::nullopt);
    benchmark::DoNotOptimize(h);
  });
  const double books_read = median_ms(kRuns, [&] {
    auto b = db.list_ebooks_library(std::nullopt, DatabaseManager::Tags::left_empty);
    benchmark::DoNotOptimize(b);
  });
  const double listing = median_ms(kRuns, [&] {
    auto s = source.list_editable_books();
    benchmark::DoNotOptimize(s);
  });

  const double sources = step(&HistoryStepTimes::sources_ms);
  const double checks = step(&HistoryStepTimes::checks_ms);
  const double merge = step(&HistoryStepTimes::merge_ms);
  fmt::print("{}: history answer {:.2f} ms for {} items ({} bytes):\n", name, call + value + text,
             items.size(), answer_size);
  fmt::print("  call           {:8.2f} ms\n", call);
  fmt::print("    sources      {:8.2f} ms (side by side)\n", sources);
  fmt::print("    disk checks  {:8.2f} ms\n", checks);
  fmt::print("    merge        {:8.2f} ms\n", merge);
  fmt::print("    freeing      {:8.2f} ms (the rest of the call)\n", median_of(rests));
  fmt::print("  JSON value     {:8.2f} ms\n", value);
  fmt::print("  JSON text      {:8.2f} ms\n", text);
  fmt::print(
      "  each source alone: history rows {:.2f} ms, library rows {:.2f} ms, "
      "session list {:.2f} ms\n",
      history_read, books_read, listing);
}

}  // namespace

int main(int argc, char** argv) {
  // The real session listing, as start-up installs it.
  nimbrel::preview::install_editable_book_source();
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : "";
  if (mode == "--prepare") {
    // Makes the data (when missing) and prints the two data folders' roots.
    fmt::print("{}\n{}\n", books().root.string(), sessions().root.string());
    return 0;
  }
  if (mode == "--history-phases") {
    print_history_phases("10,000 books", books());
    print_history_phases("1,000 sessions", sessions());
    return 0;
  }
  if (mode == "--answers" && argc == 3) {
    // The two answers, for comparing builds on the same data.
    std::ofstream(fs::path(argv[2]) / "books.json") << history_answer(books());
    std::ofstream(fs::path(argv[2]) / "sessions.json") << history_answer(sessions());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
