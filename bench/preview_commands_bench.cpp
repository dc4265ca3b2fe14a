// Medians of the editor's commands on a 1,000-page session with 200 pictures
// (goals in brackets): search_pdf_preview and update_pdf_preview_settings,
// which read every page on the window thread (200 ms each),
// save_pdf_preview_page of a 40-block page (10 ms), get_pdf_preview_session
// (1 s, and at most 3 times its time on a 5-page session of the same pages)
// and finalize_pdf_preview (3 s).
//
//   preview_commands_bench [RUNS]   works in $NIMBREL_BENCH_DIR (else a
//                                   temporary folder) as its home folder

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
#include "infrastructure/concurrency.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_files.hpp"
#include "storage/database/database_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

using bench::median_ms;
using bench::report;

// The two overloads let must() print the error of either kind of result, a plain string or an
// AppError; the compiler picks by the error's type.
std::string text_of(const std::string& error) {
  return error;
}
std::string text_of(const AppError& error) {
  return error.display();
}

// Wraps the set-up steps and the timed calls alike, so a command that fails quickly cannot pass
// for a fast one. It leaves through std::exit, so the clean-up at the end of main is not reached
// and the work folder stays.
template <class R>
void must(const R& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, text_of(result.error()).c_str());
    std::exit(1);
  }
}

// About 3 KB of text a page, a chapter every 20 pages, a picture every 5.
std::string book_markdown(int pages) {
  std::string text;
  for (int p = 1; p <= pages; ++p) {
    text += fmt::format("<!--NIMBREL_PAGE:{}-->\n", p);
    if (p % 20 == 1)
      text += fmt::format("# Chapter {} {{.chapter-marker}}\n\n", p / 20 + 1);
    for (int k = 0; k < 12; ++k)
      text +=
          "The river runs past the old mill and *the miller* counts his sacks of grain with "
          "`care` and **patience** while the evening bells ring over the quiet valley. Then "
          "the lamps are lit, one by one, along the road to the town beyond the hills.\n\n";
    // Page 5 names figure-0001.png and page 1,000 names figure-0200.png. The pictures written in
    // main must follow the same numbering.
    if (p % 5 == 0)
      text += fmt::format("![Figure {}](images/figure-{:04}.png)\n\n", p / 5, p / 5);
  }
  return text;
}

