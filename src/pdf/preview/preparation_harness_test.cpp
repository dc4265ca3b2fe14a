// Preparation with the real Step 1 through nimbrel-cmd, against the loopback
// stand-in of the vendor's managed OCR service, on a real book: one run that
// is killed once its OCR checkpoint is on disk and finished by recovery in a
// new process, and one plain run whose pages are read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "infrastructure/config.hpp"
#include "infrastructure/json_records.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "storage/database/database_manager.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::kill_and_reap;
using testing::read_file;
using testing::run_nimbrel_cmd;
using testing::start_nimbrel_cmd;
using testing::TempHome;
using testing::write_file;
using namespace std::chrono_literals;

const fs::path kBook = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

// The home's config.toml sends the managed route to the stand-in, which
// reads the uploaded pages' text with the build's PDFium.
void point_at(const TempHome& home, const testing::FakeServices& fake) {
  pdf::testing::use_build_resources();
  std::string text(kDefaultConfigText);
  const std::string from = "landing_root = \"https://api.nimbrel.example\"";
  text.replace(text.find(from), from.size(), "landing_root = \"" + fake.root() + "\"");
  write_file(home.data_dir() / "config.toml", text);
}

std::string prepare_args(int start, int end, const std::string& title = "Libtasn1") {
  return Json{{"request",
               {{"pdf_path", kBook.string()},
                {"ebook_title", title},
                {"ebook_author", nullptr},
                {"start_page", start},
                {"end_page", end},
                {"render_formulas", false}}}}
      .dump();
}

// OCR requests of the managed route (the run and the single-page fallback).
int ocr_requests(const testing::FakeServices& fake) {
  int count = 0;
  for (const auto& entry : fake.journal())
    if (entry.path.ends_with("/ocr") || entry.path.ends_with("/fallback"))
      ++count;
  return count;
}

Json history_row(const TempHome& home, const std::string& id) {
  auto history = run_nimbrel_cmd(home, "get_conversion_history", "{}");
  EXPECT_EQ(history.exit_code, 0) << history.err;
  for (const auto& row : Json::parse(history.out))
    if (row["id"] == id)
      return row;
  return Json();
}

// What the application does at its start about killed processes' work, on
// the home's database and export folder.
void start_as_the_application(const TempHome& home) {
  std::ostringstream quiet;
  auto db = storage::DatabaseManager::open_at(home.data_dir() / "nimbrel.db", {},
                                              storage::OpenConsole{quiet, quiet});
  ASSERT_TRUE(db) << db.error().display();
  fail_interrupted_conversions(**db);
  remove_interrupted_leftovers(home.root() / "Downloads");
}

// The history rows by the value of one of their keys.
std::map<std::string, Json> history_rows_by(const TempHome& home, const char* key) {
  auto history = run_nimbrel_cmd(home, "get_conversion_history", "{}");
  EXPECT_EQ(history.exit_code, 0) << history.err;
  std::map<std::string, Json> rows;
  for (const auto& row : Json::parse(history.out))
    rows[row[key]] = row;
  return rows;
}

// The history rows by title after the application's next start.
std::map<std::string, Json> rows_after_a_start(const TempHome& home) {
  start_as_the_application(home);
  return history_rows_by(home, "title");
}

// Starts a preparation of pages 1 to 24 and kills it once its checkpoint is
// on disk; returns the checkpoint's path (empty when none appeared).
fs::path killed_after_checkpoint(const TempHome& home) {
  const pid_t pid = start_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(1, 24));
  EXPECT_GT(pid, 0);
  if (pid <= 0)
    return {};
  const fs::path sessions = home.data_dir() / "preview_sessions";
  fs::path checkpoint;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (checkpoint.empty() && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions, ec))
      if (fs::exists(entry.path() / "pending_conversion.json"))
        checkpoint = entry.path() / "pending_conversion.json";
    if (checkpoint.empty())
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the preparation ended before it was killed";
  EXPECT_FALSE(checkpoint.empty()) << "no checkpoint appeared";
  if (checkpoint.empty())
    return {};
  EXPECT_FALSE(fs::exists(checkpoint.parent_path() / "session.json"));
  EXPECT_TRUE(Json::parse(read_file(checkpoint)).contains("raw_ocr"))
      << "killed after the OCR post-processing";
  return checkpoint;
}

