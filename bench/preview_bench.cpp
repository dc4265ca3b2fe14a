// Medians of the session storage's costly paths (goals in brackets):
// listing 1,000 sessions (100 ms), the history list with them and 1,000
// history rows (150 ms), loading every page of a 1,000-page session (200 ms),
// a page with four 250 KB pictures (20 ms), creating a 1,000-page session from
// 3 MB of markdown (2 s) and its draft snapshot (500 ms).
//
//   preview_bench [RUNS]     works in a temporary data folder of its own

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/preview/page_reading.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_lists.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "storage/database/database_manager.hpp"
#include "storage/database/pdf_history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

using bench::median_ms;
using bench::report;

// About 3 KB of markdown per page (3 MB for the book): a heading, paragraphs, a list.
std::string book_markdown(int pages) {
  std::string text;
  for (int p = 1; p <= pages; ++p) {
    text += fmt::format("<!--NIMBREL_PAGE:{}-->\n", p);
    // Pages 1, 21, 41 and so on open a chapter: page 21 gives 21 / 20 + 1 = 2, and a book of 1,000
    // pages ends with chapter 50. The doubled braces are fmt's escape for single ones in the text.
    if (p % 20 == 1)
      text += fmt::format("# Chapter {} {{.chapter-marker}}\n\n", p / 20 + 1);
    // Twelve paragraphs of about 240 bytes make up nearly all of the page's 3 KB.
    for (int k = 0; k < 12; ++k)
      text +=
          "The river runs past the old mill and *the miller* counts his sacks of grain with "
          "`care` and **patience** while the evening bells ring over the quiet valley. Then "
          "the lamps are lit, one by one, along the road to the town beyond the hills.\n\n";
    text += "- one item\n- another item\n- [ ] a task\n\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the lower bound of 1 still leaves one run to
  // take a median from.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::random_device rd;
  // The random number keeps two benches started at the same time out of each other's folder.
  const fs::path home = fs::temp_directory_path() / fmt::format("nimbrel-bench-{}", rd());
  // The folder must exist, and both variables must point into it, before the first storage call
  // below, or the sessions would land in the user's own data folder.
  fs::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  // 1,000 sessions with their history rows.
  auto db = storage::DatabaseManager::open_at(home / "bench.db").value();
  for (int i = 0; i < 1000; ++i) {
    auto id = db->create_conversion_history(fmt::format("Book {}", i), "pdf", std::nullopt,
                                            std::nullopt, std::nullopt, "preview", std::nullopt)
                  .value();
    // The id of the history row serves as session id and history id alike, so that each row has
    // its session and the history list meets 1,000 matching pairs.
    preview::PreviewSessionManifest manifest;
    manifest.session_id = id;
    manifest.history_id = id;
    manifest.title = fmt::format("Book {}", i);
    manifest.page_count = 10;
    manifest.start_page = 1;
    manifest.end_page = 10;
    // Values from 0 to 999, so no two sessions tie on their time of change.
    manifest.updated_at = i;
    (void)preview::write_preview_manifest(manifest);
    (void)preview::ensure_committed_snapshot(id);
  }
  report("list_pdf_preview_sessions, 1,000 sessions",
         median_ms(runs, [] { (void)preview::list_preview_sessions(); }), 100);
  // Has to run before the next line, which fetches the source that the history query is given.
  preview::install_editable_book_source();
  const auto source = storage::editable_book_source();
  report("get_pdf_history_items, 1,000 sessions and rows",
         median_ms(runs, [&] { (void)storage::get_pdf_history_items(*db, source, std::nullopt); }),
         150);

  // One 1,000-page book.
  const std::string markdown = book_markdown(1000);
  // Declared outside the lambda because the measurements after the creation work on the session
  // whose id it holds.
  std::string book_id;
  report(fmt::format("create a 1,000-page session from {:.1f} MB", markdown.size() / 1e6).c_str(),
         median_ms(runs,
                   [&] {
                     pdf::ResolvedConversion resolved;
                     // A new id for each call, so that a run creates a session instead of writing
                     // over the one before. The last id stays in book_id.
                     resolved.conversion_id = book_id = uuid::new_v4();
                     resolved.markdown_content = markdown;
                     resolved.ebook_title = "Big book";
                     resolved.start_page = 1;
                     resolved.end_page = 1000;
                     (void)preview::create_preview_session(resolved, book_id);
                   }),
         2000);
  report("load every page of a 1,000-page session",
         median_ms(runs,
                   [&] {
                     // Page indexes count from 0: index 999 is the page marked 1000.
                     for (std::uint64_t p = 0; p < 1000; ++p)
                       (void)preview::load_preview_page(book_id, p);
                   }),
         200);
  report("draft snapshot of a 1,000-page session",
         median_ms(runs, [&] { (void)preview::save_preview_draft(book_id); }), 500);

  // A page with four 250 KB pictures.
  const auto dir = *preview::preview_session_dir(book_id);
  // A fixed seed gives the same bytes in every run of the bench. They are random data under a .png
  // name, not a decodable picture; four of them come to 1,024,000 bytes.
  std::mt19937 random(7);
  std::string picture(250 * 1024, '\0');
  for (auto& c : picture)
    c = static_cast<char>(random());
  std::string html;
  for (int i = 0; i < 4; ++i) {
    (void)preview::write_bytes_atomic(dir / "images" / fmt::format("p{}.png", i), picture);
    // The relative path has to match the file names written just above, since these references are
    // what the timed call follows.
    html += fmt::format("<img src=\"images/p{}.png\" alt=\"\" />", i);
  }
  // The page is read back, its first block is given the four pictures, and it is stored again
  // before the clock starts.
  auto page = *preview::load_preview_page(book_id, 0);
  page.blocks[0].preview_html = html;
  (void)preview::write_preview_page(book_id, page);
  report("get_pdf_preview_page with four 250 KB pictures",
         median_ms(runs, [&] { (void)preview::inline_preview_images(book_id, 0); }), 20);

  // With an error code, remove_all reports a failed removal without throwing, so the clean-up
  // cannot change the exit status.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