// A scanned figure: a gradient with some grain, about 200 KB as PNG.
std::string figure_png(std::uint32_t seed) {
  pdf::RgbaImage image;
  image.width = 500;
  image.height = 350;
  // Four bytes a pixel: 500 x 350 makes 700,000 bytes before compression.
  image.pixels.resize(std::size_t{4} * image.width * image.height);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Rows follow each other without padding: x = 2, y = 1 starts at byte 4 * (500 + 2) = 2008.
      auto* px = &image.pixels[4 * (std::size_t{y} * image.width + x)];
      // Values from 0 to 23, which touch the low five bits of red and green only. Without them the
      // smooth gradient would compress to far less than a scanned figure.
      const auto grain = static_cast<std::uint8_t>(random() % 24);
      px[0] = static_cast<std::uint8_t>(x * 255 / image.width) ^ grain;
      px[1] = static_cast<std::uint8_t>(y * 255 / image.height) ^ grain;
      // One blue value for the whole picture, wrapped to a byte: seed 7 gives 259, stored as 3. As
      // 37 is odd, the 200 seeds used here all give different values.
      px[2] = static_cast<std::uint8_t>(seed * 37);
      px[3] = 255;
    }
  }
  auto png = pdf::encode_png(image).value();
  return {png.begin(), png.end()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::random_device rd;
  // When the variable is set, its folder is the home folder and outlives the run; the end of main
  // then removes just the books in it.
  const char* given = std::getenv("NIMBREL_BENCH_DIR");
  const fs::path home =
      given ? fs::path(given) : fs::temp_directory_path() / fmt::format("nimbrel-bench-{}", rd());
  fs::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  // Stands in for the running application: the commands below get their database and settings from
  // here, without a window.
  AppHandle app;
  app.concurrency_controller = std::make_shared<ConcurrencyController>();
  app.database_manager = storage::DatabaseManager::open_at(home / "bench.db").value();
  app.user_settings = init_user_settings_at(home / "settings.json").value();
  auto& db = app.database_manager;
  auto& settings = app.user_settings;
  // Works on a snapshot, so the settings not named here keep the values they were loaded with when
  // the whole set is replaced.
  UserSettings chosen = settings_snapshot(*settings);
  // Keeps the finished books inside the work folder, where the clean-up finds them.
  chosen.output_directory = (home / "books").string();
  chosen.open_folder_after_conversion = false;
  must(replace_settings(*settings, chosen), "settings");

  const std::string id =
      db->create_conversion_history("Big book", "pdf", std::nullopt, std::nullopt, std::nullopt,
                                    "preview", std::nullopt)
          .value();
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = id;
  resolved.markdown_content = book_markdown(1000);
  resolved.ebook_title = "Big book";
  resolved.start_page = 1;
  resolved.end_page = 1000;
  const fs::path dir = preview::preview_session_dir(id).value();
  // The pictures are written before the session is created, so the files are there when the
  // markdown that names them is taken in. The number doubles as the seed, which makes each picture
  // different.
  for (std::uint32_t n = 1; n <= 200; ++n)
    must(preview::write_bytes_atomic(dir / "images" / fmt::format("figure-{:04}.png", n),
                                     figure_png(n)),
         "picture");
  must(preview::create_preview_session(resolved, id), "session");

  // Page 1 with 40 blocks, stored first so that the save finds the same blocks.
  std::string forty;
  for (int k = 0; k < 40; ++k)
    forty += fmt::format("Paragraph {} of a long page, with *some* emphasis and a `span`.\n\n", k);
  preview::PreviewPage page;
  // The index counts from 0 and the source page from 1, so index 1 is page 2 of the book.
  // build_page_blocks gets the same index.
  page.page_index = 1;
  page.source_page_number = 2;
  page.blocks = preview::build_page_blocks(forty, 1);
  must(preview::write_preview_page(id, page), "page");
  // Comes after the 40-block page is stored, so the draft is taken from the session in the state
  // that the measurements start from.
  must(preview::save_pdf_preview_draft(id), "draft");

  const std::string short_id =
      db->create_conversion_history("Short book", "pdf", std::nullopt, std::nullopt, std::nullopt,
                                    "preview", std::nullopt)
          .value();
  // Copied from the long book; all that differs is set below, and start_page stays 1.
  pdf::ResolvedConversion short_book = resolved;
  short_book.conversion_id = short_id;
  short_book.markdown_content = book_markdown(5);
  short_book.ebook_title = "Short book";
  short_book.end_page = 5;
  // Of five pages only the fifth has a picture, so this one file is enough. Seed 1 makes it the
  // same picture as the long book's first.
  must(preview::write_bytes_atomic(
           preview::preview_session_dir(short_id).value() / "images" / "figure-0001.png",
           figure_png(1)),
       "picture");
  must(preview::create_preview_session(short_book, short_id), "short session");

  std::printf("session_dir %s\n", dir.c_str());
  // The word stands in each of the 12 paragraphs of a page, but not in the 40-block page: 999 * 12
  // = 11,988 places, so the search has text to find almost everywhere.
  report("search_pdf_preview, 1,000 pages",
         median_ms(runs, [&] { must(preview::search_pdf_preview(id, "lamps"), "search"); }), 200);
  // Opened once outside the clock. Its chapters go back unchanged in the request, so the timed
  // update carries the full list of 50.
  const auto summary = preview::get_pdf_preview_session(app, id).value();
  preview::UpdatePreviewSettingsRequest settings_request;
  settings_request.session_id = id;
  settings_request.title = "Big book, revised";
  settings_request.chapters = summary.chapters;
  settings_request.style = {"sans-serif", 110, 1.8F};
  report(
      "update_pdf_preview_settings, 1,000 pages, 50 chapters",
      median_ms(runs,
                [&] { must(preview::update_pdf_preview_settings(settings_request), "settings"); }),
      200);
  const preview::SavePreviewPageRequest save{id, page};
  // Four times the runs, 20 for the default 5, because a single save is short and its time more
  // easily disturbed.
  report("save_pdf_preview_page, 40 blocks",
         median_ms(runs * 4, [&] { must(preview::save_pdf_preview_page(save), "save"); }), 10);
  // The same opening of a 5-page session of the same pages, alternating with
  // the long one so that a busier moment of the machine falls on both.
  std::vector<double> long_opens;
  std::vector<double> short_opens;
  // The median of one run is simply its time, which lets the loop below alternate the two sessions
  // and collect the times itself.
  const auto timed = [](const std::function<void()>& work) { return median_ms(1, work); };
  for (int run = 0; run < runs * 2; ++run) {
    long_opens.push_back(timed([&] { must(preview::get_pdf_preview_session(app, id), "open"); }));
    short_opens.push_back(
        timed([&] { must(preview::get_pdf_preview_session(app, short_id), "open"); }));
  }
  // Takes the list by value, so sorting leaves the caller's untouched and it can be asked again
  // for the ratio. Of 10 times it returns the sixth smallest.
  const auto middle = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  report("get_pdf_preview_session, 1,000 pages", middle(long_opens), 1000);
  report("get_pdf_preview_session, 5 pages", middle(short_opens), 1000);
  // A ratio, not a time, so it is printed here in the layout of the other lines: 300 ms against
  // 150 ms would show 2.00.
  std::printf("%-52s %10.2f     (goal 3.00)\n", "get_pdf_preview_session, 1,000 pages / 5 pages",
              middle(long_opens) / middle(short_opens));
  // Output to a pipe is held back in blocks; this hands over the lines so far before the
  // measurement with the longest goal.
  std::fflush(stdout);
  const preview::FinalizePreviewRequest finalize{id};
  report("finalize_pdf_preview, 1,000 pages, 200 pictures",
         median_ms(runs,
                   [&] {
                     // Each run finalizes the same session again, so the command has to succeed on
                     // a session that was finalized before.
                     must(preview::finalize_pdf_preview(*db, *settings, nullptr, finalize),
                          "finalize");
                   }),
         3000);
  std::error_code ec;
  // The books go in either case; the folder itself goes only when the bench made it.
  fs::remove_all(home / "books", ec);
  if (!given)
    fs::remove_all(home, ec);
  return 0;
}