TEST(PreparationHarness, KilledAfterTheCheckpointAndFinishedByRecovery) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  // Pictures on every page keep the post-processing busy with PDFium renders
  // long after the checkpoint is written.
  fake.set_scenario({{"ocr", {{"images_per_page", 1}}}});
  point_at(home, fake);
  const fs::path checkpoint = killed_after_checkpoint(home);
  ASSERT_FALSE(checkpoint.empty());
  const std::string id = checkpoint.parent_path().filename().string();

  // The next start leaves the row to the recovery: its checkpoint is there.
  start_as_the_application(home);
  auto listed = run_nimbrel_cmd(home, "list_pdf_preview_sessions", "{}");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json sessions_listed = Json::parse(listed.out);
  ASSERT_EQ(sessions_listed.size(), 1u);
  EXPECT_EQ(sessions_listed[0]["session_id"], id);
  EXPECT_EQ(sessions_listed[0]["status"], "preparing");
  EXPECT_EQ(history_row(home, id)["status"], "processing");

  const std::size_t requests_before = fake.journal().size();
  auto resumed =
      run_nimbrel_cmd(home, "resume_pdf_preview_preparation", Json{{"sessionId", id}}.dump());
  EXPECT_EQ(fake.journal().size(), requests_before) << "recovery asked a service";
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const Json summary = Json::parse(resumed.out);
  EXPECT_EQ(summary["status"], "ready");
  EXPECT_EQ(summary["session_id"], id);
  EXPECT_EQ(summary["history_id"], id);
  EXPECT_EQ(summary["page_count"], 24);
  EXPECT_EQ(history_row(home, id)["status"], "preview");
  EXPECT_EQ(ocr_requests(fake), 1);
  EXPECT_FALSE(fs::exists(checkpoint));
  EXPECT_FALSE(fs::exists(checkpoint.parent_path() / "selected-pages.pdf"));
  // The pictures were rebuilt from the saved PDF, without asking again.
  EXPECT_TRUE(fs::is_directory(checkpoint.parent_path() / "images"));
}

// Conversions on both roads killed while their OCR answer hangs, and one
// that still runs in a process of its own: the application's next start
// closes the rows of the killed ones as interrupted and leaves the running
// one's row; once that process is killed too, the start after it closes that
// row as well.
TEST(PreparationHarness, TheNextStartClosesTheRowsOfKilledConversionsOnly) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  fake.set_scenario(
      {{"faults", {{{"method", "POST"}, {"path", "/api/jobs/*/ocr"}, {"hang", true}}}}});
  point_at(home, fake);
  const pid_t direct = start_nimbrel_cmd(home, "convert_pdf_to_epub", prepare_args(1, 3, "Direct"));
  const pid_t preview =
      start_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(1, 3, "Preview"));
  const pid_t running =
      start_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(4, 6, "Running"));
  ASSERT_GT(direct, 0);
  ASSERT_GT(preview, 0);
  ASSERT_GT(running, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ocr_requests(fake) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ocr_requests(fake), 3) << "the three OCR requests did not arrive";
  EXPECT_TRUE(kill_and_reap(direct)) << "ended before it was killed";
  EXPECT_TRUE(kill_and_reap(preview)) << "ended before it was killed";

  auto rows = rows_after_a_start(home);
  ASSERT_EQ(rows.size(), 3u);
  for (const char* title : {"Direct", "Preview"}) {
    EXPECT_EQ(rows[title]["status"], "failed") << title;
    EXPECT_EQ(rows[title]["error_message"], "Conversion was interrupted") << title;
    EXPECT_TRUE(rows[title]["completed_at"].is_number()) << title;
  }
  EXPECT_EQ(rows["Running"]["status"], "processing");
  EXPECT_EQ(rows["Running"]["error_message"], nullptr);

  EXPECT_TRUE(kill_and_reap(running)) << "ended before it was killed";
  rows = rows_after_a_start(home);
  EXPECT_EQ(rows["Running"]["status"], "failed");
  EXPECT_EQ(rows["Running"]["error_message"], "Conversion was interrupted");
  // The locks of the killed processes' rows are gone with them.
  EXPECT_TRUE(fs::is_empty(home.data_dir() / "conversion_locks"));
}

// The application's start as a whole: the rows and folders of killed
// processes settled, then the Convert page's listing and the recovery of
// every session it lists as preparing. Answers the ids listed afterwards.
std::set<std::string> start_and_resume(const TempHome& home) {
  start_as_the_application(home);
  auto listed = run_nimbrel_cmd(home, "list_pdf_preview_sessions", "{}");
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (const auto& session : Json::parse(listed.out)) {
    if (session["status"] == "preparing") {
      auto resumed = run_nimbrel_cmd(home, "resume_pdf_preview_preparation",
                                     Json{{"sessionId", session["session_id"]}}.dump());
      EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    }
  }
  listed = run_nimbrel_cmd(home, "list_pdf_preview_sessions", "{}");
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> ids;
  for (const auto& session : Json::parse(listed.out))
    ids.insert(session["session_id"].get<std::string>());
  return ids;
}

// A preparation whose OCR service cannot be reached fails before its OCR
// checkpoint: its row says why, and its folder (the chosen pages' copy and
// the lock) is gone at once. A folder that such a failure left under an
// older version goes at the next start, unless it holds a checkpoint or a
// session, which stay for recovery and the editor.
TEST(PreparationHarness, AFailedPreparationLeavesNoFolderBehind) {
  TempHome home;
  pdf::testing::use_build_resources();
  std::string text(kDefaultConfigText);
  const std::string from = "landing_root = \"https://api.nimbrel.example\"";
  // The discard port of the loopback: nothing answers there.
  text.replace(text.find(from), from.size(), "landing_root = \"http://127.0.0.1:9\"");
  write_file(home.data_dir() / "config.toml", text);
  const fs::path sessions = home.data_dir() / "preview_sessions";
  std::string id;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto failed = run_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(1, 2));
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    const auto rows = history_rows_by(home, "status");
    ASSERT_TRUE(rows.contains("failed")) << failed.err;
    EXPECT_FALSE(rows.at("failed")["error_message"].get<std::string>().empty());
    id = rows.at("failed")["id"];
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(sessions, ec)) << "attempt " << attempt;
  }
  ASSERT_EQ(history_rows_by(home, "id").size(), 3u);

  struct Case {
    const char* what;
    std::vector<const char*> files;
    bool stays;
  };
  const Case cases[] = {
      {"the chosen pages and the lock", {"selected-pages.pdf", ".session.lock"}, false},
      {"an empty folder", {}, false},
      {"a checkpoint", {"selected-pages.pdf", "pending_conversion.json"}, true},
      {"a session", {"session.json"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path left = sessions / id;
    fs::create_directories(left);
    for (const char* file : c.files)
      write_file(left / file, "{}");
    start_as_the_application(home);
    EXPECT_EQ(fs::exists(left), c.stays);
    std::error_code ec;
    fs::remove_all(left, ec);
  }
}

// Preparations killed at random moments over a preparation's length, each
// followed by the application's start: every folder a preparation left is
// a session the user can open or discard, or gone (its row then says the
// conversion was interrupted); no row stays "processing" or
// "preview_preparing"; a whole session keeps no checkpoint; the direct
// conversion's work folder stays.
TEST(PreparationHarness, KilledPreparationsLeaveNothingTheUserCannotRemove) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  point_at(home, fake);
  const fs::path sessions = home.data_dir() / "preview_sessions";
  auto direct = run_nimbrel_cmd(home, "convert_pdf_to_epub", prepare_args(1, 2, "Direct"));
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  ASSERT_EQ(std::distance(fs::directory_iterator(sessions), fs::directory_iterator()), 1);
  const fs::path direct_folder = fs::directory_iterator(sessions)->path();

  // The kills are spread over the length of one whole preparation.
  const auto started = std::chrono::steady_clock::now();
  auto whole = run_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(1, 3, "Whole"));
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::mt19937 random(50);
  std::uniform_int_distribution<long> delay_us(0, took.count());
  std::map<std::string, int> left_by_kills;
  // A loaded machine starts each process later than the timed run did, so
  // most kills can land before the folder exists: the rounds go on, up to a
  // bound, until a kill has left a folder the start must remove.
  const auto enough_rounds = [&](int round) {
    return round >= 50 && (left_by_kills["a folder without a checkpoint"] > 0 || round >= 200);
  };
  for (int round = 0; !enough_rounds(round); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = start_nimbrel_cmd(home, "prepare_pdf_preview",
                                        prepare_args(1, 3, "Killed " + std::to_string(round)));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    (void)kill_and_reap(pid);
    // What this kill left: the folder of the killed preparation, the only
    // one whose row does not say "preview".
    const std::map<std::string, Json> before = history_rows_by(home, "id");
    for (const auto& entry : fs::directory_iterator(sessions)) {
      const fs::path folder = entry.path();
      const auto row = before.find(folder.filename().string());
      if (folder == direct_folder || (row != before.end() && row->second["status"] == "preview"))
        continue;
      const bool manifest = fs::exists(folder / "session.json");
      const bool checkpoint = fs::exists(folder / "pending_conversion.json");
      ++left_by_kills[manifest     ? "a whole session, its row not updated"
                      : checkpoint ? "a checkpoint"
                                   : "a folder without a checkpoint"];
    }

    const std::set<std::string> listed = start_and_resume(home);
    for (const auto& entry : fs::directory_iterator(sessions)) {
      const fs::path folder = entry.path();
      if (folder == direct_folder)
        continue;
      const std::string id = folder.filename().string();
      EXPECT_TRUE(listed.contains(id)) << id << " is left and not listed";
      EXPECT_FALSE(fs::exists(folder / "pending_conversion.json") &&
                   fs::exists(folder / "session.json"))
          << id;
    }
    EXPECT_TRUE(fs::is_directory(direct_folder));
    for (const auto& [id, row] : history_rows_by(home, "id")) {
      const std::string status = row["status"];
      EXPECT_TRUE(status == "preview" || status == "success" || status == "failed") << row;
      // A row of a session still on disk says so.
      EXPECT_EQ(status == "preview", fs::exists(sessions / id)) << row;
      if (status == "failed") {
        EXPECT_EQ(row["error_message"], "Conversion was interrupted") << row;
      }
    }
  }
  for (const auto& [left, count] : left_by_kills)
    std::cout << left << ": " << count << "\n";
  // The kills did leave folders the start had to remove.
  EXPECT_GT(left_by_kills["a folder without a checkpoint"], 0);
}

// The saved OCR answer's last page does not fit its PDF page, so its
// pictures cannot be rebuilt locally; a preparation would ask the service for
// that page again, a recovery fails instead and keeps what it has.
TEST(PreparationHarness, RecoveryNeverAsksForOcrAgain) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  fake.set_scenario({{"ocr", {{"images_per_page", 1}, {"off_aspect_pages", {23}}}}});
  point_at(home, fake);
  const fs::path checkpoint = killed_after_checkpoint(home);
  ASSERT_FALSE(checkpoint.empty());
  const std::string id = checkpoint.parent_path().filename().string();
  const std::string saved = read_file(checkpoint);
  const std::size_t requests_before = fake.journal().size();

  auto resumed =
      run_nimbrel_cmd(home, "resume_pdf_preview_preparation", Json{{"sessionId", id}}.dump());
  EXPECT_EQ(resumed.exit_code, 1);
  const std::string text = testing::last_line(resumed.err);
  EXPECT_EQ(text.rfind("Processing error: Local recovery failed: Processing error: ", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(". Saved OCR has been kept and no new OCR was requested.")) << text;
  EXPECT_EQ(fake.journal().size(), requests_before) << "recovery asked a service";
  EXPECT_EQ(read_file(checkpoint), saved);
  EXPECT_TRUE(fs::exists(checkpoint.parent_path() / "selected-pages.pdf"));
  // A failed recovery can be repeated: a start after it keeps the row too.
  start_as_the_application(home);
  EXPECT_EQ(history_row(home, id)["status"], "processing");
}

TEST(PreparationHarness, PreparedBookReadsBackPageByPage) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  point_at(home, fake);
  auto prepared = run_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(3, 10));
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  const Json summary = Json::parse(prepared.out);
  const std::string id = summary["session_id"];
  EXPECT_EQ(summary["status"], "ready");
  EXPECT_EQ(summary["page_count"], 8);
  EXPECT_EQ(summary["first_source_page"], 3);
  EXPECT_EQ(history_row(home, id)["status"], "preview");
  EXPECT_NE(prepared.err.find(R"({"event":"pdf_conversion_stage","payload":"preparing_preview"})"),
            std::string::npos);
  EXPECT_EQ(ocr_requests(fake), 1);

  std::vector<std::string> texts, htmls;
  for (int index = 0; index < 8; ++index) {
    auto page = run_nimbrel_cmd(home, "get_pdf_preview_page",
                                Json{{"sessionId", id}, {"pageIndex", index}}.dump());
    ASSERT_EQ(page.exit_code, 0) << page.err;
    const Json read = Json::parse(page.out);
    EXPECT_EQ(read["source_page_number"], 3 + index);
    std::string text, html;
    for (const auto& block : read["blocks"]) {
      text += block["plain_text"].get<std::string>() + "\n";
      html += block["preview_html"].get<std::string>() + "\n";
    }
    texts.push_back(text);
    htmls.push_back(html);
  }
  // The grammar on the book's fifth page keeps its angle brackets as text,
  // never as markup, on the page it came from.
  EXPECT_NE(texts[2].find("definitions_name {<object definition>}"), std::string::npos) << texts[2];
  EXPECT_NE(htmls[2].find("&lt;object definition&gt;"), std::string::npos) << htmls[2];
  for (const auto& html : htmls)
    EXPECT_EQ(html.find("<object definition>"), std::string::npos);
}

// The stand-in service writes the manual's larger type as headings, as the
// OCR service does. Each chapter opens a page under that page's number and
// the other pages carry "Chapter N: Title P" at their head: with them gone,
// the headings open their pages and become the book's first chapters.
TEST(PreparationHarness, AManualLosesItsPageNumbersAndKeepsItsChapters) {
  ASSERT_TRUE(fs::exists(kBook));
  TempHome home;
  testing::FakeServices fake;
  fake.set_scenario({{"ocr", {{"headings", true}}}});
  point_at(home, fake);
  auto prepared = run_nimbrel_cmd(home, "prepare_pdf_preview", prepare_args(1, 12));
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  const Json summary = Json::parse(prepared.out);
  std::vector<std::pair<int, std::string>> chapters;
  for (const auto& chapter : summary["chapters"])
    chapters.emplace_back(chapter["page_index"].get<int>(), chapter["title"].get<std::string>());
  for (const auto& expected :
       std::vector<std::pair<int, std::string>>{{3, "1 Introduction"},
                                                {4, "2 ASN.1 structure handling"},
                                                {7, "3 Utilities"},
                                                {10, "4 Function reference"}}) {
    EXPECT_NE(std::find(chapters.begin(), chapters.end(), expected), chapters.end())
        << expected.second;
  }
  // The manual's page numbers start at 1 on the PDF's fourth page.
  for (int index = 3; index < 12; ++index) {
    auto page =
        run_nimbrel_cmd(home, "get_pdf_preview_page",
                        Json{{"sessionId", summary["session_id"]}, {"pageIndex", index}}.dump());
    ASSERT_EQ(page.exit_code, 0) << page.err;
    const std::string number = std::to_string(index - 2);
    for (const auto& block : Json::parse(page.out)["blocks"]) {
      std::istringstream lines(block["plain_text"].get<std::string>());
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line, number) << "page " << index;
        EXPECT_FALSE(line.starts_with("Chapter ") && line.ends_with(" " + number))
            << "page " << index << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::preview
