// Exporting sessions that nimbrel-cmd's session mode made, through the real
// dispatcher in a process of their own; the book is checked by EPUBCheck and
// xmllint, the history and library rows by the library commands and sqlite3.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "infrastructure/json_records.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "storage/database/database_manager.hpp"
#include "test_support.hpp"
#include "testing/small_disk.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using brevane::testing::read_zip;
using brevane::testing::run_command;
using brevane::testing::shell_quote;
using brevane::testing::tool_available;
using json::Json;
using testing::kill_and_reap;
using testing::read_file;
using testing::run_nimbrel_cmd;
using testing::start_nimbrel_cmd;
using testing::TempHome;
using testing::write_file;

const fs::path kTestdata = fs::path(NIMBREL_PREVIEW_TESTDATA);
const fs::path kBookTestdata = fs::path(NIMBREL_BOOK_TESTDATA);

struct Session {
  std::string id;
  fs::path dir;
};

// The session the command line's --make-session makes of `order`; none
// when it fails.
Session run_make_session(const TempHome& home, const Json& order) {
  auto run = run_nimbrel_cmd(home, "--make-session", order.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0)
    return {};
  const std::string id = Json::parse(run.out)["session_id"];
  return {id, home.data_dir() / "preview_sessions" / id};
}

Session make_session(const TempHome& home, const std::string& title) {
  const auto pictures = home.root() / "pictures";
  fs::create_directories(pictures);
  fs::copy_file(kBookTestdata / "images" / "page.png", pictures / "p1.png",
                fs::copy_options::overwrite_existing);
  const Json order = {{"markdown", (kTestdata / "maths_and_more.md").string()},
                      {"images", pictures.string()},
                      {"title", title},
                      {"author", "Ada Example"},
                      {"source_pdf_path", "/books/maths.pdf"},
                      {"start_page", 1},
                      {"end_page", 4}};
  return run_make_session(home, order);
}

// Replaced whole, as the application writes a session's files: a page
// written in place would change the snapshot copies that share its file.
void edit_json(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json value = Json::parse(read_file(file));
  edit(value);
  testing::replace_file(file, json::to_pretty(value));
}

Json manifest_of(const Session& s) {
  return Json::parse(read_file(s.dir / "session.json"));
}

struct Call {
  int exit_code = -1;
  Json answer;
  std::string error;  // the last line of standard error
  std::string err;    // all of it
};

Call call(const TempHome& home, const std::string& command, const Json& args) {
  auto run = run_nimbrel_cmd(home, command, args.dump());
  Call c;
  c.exit_code = run.exit_code;
  c.err = run.err;
  c.error = testing::last_line(run.err);
  if (run.exit_code == 0)
    c.answer = Json::parse(run.out);
  return c;
}

Call finalize(const TempHome& home, const Session& s) {
  return call(home, "finalize_pdf_preview", {{"request", {{"session_id", s.id}}}});
}

// Finalize in this process, on the home's database and settings, with the
// seam `go_on`.
Result<ConversionResult, std::string> finalize_here(const TempHome& home, const Session& s,
                                                    const ExportSeam& go_on) {
  auto settings = init_user_settings();
  if (!settings)
    return fail(settings.error().display());
  std::ostringstream quiet;
  auto db = storage::DatabaseManager::open_at(home.data_dir() / "nimbrel.db", {},
                                              storage::OpenConsole{quiet, quiet});
  if (!db)
    return fail(db.error().display());
  return finalize_pdf_preview(**db, **settings, nullptr, {s.id}, go_on);
}

void use_export_folder(const TempHome& home, const fs::path& folder, bool reveal = true) {
  write_file(
      home.data_dir() / "settings.json",
      Json{{"output_directory", folder.string()}, {"open_folder_after_conversion", reveal}}.dump());
}

// The home's folder "books", where its exports go from now on.
fs::path export_to_books(const TempHome& home, bool reveal = true) {
  const fs::path out = home.root() / "books";
  use_export_folder(home, out, reveal);
  return out;
}

// A session titled `title`, and the folder its books go to: the home's
// "books", not opened after an export.
std::pair<Session, fs::path> make_session_exporting_to_books(const TempHome& home,
                                                             const std::string& title) {
  return {make_session(home, title), export_to_books(home, false)};
}

// The chapters of the acceptance book: levels 1, 3 and 2, on the heading
// blocks the markdown opens its pages with.
Json acceptance_chapters() {
  Json chapters = Json::array();
  const std::tuple<int, const char*, int> rows[] = {
      {0, "Numbers", 1}, {1, "Primes *in* [detail] of `<int>`", 3}, {2, "Shapes & Angles", 2}};
  for (const auto& [page, title, level] : rows) {
    chapters.push_back({{"block_order", 0},
                        {"id", "chapter-" + std::to_string(page)},
                        {"page_index", page},
                        {"block_id", "page-" + std::to_string(page) + "-block-0"},
                        {"title", title},
                        {"level", level}});
  }
  return chapters;
}

// Written straight into session.json: the state a damaged or older manifest
// could hold, which the settings command would not store.
void set_chapters(const Session& s) {
  edit_json(s.dir / "session.json", [](Json& m) { m["chapters"] = acceptance_chapters(); });
}

std::string without_blanks(std::string text) {
  text = std::regex_replace(text, std::regex(">\\s+<"), "><");
  return std::regex_replace(text, std::regex(" href=\"[^\"]*\""), "");
}

TEST(SessionExportHarness, FinalizeWritesACheckedBookAndFilesItOnce) {
  ASSERT_TRUE(tool_available("java")) << "java is not installed";
  ASSERT_TRUE(tool_available("epubcheck")) << "epubcheck is not installed";
  ASSERT_TRUE(tool_available("xmllint")) << "xmllint is not installed";
  TempHome home;
  const Session s = make_session(home, "Maths & More!");
  ASSERT_FALSE(s.id.empty());
  const Call set =
      call(home, "update_pdf_preview_settings",
           {{"request",
             {{"session_id", s.id},
              {"title", "Maths & More!"},
              {"author", "Ada Example"},
              {"chapters", acceptance_chapters()},
              {"style", {{"font_family", "sans-serif"}, {"font_size", 110}, {"line_height", 2.0}}},
              {"cover_path", (kBookTestdata / "cover.png").string()}}}});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const fs::path out = export_to_books(home);

  const Call first = finalize(home, s);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path epub = out / "Maths _ More_.epub";
  EXPECT_EQ(first.answer, (Json{{"success", true},
                                {"message", "EPUB generated successfully"},
                                {"file_path", epub.string()},
                                {"filename", "Maths _ More_.epub"}}));
  ASSERT_TRUE(fs::is_regular_file(epub));
  const Json reveal = {{"opener", "reveal_file"}, {"target", fs::canonical(epub).string()}};
  EXPECT_NE(first.err.find(json::to_compact(reveal)), std::string::npos) << first.err;

  const auto check = run_command("java -jar \"$(command -v epubcheck)\" " + shell_quote(epub));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("No errors or warnings detected"), std::string::npos) << check.output;
  const auto book = read_zip(epub);
  int linted = 0;
  std::string nav, css, chapters;
  for (const auto& [name, data] : book.files) {
    if (name.ends_with("nav.xhtml"))
      nav = data;
    if (name.ends_with(".css"))
      css = data;
    if (!name.ends_with(".xhtml"))
      continue;
    if (name.find("chapter") != std::string::npos)
      chapters += data;
    const fs::path unpacked = home.root() / "unpacked" / name;
    write_file(unpacked, data);
    const auto lint = run_command("xmllint --noout " + shell_quote(unpacked.string()) + " 2>&1");
    EXPECT_EQ(lint.exit_code, 0) << name << "\n" << lint.output;
    ++linted;
  }
  EXPECT_GE(linted, 4);
  // Level 3 under 1, then level 2 under 1 again: the contents nest as marked.
  EXPECT_NE(without_blanks(nav).find(
                "<ol><li><a>Numbers</a><ol><li><a>Primes *in* "
                "[detail] of `&lt;int&gt;`</a></li><li><a>Shapes &amp; Angles</a></li></ol>"
                "</li></ol>"),
            std::string::npos)
      << nav;
  EXPECT_TRUE(css.ends_with(".preview-toc-anchor { display: none !important; }") ||
              css.ends_with(".preview-toc-anchor { display: none !important; }\n"))
      << css;
  EXPECT_NE(
      css.find("body { font-family: sans-serif; font-size: 110%; line-height: 2.0; }\n"
               "h1, h2, h3, h4, h5, h6 { font-family: inherit; }\n"
               "p { margin: 0; text-indent: 1.5em; }\n"
               "h1 + p, h2 + p, h3 + p, h4 + p, h5 + p, h6 + p, li p, blockquote p { text-indent: "
               "0; }\n"
               ".preview-toc-anchor { display: none !important; }"),
      std::string::npos)
      << css;
  EXPECT_NE(chapters.find("<table"), std::string::npos);
  // The listing in a list item keeps its blank line (a line feed, written
  // or as a reference) and shows no markup.
  EXPECT_NE(std::regex_replace(chapters, std::regex("&#10;"), "\n")
                .find("#include &lt;assert.h&gt;\n\nint main(void)"),
            std::string::npos)
      << chapters;
  EXPECT_EQ(chapters.find("&lt;p&gt;"), std::string::npos) << chapters;
  EXPECT_TRUE(book.files.contains("OEBPS/cover.png"));
  EXPECT_FALSE(book.files.contains("OEBPS/title.xhtml"));
  EXPECT_NE(read_file(s.dir / "content.md")
                .find("### Primes \\*in\\* \\[detail\\] of \\`\\<int>\\` "
                      "{.chapter-marker .preview-toc-anchor}\n\n"),
            std::string::npos);

  // Committed from the exported state and ready for the next round.
  const Json manifest = manifest_of(s);
  EXPECT_EQ(manifest["status"], "ready");
  EXPECT_EQ(Json::parse(read_file(s.dir / "committed" / "session.json"))["cover_file"],
            "cover/cover.png");

  // Exported again under a new title: the same library row is refreshed.
  edit_json(s.dir / "session.json", [](Json& m) { m["title"] = "Maths, Again"; });
  const Call second = finalize(home, s);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.answer["filename"], "Maths_ Again.epub");
  const Json library = call(home, "get_ebooks_library", Json::object()).answer;
  ASSERT_EQ(library.size(), 1u) << library;
  EXPECT_EQ(library[0]["title"], "Maths, Again");
  EXPECT_EQ(library[0]["file_path"], (out / "Maths_ Again.epub").string());
  EXPECT_EQ(library[0]["file_size"], fs::file_size(out / "Maths_ Again.epub"));
  EXPECT_EQ(library[0]["conversion_history_id"], s.id);
  const Json history = call(home, "get_conversion_history", Json::object()).answer;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "success");
  EXPECT_EQ(history[0]["title"], "Maths, Again");
  EXPECT_EQ(history[0]["filename"], "Maths_ Again.epub");
}

// A cover whose file is gone gives a title page; discarding the session
// afterwards keeps the book and its library row and fails the history row.
TEST(SessionExportHarness, DiscardAfterAnExportKeepsTheBookAndItsLibraryRow) {
  TempHome home;
  const Session s = make_session(home, "Kept");
  ASSERT_FALSE(s.id.empty());
  edit_json(s.dir / "session.json", [](Json& m) { m["cover_file"] = "cover/cover.png"; });
  const fs::path out = export_to_books(home);
  const Call exported = finalize(home, s);
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto names = read_zip(out / "Kept.epub").names;
  EXPECT_NE(std::find(names.begin(), names.end(), "OEBPS/title.xhtml"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "OEBPS/cover.png"), names.end());

  const Call discarded = call(home, "discard_pdf_preview", {{"sessionId", s.id}});
  ASSERT_EQ(discarded.exit_code, 0) << discarded.err;
  EXPECT_EQ(discarded.answer, nullptr);
  EXPECT_FALSE(fs::exists(s.dir));
  EXPECT_TRUE(fs::is_regular_file(out / "Kept.epub"));
  const Json row = call(home, "get_conversion_history", Json::object()).answer[0];
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_message"], "preview_discarded");
  EXPECT_EQ(call(home, "get_ebooks_library", Json::object()).answer.size(), 1u);
}

// Refusals before or during the build: the session is ready again (or left
// as it was), no book is written and the history row keeps "preview".
TEST(SessionExportHarness, RefusedExportsLeaveTheSessionEditable) {
  struct Case {
    const char* what;
    std::function<void(const Session&)> edit;
    std::string error;  // a prefix of the answered error
    const char* status_after;
  };
  const auto each_page = [](const Session& s, const std::function<void(Json&)>& edit) {
    for (int page = 0; page < 4; ++page)
      edit_json(s.dir / "pages" / fmt::format("page_{:05}.json", page), edit);
  };
  const Case cases[] = {
      {"every page excluded",
       [&](const Session& s) { each_page(s, [](Json& p) { p["excluded"] = true; }); },
       "Bad Request: Keep at least one page of content before exporting", "ready"},
      {"blank title",
       [](const Session& s) {
         edit_json(s.dir / "session.json", [](Json& m) { m["title"] = " "; });
       },
       "Bad Request: Book title is required", "ready"},
      {"not ready",
       [](const Session& s) {
         edit_json(s.dir / "session.json", [](Json& m) { m["status"] = "exported"; });
       },
       "Bad Request: Preview session is not ready to export", "exported"},
      {"unsupported style",
       [](const Session& s) {
         edit_json(s.dir / "session.json", [](Json& m) { m["style"]["font_size"] = 95; });
       },
       "Bad Request: Unsupported font size", "ready"},
      {"chapter on a missing block",
       [](const Session& s) {
         edit_json(s.dir / "session.json",
                   [](Json& m) { m["chapters"][0]["block_id"] = "page-0-block-9"; });
       },
       "Bad Request: Invalid chapter target", "ready"},
      {"inlined picture",
       [](const Session& s) {
         edit_json(s.dir / "pages" / "page_00003.json", [](Json& p) {
           p["blocks"][0]["export_html"] = "<p><img src=\"data:image/png;base64,AA\"/></p>";
         });
       },
       "Bad Request: Preview image data was not normalized before export", "ready"},
      {"content.md cannot be replaced",
       [](const Session& s) { fs::create_directories(s.dir / "content.md" / "in-the-way"); },
       "File operation error: Failed to write preview content: ", "ready"},
      {"export folder is a file",
       [](const Session& s) { write_file(s.dir.parent_path().parent_path() / "blocked", "x"); },
       "File operation error: ", "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const Session s = make_session(home, "Refused");
    set_chapters(s);
    const bool blocked_folder = std::string(c.what) == "export folder is a file";
    const fs::path out = blocked_folder ? home.data_dir() / "blocked" : home.root() / "books";
    use_export_folder(home, out);
    c.edit(s);
    const Call run = finalize(home, s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error.substr(0, c.error.size()), c.error) << run.error;
    EXPECT_EQ(manifest_of(s)["status"], c.status_after);
    EXPECT_FALSE(fs::exists(out / "Refused.epub"));
    EXPECT_EQ(call(home, "get_conversion_history", Json::object()).answer[0]["status"], "preview");
    EXPECT_EQ(run.err.find("\"opener\""), std::string::npos);
  }
}

// The database steps after the book is written, failed through sqlite3: the
// book stays, the session is ready again, and the history row says what the
// library holds.
// A failure the user is told of leaves no book without its rows in the
// export folder, and the session editable.
TEST(SessionExportHarness, DatabaseFailuresAfterTheBuildTakeTheBookBackAndKeepTheSession) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  struct Case {
    const char* what;
    std::string sql;
    std::string error;
    const char* history_status;  // nullptr: no row
  };
  const Case cases[] = {
      {"history row deleted", "DELETE FROM conversion_history;",
       "Not Found: Conversion history {id} not found", nullptr},
      {"library insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON ebooks_library BEGIN SELECT RAISE(ABORT, 'disk "
       "full'); END;",
       "Internal Error: Database insert failed: ", "preview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const Session s = make_session(home, "Stored");
    const fs::path out = export_to_books(home);
    const auto db = home.data_dir() / "nimbrel.db";
    ASSERT_EQ(
        run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(c.sql)).exit_code, 0);
    const Call run = finalize(home, s);
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = std::regex_replace(c.error, std::regex("\\{id\\}"), s.id);
    EXPECT_EQ(run.error.substr(0, error.size()), error) << run.error;
    EXPECT_FALSE(fs::exists(out / "Stored.epub"));
    const auto note = read_exported_book_note(s.id);
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->publishing);
    EXPECT_EQ(manifest_of(s)["status"], "ready");
    EXPECT_EQ(run.err.find("\"opener\""), std::string::npos);
    const Json history = call(home, "get_conversion_history", Json::object()).answer;
    if (c.history_status == nullptr) {
      EXPECT_TRUE(history.empty());
      continue;
    }
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], c.history_status);
    EXPECT_EQ(history[0]["file_path"], nullptr);
    EXPECT_EQ(call(home, "get_ebooks_library", Json::object()).answer, Json::array());
  }
}

std::string sql(const TempHome& home, const std::string& statement) {
  const auto db = home.data_dir() / "nimbrel.db";
  const auto run =
      run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(statement));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

// The history rows with their library rows: titles, status, paths and size.
std::string export_rows(const TempHome& home) {
  return sql(home,
             "SELECT h.title || ' ' || h.status || ' ' || ifnull(h.file_path, '-') || ' ' || "
             "ifnull(e.title, '-') || ' ' || ifnull(e.file_path, '-') || ' ' || "
             "ifnull(e.file_size, '-') FROM conversion_history h LEFT JOIN ebooks_library e ON "
             "e.conversion_history_id = h.id;");
}

// The ids of history rows that say "success" while the library has no book
// of their conversion.
std::string successes_without_a_book(const TempHome& home) {
  return sql(home,
             "SELECT id FROM conversion_history h WHERE status = 'success' AND NOT EXISTS "
             "(SELECT 1 FROM ebooks_library e WHERE e.conversion_history_id = h.id);");
}

// What cut-off writes leave: the temporaries and snapshot copies of the
// session folder, the books' temporaries in the export folder.
std::vector<std::string> stray_files(const Session& s, const fs::path& out) {
  std::vector<std::string> found;
  for (const char* sub :
       {"", "pages", "cover", "draft/pages", "draft/cover", "committed/pages", "committed/cover"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s.dir / sub, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp") || name.find("-next-") != std::string::npos ||
          name.find("-previous-") != std::string::npos)
        found.push_back(entry.path().string());
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp"))
      found.push_back(entry.path().string());
  }
  return found;
}

// Finalize killed while it files the book: a trigger keeps the library
// insert busy for seconds, after the history row's update. The two rows
// change together, so the history row does not say "success" without its
// book, and the book is not in the export folder yet; the session was
// committed before, so the opening after it files the book, and the next
// export replaces it.
TEST(SessionExportHarness, AFinalizeKilledBetweenItsTwoRowsChangesNeither) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  TempHome home;
  const Session s = make_session(home, "Killed");
  const fs::path out = export_to_books(home, false);
  sql(home,
      "CREATE TRIGGER slow BEFORE INSERT ON ebooks_library BEGIN SELECT count(*) FROM (WITH "
      "RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) SELECT x "
      "FROM c); END;");
  const pid_t pid = start_nimbrel_cmd(home, "finalize_pdf_preview",
                                      Json{{"request", {{"session_id", s.id}}}}.dump());
  ASSERT_GT(pid, 0);
  // The book waits under its temporary name while the session is committed
  // and the rows are written.
  const auto waiting = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out, ec))
      if (entry.path().filename().string().ends_with(".tmp"))
        return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(waiting());
  // The commit and the database steps follow at once; the insert then runs for seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(kill_and_reap(pid)) << "finalize ended before it was killed";
  EXPECT_EQ(successes_without_a_book(home), "");
  EXPECT_EQ(sql(home, "SELECT status FROM conversion_history;"), "preview\n");
  EXPECT_FALSE(fs::exists(out / "Killed.epub"));
  sql(home, "DROP TRIGGER slow;");

  const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.answer["status"], "ready");
  EXPECT_EQ(sql(home, "SELECT status FROM conversion_history;"), "success\n");
  EXPECT_TRUE(fs::exists(out / "Killed.epub"));
  const Call again = finalize(home, s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(sql(home, "SELECT status FROM conversion_history;"), "success\n");
  EXPECT_EQ(successes_without_a_book(home), "");
}

// Finalize killed at random moments over its length, beside a file of the
// user's that takes the book's first name: after the kill and the
// application's next start, and again after one opening, neither the session
// folder nor the export folder holds a temporary or a snapshot copy, no
// "success" lacks its book, and the books in the export folder are those
// the library names.
TEST(SessionExportHarness, AKilledFinalizeLeavesNothingBehindAfterOneOpening) {
  TempHome home;
  const Session s = make_session(home, "Randomly Killed");
  const fs::path out = export_to_books(home, false);
  fs::create_directories(out);
  write_file(out / "Randomly Killed.epub", "the user's own file");
  const auto books_agree = [&] {
    std::set<std::string> in_folder;
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().filename() != "Randomly Killed.epub")
        in_folder.insert(entry.path().string());
    std::set<std::string> filed;
    std::istringstream rows(sql(home, "SELECT file_path FROM ebooks_library;"));
    for (std::string line; std::getline(rows, line);)
      filed.insert(line);
    EXPECT_EQ(in_folder, filed);
    EXPECT_EQ(read_file(out / "Randomly Killed.epub"), "the user's own file");
  };
  const Json args = {{"request", {{"session_id", s.id}}}};
  // The kills are spread over the length of one finalize here.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(finalize(home, s).exit_code, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::mt19937 random(2024);
  std::uniform_int_distribution<long> delay_us(0, took.count());
  std::ostringstream quiet;
  auto db = storage::DatabaseManager::open_at(home.data_dir() / "nimbrel.db", {},
                                              storage::OpenConsole{quiet, quiet});
  ASSERT_TRUE(db) << db.error().display();
  int rounds_with_strays = 0;
  // Most of a run writes nothing: on a busy machine 30 kills may all miss the
  // writes, so the rounds go on (up to 150) until one has landed inside one.
  int round = 0;
  for (; round < 30 || (rounds_with_strays == 0 && round < 150); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = start_nimbrel_cmd(home, "finalize_pdf_preview", args.dump());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    (void)kill_and_reap(pid);
    if (!stray_files(s, out).empty())
      ++rounds_with_strays;
    EXPECT_EQ(successes_without_a_book(home), "");
    // The application's start, in its order.
    fail_interrupted_conversions(**db);
    adopt_interrupted_exports(**db);
    remove_interrupted_leftovers(out);
    // The start alone cleans up; the opening would clean this folder itself.
    const auto after_start = stray_files(s, out);
    ASSERT_TRUE(after_start.empty()) << "left after the start: " << after_start.front();
    books_agree();
    const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    const auto strays = stray_files(s, out);
    ASSERT_TRUE(strays.empty()) << strays.front();
    books_agree();
  }
  std::cout << "rounds with strays before the start: " << rounds_with_strays << " of " << round
            << "\n";
  // The kills did land inside writes: the start had something to remove.
  EXPECT_GT(rounds_with_strays, 0);
}

// The chapter documents of a book, one after the other.
std::string book_text(const fs::path& epub) {
  std::string text;
  for (const auto& [name, data] : read_zip(epub).files)
    if (name.ends_with(".xhtml"))
      text += data;
  return text;
}

// Every name in the folder, temporaries included, sorted.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file each session's history and library rows name: the same one, and
// that it is there.
std::map<std::string, std::string> files_of_sessions(const TempHome& home) {
  std::map<std::string, std::string> files;
  for (const auto& row : call(home, "get_conversion_history", Json::object()).answer) {
    EXPECT_EQ(row["status"], "success") << row;
    EXPECT_EQ(fs::path(row["file_path"].get<std::string>()).filename().string(), row["filename"]);
    files[row["id"]] = row["file_path"];
  }
  const Json library = call(home, "get_ebooks_library", Json::object()).answer;
  EXPECT_EQ(library.size(), files.size());
  for (const auto& book : library) {
    EXPECT_EQ(book["file_path"], files[book["conversion_history_id"]]) << book;
    EXPECT_EQ(book["filename"], fs::path(book["file_path"].get<std::string>()).filename().string());
    EXPECT_EQ(book["file_size"], fs::file_size(book["file_path"].get<std::string>()));
  }
  return files;
}

// A page changed as the editor's save changes it: the file replaced whole.
void replace_page_text(const Session& s, int index, const std::string& text) {
  const fs::path page = s.dir / "pages" / fmt::format("page_{:05}.json", index);
  Json value = Json::parse(read_file(page));
  value["blocks"][1]["preview_html"] = "<p>" + text + "</p>";
  value["blocks"][1]["export_html"] = "<p>" + text + "</p>";
  value["blocks"][1]["plain_text"] = text;
  const fs::path temporary = page.parent_path() / ".tmpEDITED";
  write_file(temporary, json::to_pretty(value));
  fs::rename(temporary, page);
}

// A second export whose library write is refused: the user is told, the
// first export's book is still there byte for byte, its rows are as they
// were, and nothing files the new book later. The session was committed
// before the rows, so the edit is what the next opening shows and the next
// export's book holds.
TEST(SessionExportHarness, ARefusedLibraryWriteLeavesTheEarlierBookAndRows) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  TempHome home;
  const auto [s, out] = make_session_exporting_to_books(home, "Again");
  ASSERT_FALSE(s.id.empty());
  ASSERT_EQ(finalize(home, s).exit_code, 0);
  const fs::path book = out / "Again.epub";
  const std::string earlier_book = read_file(book);
  const auto rows = [&] { return export_rows(home); };
  const std::string earlier_rows = rows();
  replace_page_text(s, 0, "Edited before the export");
  // A new title: the rows would name a new book.
  edit_json(s.dir / "session.json", [](Json& m) { m["title"] = "Again Later"; });
  sql(home,
      "CREATE TRIGGER refuse BEFORE UPDATE ON ebooks_library BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END;");
  const Call run = finalize(home, s);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error.rfind("Internal Error: Database update failed: ", 0), 0u) << run.error;
  EXPECT_TRUE(read_file(book) == earlier_book);
  EXPECT_EQ(rows(), earlier_rows);
  EXPECT_EQ(folder_names(out), std::vector<std::string>{"Again.epub"});
  sql(home, "DROP TRIGGER refuse;");

  const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(read_file(book) == earlier_book);
  EXPECT_EQ(rows(), earlier_rows);
  const Call again = finalize(home, s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.answer["filename"], "Again Later.epub");
  EXPECT_NE(book_text(out / "Again Later.epub").find("Edited before the export"),
            std::string::npos);
}

// An export cut off after its book appeared, found first by the Convert
// page's listing: the listing files the book and commits the session as the
// opening and the start do, so the committed state is the book's.
TEST(SessionExportHarness, TheListingFilesAndCommitsAnExportCutOffAfterItsBook) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  const std::pair<ExportStep, const char*> steps[] = {
      {ExportStep::book_noted, "book noted"},
      {ExportStep::session_exported, "session exported"},
      {ExportStep::book_published, "book published"},
  };
  for (const auto& [step, step_name] : steps) {
    SCOPED_TRACE(step_name);
    TempHome home;
    // Cut off before its session says "exported", the export counts as
    // failed: its book never appears.
    const bool appeared = step != ExportStep::book_noted;
    const auto [s, out] = make_session_exporting_to_books(home, "Listed");
    ASSERT_FALSE(s.id.empty());
    replace_page_text(s, 0, "Edited before the export");
    ASSERT_FALSE(finalize_here(home, s, [&](ExportStep at) { return at != step; }));
    // A second export refused meanwhile leaves the first one's book alone.
    // Once its book is published the session is committed and ready.
    if (step != ExportStep::book_published) {
      const Call refused = finalize(home, s);
      EXPECT_EQ(refused.error, "Bad Request: Preview session is not ready to export");
    }
    EXPECT_EQ(fs::exists(out / "Listed.epub"), step == ExportStep::book_published);
    const Call listed = call(home, "list_pdf_preview_sessions", Json::object());
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    ASSERT_EQ(listed.answer.size(), 1u) << listed.answer;
    EXPECT_EQ(listed.answer[0]["status"], "ready");
    EXPECT_EQ(manifest_of(s)["status"], "ready");
    EXPECT_EQ(fs::exists(out / "Listed.epub"), appeared);
    EXPECT_EQ(sql(home, "SELECT status || ' ' || ifnull(file_path, '-') FROM conversion_history;"),
              appeared ? "success " + (out / "Listed.epub").string() + "\n" : "preview -\n");
    EXPECT_EQ(sql(home, "SELECT file_path FROM ebooks_library;"),
              appeared ? (out / "Listed.epub").string() + "\n" : "");
    // Committed: the edit is what an opening puts back.
    EXPECT_EQ(read_file(s.dir / "committed" / "pages" / "page_00000.json")
                      .find("Edited before the export") != std::string::npos,
              appeared);
  }
}

// Exports on a data folder with a little more free space each time, so that
// each of the export's writes in turn meets the full disk (the note, the
// manifest, the commit's copies, the rows), then the next opening with the
// space back. A book the user was told of is in the library, its file in
// the export folder and its edit in the committed session; a failure leaves
// the rows as they were and the session's earlier book byte for byte, and
// nothing is filed later. The session's next export replaces its own book.
TEST(SessionExportHarness, OnAFullDiskTheAnswerAndTheLibraryAgreeAfterTheNextOpening) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  if (!testing::SmallDisk::available()) {
    if (testing::rerun_with_own_mounts())
      return;
    GTEST_SKIP() << "a tmpfs cannot be mounted here (no root, no user namespace)";
  }
  ASSERT_TRUE(tool_available("pdftoppm")) << "pdftoppm is not installed";
  TempHome pictures;
  ASSERT_EQ(run_command("pdftoppm -png -r 100 -f 1 -l 1 -singlefile " +
                        shell_quote("/usr/share/doc/libtasn1-doc/libtasn1.pdf") + " " +
                        shell_quote((pictures.root() / "cover").string()))
                .exit_code,
            0);
  const fs::path cover = pictures.root() / "cover.png";
  std::map<std::string, int> outcomes;
  for (const bool exported_before : {false, true}) {
    int successes_in_a_row = 0;
    for (std::uint64_t free_blocks = 0; successes_in_a_row < 3 && free_blocks < 200;
         ++free_blocks) {
      SCOPED_TRACE(fmt::format("{} free blocks, {}", free_blocks,
                               exported_before ? "a second export" : "the first export"));
      TempHome home;
      testing::SmallDisk disk(home.root() / "data", "16M");
      ASSERT_TRUE(disk.mounted());
      const Session s = make_session(home, "Full");
      ASSERT_FALSE(s.id.empty());
      // A cover of some blocks: the commit's copy of it needs more room than
      // the rows, so that the disk fills at the commit too.
      const Call covered = call(home, "update_pdf_preview_settings",
                                {{"request",
                                  {{"session_id", s.id},
                                   {"title", "Full"},
                                   {"author", nullptr},
                                   {"chapters", Json::array()},
                                   {"style", manifest_of(s)["style"]},
                                   {"cover_path", cover.string()}}}});
      ASSERT_EQ(covered.exit_code, 0) << covered.err;
      const fs::path out = export_to_books(home, false);
      const std::string book = (out / "Full.epub").string();
      if (exported_before) {
        ASSERT_EQ(finalize(home, s).exit_code, 0);
      }
      const std::string earlier_book = exported_before ? read_file(book) : std::string();
      const auto rows = [&] { return export_rows(home); };
      const std::string earlier_rows = rows();
      replace_page_text(s, 0, "Edited before the export");
      ASSERT_TRUE(disk.leave_free(free_blocks));
      const Call run = finalize(home, s);
      const std::string rows_at_once = rows();
      disk.free_all();
      const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
      ASSERT_EQ(opened.exit_code, 0) << opened.err;

      const bool edit_kept = read_file(s.dir / "committed" / "pages" / "page_00000.json")
                                 .find("Edited before the export") != std::string::npos;
      // What the user was told stays true after the opening.
      EXPECT_EQ(rows(), rows_at_once) << run.error;
      EXPECT_EQ(successes_without_a_book(home), "");
      const bool had_book = exported_before || run.exit_code == 0;
      EXPECT_EQ(fs::exists(out) ? folder_names(out) : std::vector<std::string>{},
                had_book ? std::vector<std::string>{"Full.epub"} : std::vector<std::string>{})
          << run.error;
      if (run.exit_code == 0) {
        ++successes_in_a_row;
        ++outcomes["success"];
        EXPECT_EQ(run.answer["file_path"], book);
        EXPECT_EQ(rows_at_once,
                  fmt::format("Full success {} Full {} {}\n", book, book, fs::file_size(book)));
        EXPECT_NE(book_text(book).find("Edited before the export"), std::string::npos);
        EXPECT_TRUE(edit_kept);
      } else {
        successes_in_a_row = 0;
        // No new row, and the earlier book as it was.
        EXPECT_EQ(rows_at_once, earlier_rows) << run.error;
        if (exported_before) {
          EXPECT_TRUE(read_file(book) == earlier_book) << run.error;
        }
        const bool at_the_rows = run.error.find("Database") != std::string::npos;
        const bool at_the_commit = run.error.find("Failed to copy") != std::string::npos;
        ++outcomes[at_the_rows     ? "failed at the rows"
                   : at_the_commit ? "failed at the commit"
                                   : "failed before"];
      }
      // The session's next export replaces its own book, never "(2)".
      const Call again = finalize(home, s);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_EQ(again.answer["filename"], "Full.epub");
      EXPECT_EQ(folder_names(out), std::vector<std::string>{"Full.epub"});
      EXPECT_EQ(sql(home, "SELECT file_path FROM ebooks_library;"), book + "\n");
      // The edit the opening kept (the committed state) is in the next book.
      EXPECT_EQ(book_text(book).find("Edited before the export") != std::string::npos, edit_kept);
    }
  }
  for (const auto& [outcome, count] : outcomes)
    std::cout << outcome << ": " << count << "\n";
  // The sweep did meet the disk before the commit, at the commit and at the rows.
  EXPECT_GT(outcomes["failed before"], 0);
  EXPECT_GT(outcomes["failed at the commit"], 0);
  EXPECT_GT(outcomes["failed at the rows"], 0);
}

// Two books of one title, beside a file of the user's: each takes a name no
// file had, a second export of either replaces its own book only, and
// removing one of them with its file leaves the other.
TEST(SessionExportHarness, BooksOfOneTitleKeepTheirOwnFiles) {
  TempHome home;
  const Session first = make_session(home, "Same");
  const Session second = make_session(home, "Same");
  ASSERT_FALSE(first.id.empty());
  ASSERT_FALSE(second.id.empty());
  const fs::path out = export_to_books(home, false);
  write_file(out / "Same.epub", "the user's own file");

  const auto export_of = [&](const Session& s) {
    const Call run = finalize(home, s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.answer["file_path"], (out / run.answer["filename"].get<std::string>()).string());
    return run.answer.value("filename", "");
  };
  EXPECT_EQ(export_of(first), "Same (2).epub");
  EXPECT_EQ(export_of(second), "Same (3).epub");
  // Its inode, so that its replacement shows (a file written over it would
  // be another book, the user's).
  struct stat before {};
  ASSERT_EQ(::stat((out / "Same (2).epub").c_str(), &before), 0);
  EXPECT_EQ(export_of(second), "Same (3).epub");
  EXPECT_EQ(export_of(first), "Same (2).epub");
  EXPECT_EQ(folder_names(out),
            (std::vector<std::string>{"Same (2).epub", "Same (3).epub", "Same.epub"}));
  EXPECT_EQ(read_file(out / "Same.epub"), "the user's own file");
  struct stat after {};
  ASSERT_EQ(::stat((out / "Same (2).epub").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_TRUE(read_file(out / "Same (2).epub").starts_with("PK"));
  auto files = files_of_sessions(home);
  EXPECT_EQ(files[first.id], (out / "Same (2).epub").string());
  EXPECT_EQ(files[second.id], (out / "Same (3).epub").string());

  // Its own file stays its own even with the plain name free again.
  fs::remove(out / "Same.epub");
  EXPECT_EQ(export_of(first), "Same (2).epub");

  std::string first_ebook;
  for (const auto& book : call(home, "get_ebooks_library", Json::object()).answer)
    if (book["conversion_history_id"] == first.id)
      first_ebook = book["id"];
  const Call deleted =
      call(home, "delete_ebook_from_library", {{"ebookId", first_ebook}, {"deleteFile", true}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(folder_names(out), std::vector<std::string>{"Same (3).epub"});
  EXPECT_EQ(call(home, "get_ebooks_library", Json::object()).answer.size(), 1u);
}

// Finalizes of one title in processes of their own, all at once: every book
// gets a file of its own, whichever process renames first.
TEST(SessionExportHarness, ProcessesExportingOneTitleAtOnceWriteABookEach) {
  TempHome home;
  const fs::path out = export_to_books(home, false);
  std::vector<Session> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(make_session(home, "Rush"));
    ASSERT_FALSE(sessions.back().id.empty());
  }
  std::vector<pid_t> pids;
  for (const auto& s : sessions)
    pids.push_back(start_nimbrel_cmd(home, "finalize_pdf_preview",
                                     Json{{"request", {{"session_id", s.id}}}}.dump()));
  for (const pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"Rush (2).epub", "Rush (3).epub",
                                                         "Rush (4).epub", "Rush.epub"}));
  std::set<std::string> named;
  for (const auto& [id, file] : files_of_sessions(home))
    named.insert(file);
  EXPECT_EQ(named.size(), 4u);
}

// A title whose sanitized name alone is over the file system's limit: the
// book is written, under a cut name that is still whole UTF-8.
TEST(SessionExportHarness, ALongTitleStillGivesABookWhoseNameFits) {
  TempHome home;
  const auto [s, out] = make_session_exporting_to_books(home, "Long");
  ASSERT_FALSE(s.id.empty());
  for (const auto& [what, title] : testing::long_titles()) {
    SCOPED_TRACE(what);
    edit_json(s.dir / "session.json", [&](Json& m) { m["title"] = title; });
    const Call run = finalize(home, s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string filename = run.answer["filename"];
    EXPECT_LE(filename.size(), 255u);
    EXPECT_TRUE(unicode::is_valid_utf8(filename));
    EXPECT_TRUE(fs::is_regular_file(out / filename));
    const Json row = call(home, "get_conversion_history", Json::object()).answer[0];
    EXPECT_EQ(row["filename"], filename);
    EXPECT_EQ(row["title"], title);
  }
}

TEST(SessionExportHarness, WithoutAnExportFolderTheBookGoesToTheDesktopsDownloadsFolder) {
  TempHome home;
  const Session s = make_session(home, "Livre");
  ASSERT_FALSE(s.id.empty());
  const fs::path user_dirs = home.root() / ".config" / "user-dirs.dirs";
  write_file(user_dirs,
             "# This file is written by xdg-user-dirs-update\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  const fs::path named = home.root() / "Téléchargements";
  // No settings file at all, then an export folder of blanks: both unset.
  for (const bool blank_setting : {false, true}) {
    if (blank_setting)
      write_file(home.data_dir() / "settings.json",
                 Json{{"output_directory", "   "}, {"open_folder_after_conversion", false}}.dump());
    const Call run = finalize(home, s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.answer["file_path"], (named / "Livre.epub").string()) << blank_setting;
    EXPECT_TRUE(fs::is_regular_file(named / "Livre.epub"));
    EXPECT_FALSE(fs::exists(home.root() / "Downloads")) << "a Downloads folder was created";
  }
  // Without the desktop's file: the Downloads folder in the home.
  fs::remove(user_dirs);
  const Call fallback = finalize(home, s);
  ASSERT_EQ(fallback.exit_code, 0) << fallback.err;
  EXPECT_EQ(fallback.answer["file_path"], (home.root() / "Downloads" / "Livre.epub").string());
}

TEST(SessionExportHarness, RequestIsReadAsObjectOrArray) {
  TempHome home;
  const Session s = make_session(home, "Shapes");
  export_to_books(home, false);
  const Call as_array = call(home, "finalize_pdf_preview", {{"request", Json::array({s.id})}});
  ASSERT_EQ(as_array.exit_code, 0) << as_array.err;
  EXPECT_EQ(as_array.answer["filename"], "Shapes.epub");
  EXPECT_EQ(as_array.err.find("\"opener\""), std::string::npos) << "revealed though switched off";

  const std::pair<Json, const char*> refusals[] = {
      {Json::object(), "missing field `session_id`"},
      {"text", "struct FinalizePreviewRequest"},
      {{{"session_id", 5}}, "invalid type"},
  };
  for (const auto& [request, reason] : refusals) {
    const Call run = call(home, "finalize_pdf_preview", {{"request", request}});
    EXPECT_EQ(run.error.rfind("invalid args `request` for command `finalize_pdf_preview`: ", 0), 0u)
        << run.error;
    EXPECT_NE(run.error.find(reason), std::string::npos) << run.error;
  }
  const Call bad_id = call(home, "finalize_pdf_preview", {{"request", {{"session_id", "../x"}}}});
  EXPECT_EQ(bad_id.error, "Bad Request: Invalid preview session ID");
}

// The one library book of the home; null when there is none.
Json only_library_book(const TempHome& home) {
  const Json library = call(home, "get_ebooks_library", Json::object()).answer;
  EXPECT_LE(library.size(), 1u) << library;
  return library.empty() ? Json() : library[0];
}

void remove_from_library(const TempHome& home, bool delete_file) {
  const Json book = only_library_book(home);
  ASSERT_TRUE(book.is_object());
  const Call deleted = call(home, "delete_ebook_from_library",
                            {{"ebookId", book["id"]}, {"deleteFile", delete_file}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
}

// What may become of the book at its path between two exports. The second
// export replaces it only while the library still files it there and it is
// the very file the session wrote; any other file there is the user's and
// stays, byte for byte, and the book takes a free name beside it. A session
// exported before it noted its book is judged by the library alone.
TEST(SessionExportHarness, OnlyTheBookTheSessionWroteIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const TempHome&, const Session&, const fs::path&)> change;
    bool replaced;
  };
  const auto users_file = [](const fs::path& book) { write_file(book, "the user's own file"); };
  const auto without_note = [](const Session& s) {
    fs::remove(s.dir / std::string(kExportedBookFileName));
  };
  const Case cases[] = {
      {"left as it was", [](const TempHome&, const Session&, const fs::path&) {}, true},
      {"removed from the library with its file, then the user's file saved under its name",
       [&](const TempHome& home, const Session&, const fs::path& book) {
         remove_from_library(home, true);
         users_file(book);
       },
       false},
      {"removed from the library, its file kept",
       [](const TempHome& home, const Session&, const fs::path&) {
         remove_from_library(home, false);
       },
       false},
      {"deleted by hand, then the user's file saved under its name",
       [&](const TempHome&, const Session&, const fs::path& book) {
         fs::remove(book);
         users_file(book);
       },
       false},
      {"written over by another program",
       [&](const TempHome&, const Session&, const fs::path& book) { users_file(book); }, false},
      {"exported before the book was noted",
       [&](const TempHome&, const Session& s, const fs::path&) { without_note(s); }, true},
      {"exported before the book was noted, then removed from the library",
       [&](const TempHome& home, const Session& s, const fs::path&) {
         without_note(s);
         remove_from_library(home, false);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const auto [s, out] = make_session_exporting_to_books(home, "Mine");
    ASSERT_FALSE(s.id.empty());
    ASSERT_EQ(finalize(home, s).answer["filename"], "Mine.epub");
    c.change(home, s, out / "Mine.epub");
    const std::string there = read_file(out / "Mine.epub");

    const Call again = finalize(home, s);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const std::string name = c.replaced ? "Mine.epub" : "Mine (2).epub";
    EXPECT_EQ(again.answer["filename"], name);
    if (c.replaced) {
      EXPECT_EQ(folder_names(out), std::vector<std::string>{"Mine.epub"});
    } else {
      EXPECT_EQ(folder_names(out), (std::vector<std::string>{"Mine (2).epub", "Mine.epub"}));
      EXPECT_TRUE(read_file(out / "Mine.epub") == there) << "the user's file changed";
    }
    EXPECT_EQ(only_library_book(home)["file_path"], (out / name).string());
    // The new book is the session's own from now on.
    EXPECT_EQ(finalize(home, s).answer["filename"], name);
    EXPECT_EQ(folder_names(out).size(), c.replaced ? 1u : 2u);
  }
}

// Finalize in this process, stopped by the seam after `step` as a kill
// there would stop it; returns the database it used.
std::shared_ptr<storage::DatabaseManager> finalize_stopped_after(const TempHome& home,
                                                                 const Session& s,
                                                                 ExportStep step) {
  auto settings = init_user_settings();
  EXPECT_TRUE(settings) << settings.error().display();
  static std::ostringstream quiet;
  auto db = storage::DatabaseManager::open_at(home.data_dir() / "nimbrel.db", {},
                                              storage::OpenConsole{quiet, quiet});
  EXPECT_TRUE(db) << db.error().display();
  if (!settings || !db)
    return nullptr;
  const auto stopped = finalize_pdf_preview(**db, **settings, nullptr, {s.id},
                                            [&](ExportStep at) { return at != step; });
  EXPECT_FALSE(stopped);
  if (!stopped) {
    EXPECT_NE(stopped.error().find(kExportStopped), std::string::npos) << stopped.error();
  }
  return std::move(db).value();
}

// Where a test stops an export, and what the home holds after the next
// opening or start: the book that appeared has its history and library rows
// and the session is ready; no row names a missing file; the next export
// replaces that book and writes no second one.
TEST(SessionExportHarness, AnExportStoppedBetweenItsStepsLeavesNoBookWithoutItsRows) {
  ASSERT_TRUE(tool_available("sqlite3")) << "sqlite3 is not installed";
  const std::pair<ExportStep, const char*> steps[] = {
      {ExportStep::book_noted, "book noted"},
      {ExportStep::book_published, "book published"},
      {ExportStep::session_exported, "session exported"},
      {ExportStep::rows_recorded, "rows recorded"},
      {ExportStep::session_committed, "session committed"},
  };
  for (const bool exported_before : {false, true}) {
    for (const auto& [step, step_name] : steps) {
      for (const bool by_opening : {true, false}) {
        SCOPED_TRACE(std::string(step_name) + (by_opening ? ", then opened" : ", then started") +
                     (exported_before ? ", a second export" : ", the first export"));
        TempHome home;
        const auto [s, out] = make_session_exporting_to_books(home, "Same");
        ASSERT_FALSE(s.id.empty());
        if (exported_before) {
          ASSERT_EQ(finalize(home, s).exit_code, 0);
        }
        // A page saved and not kept as a draft: the export takes it, and a
        // finished or adopted export keeps it.
        edit_json(s.dir / "pages" / "page_00000.json", [](Json& page) {
          page["blocks"][1]["preview_html"] = "<p>Edited before the export</p>";
          page["blocks"][1]["export_html"] = "<p>Edited before the export</p>";
          page["blocks"][1]["plain_text"] = "Edited before the export";
        });

        const auto db = finalize_stopped_after(home, s, step);
        ASSERT_TRUE(db);

        if (by_opening) {
          const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
          ASSERT_EQ(opened.exit_code, 0) << opened.err;
          EXPECT_EQ(opened.answer["status"], "ready");
        } else {
          // What the application's start runs, then the Convert page's listing.
          fail_interrupted_conversions(*db);
          adopt_interrupted_exports(*db);
          remove_interrupted_leftovers(out);
          ASSERT_EQ(call(home, "list_pdf_preview_sessions", Json::object()).exit_code, 0);
        }
        const bool appeared = exported_before || step != ExportStep::book_noted;
        EXPECT_EQ(folder_names(out),
                  appeared ? std::vector<std::string>{"Same.epub"} : std::vector<std::string>{});
        EXPECT_EQ(successes_without_a_book(home), "");
        EXPECT_EQ(sql(home, "SELECT file_path FROM ebooks_library;"),
                  appeared ? (out / "Same.epub").string() + "\n" : "");
        EXPECT_EQ(
            sql(home, "SELECT status || ' ' || ifnull(file_path, '-') FROM conversion_history;"),
            appeared ? "success " + (out / "Same.epub").string() + "\n" : "preview -\n");
        EXPECT_EQ(manifest_of(s)["status"], "ready");
        // The book that appeared was made from the edited page, and the
        // session opens with it.
        if (appeared && step != ExportStep::book_noted) {
          const Call page =
              call(home, "get_pdf_preview_page", {{"sessionId", s.id}, {"pageIndex", 0}});
          ASSERT_EQ(page.exit_code, 0) << page.err;
          EXPECT_NE(page.answer.dump().find("Edited before the export"), std::string::npos);
        }

        const Call again = finalize(home, s);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.answer["filename"], "Same.epub");
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"Same.epub"});
        EXPECT_EQ(sql(home, "SELECT file_path FROM ebooks_library;"),
                  (out / "Same.epub").string() + "\n");
        EXPECT_EQ(successes_without_a_book(home), "");
      }
    }
  }
}

// A session of `pages` pages, each a heading and two paragraphs.
Session make_long_session(const TempHome& home, int pages, const std::string& title) {
  std::string markdown;
  for (int i = 1; i <= pages; ++i)
    markdown += fmt::format(
        "<!--NIMBREL_PAGE:{}-->\n\n## Section {}\n\nFirst paragraph of page {}.\n\nLast "
        "paragraph of page {}.\n\n",
        i, i, i, i);
  const fs::path source = home.root() / "long.md";
  write_file(source, markdown);
  const Json order = {
      {"markdown", source.string()},          {"title", title},  {"author", nullptr},
      {"source_pdf_path", "/books/long.pdf"}, {"start_page", 1}, {"end_page", pages}};
  return run_make_session(home, order);
}

// The first paragraph of a page saved through the editor's command.
void save_paragraph(const TempHome& home, const Session& s, int page, const std::string& text) {
  Json stored = Json::parse(read_file(s.dir / "pages" / fmt::format("page_{:05}.json", page)));
  stored["blocks"][1]["preview_html"] = stored["blocks"][1]["export_html"] = "<p>" + text + "</p>";
  stored["blocks"][1]["plain_text"] = text;
  const Call saved =
      call(home, "save_pdf_preview_page", {{"request", {{"session_id", s.id}, {"page", stored}}}});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
}

// An opening, a draft save and a page save in other processes while an
// export (in this process) is under way, held after its session says
// "exported" and before its commit: each waits for the export, then runs on
// the committed session, or, when the export holds the session longer than
// it waits, is refused; none takes the working copy back under the export.
// The edit made before the export is in the committed state and in the next
// export's book.
TEST(SessionExportHarness, CommandsOfOtherProcessesWaitForARunningExport) {
  struct Case {
    const char* what;
    std::chrono::milliseconds hold;
    bool refused;
  };
  const Case cases[] = {
      {"an export shorter than the wait", std::chrono::milliseconds(400), false},
      {"an export longer than the wait", kExportWait + std::chrono::milliseconds(1500), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const auto [s, out] = make_session_exporting_to_books(home, "Waited");
    ASSERT_FALSE(s.id.empty());
    replace_page_text(s, 0, "Edited before the export");
    std::vector<std::future<Call>> others;
    const Json page = Json::parse(read_file(s.dir / "pages" / "page_00001.json"));
    const auto finalized = finalize_here(home, s, [&](ExportStep at) {
      if (at != ExportStep::session_exported)
        return true;
      others.push_back(std::async(std::launch::async, [&] {
        return call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
      }));
      others.push_back(std::async(std::launch::async, [&] {
        return call(home, "save_pdf_preview_draft", {{"sessionId", s.id}});
      }));
      others.push_back(std::async(std::launch::async, [&] {
        return call(home, "save_pdf_preview_page",
                    {{"request", {{"session_id", s.id}, {"page", page}}}});
      }));
      // The Convert page's listing does not wait: it shows the session
      // and leaves its status to the export.
      const Call listed = call(home, "list_pdf_preview_sessions", Json::object());
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_EQ(manifest_of(s)["status"], "exported");
      std::this_thread::sleep_for(c.hold);
      return true;
    });
    ASSERT_TRUE(finalized) << finalized.error();
    ASSERT_EQ(others.size(), 3u);
    for (auto& other : others) {
      const Call answer = other.get();
      if (c.refused) {
        EXPECT_EQ(answer.exit_code, 1);
        EXPECT_EQ(answer.error, "Bad Request: Preview session is being exported");
      } else {
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
      }
    }
    EXPECT_EQ(manifest_of(s)["status"], "ready");
    for (const char* copy : {"pages", "committed/pages"}) {
      EXPECT_NE(read_file(s.dir / copy / "page_00000.json").find("Edited before the export"),
                std::string::npos)
          << copy;
    }
    const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    const Call again = finalize(home, s);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(book_text(out / "Waited.epub").find("Edited before the export"), std::string::npos);
  }
}

// An export stopped after each of its steps and each step of its commit, on
// a short and a long book, with and without a draft: once its book has
// appeared, the next opening shows the pages the book was made from, and the
// next export's book holds them. Stopped before, the opening shows the
// saved state, as after any export that failed.
TEST(SessionExportHarness, AnExportStoppedAtAnyStepKeepsWhatItsBookWasMadeFrom) {
  const std::pair<ExportStep, const char*> steps[] = {
      {ExportStep::book_noted, "book noted"},
      {ExportStep::book_published, "book published"},
      {ExportStep::session_exported, "session exported"},
      {ExportStep::rows_recorded, "rows recorded"},
      {ExportStep::committed_retaken, "committed retaken"},
      {ExportStep::draft_removed, "draft removed"},
      {ExportStep::session_committed, "session committed"},
  };
  for (const int pages : {12, 200}) {
    for (const bool with_draft : {false, true}) {
      for (const auto& [step, step_name] : steps) {
        SCOPED_TRACE(fmt::format("{} pages, {}, stopped after: {}", pages,
                                 with_draft ? "a draft" : "no draft", step_name));
        TempHome home;
        const Session s = make_long_session(home, pages, "Seam");
        ASSERT_FALSE(s.id.empty());
        const fs::path out = export_to_books(home, false);
        const int last = pages - 1;
        if (with_draft) {
          save_paragraph(home, s, 0, "Kept as a draft");
          save_paragraph(home, s, last, "Kept as a draft at the end");
          ASSERT_EQ(call(home, "save_pdf_preview_draft", {{"sessionId", s.id}}).exit_code, 0);
        }
        save_paragraph(home, s, 0, "Edited before the export");
        save_paragraph(home, s, last, "Edited at the end before the export");

        const auto db = finalize_stopped_after(home, s, step);
        ASSERT_TRUE(db);

        const bool appeared = step != ExportStep::book_noted;
        const std::string first = appeared     ? "Edited before the export"
                                  : with_draft ? "Kept as a draft"
                                               : "First paragraph of page 1.";
        const std::string end = appeared     ? "Edited at the end before the export"
                                : with_draft ? "Kept as a draft at the end"
                                             : fmt::format("First paragraph of page {}.", pages);
        const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
        ASSERT_EQ(opened.exit_code, 0) << opened.err;
        EXPECT_EQ(opened.answer["status"], "ready");
        for (const auto& [page, text] : {std::pair{0, first}, std::pair{last, end}}) {
          const Call shown =
              call(home, "get_pdf_preview_page", {{"sessionId", s.id}, {"pageIndex", page}});
          ASSERT_EQ(shown.exit_code, 0) << shown.err;
          EXPECT_EQ(shown.answer["blocks"][1]["plain_text"], text) << "page " << page;
        }
        // Opened once more: the state stays, whatever the first opening
        // had to finish.
        ASSERT_EQ(call(home, "get_pdf_preview_session", {{"sessionId", s.id}}).exit_code, 0);
        const Call again = finalize(home, s);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        const std::string book = book_text(out / again.answer["filename"].get<std::string>());
        EXPECT_NE(book.find(first), std::string::npos);
        EXPECT_NE(book.find(end), std::string::npos);
      }
    }
  }
}

// A command's run, killed when it has not ended within its limit.
struct TimedRun {
  bool ended = false;  // on its own, within the limit
  int exit_code = -1;
  std::string error;  // the last line of standard error
  std::chrono::milliseconds took{0};
  long max_rss_kib = 0;
};

TimedRun run_within(const TempHome& home, const std::string& command, const Json& args,
                    std::chrono::seconds limit) {
  const fs::path out = home.root() / "timed-out";
  const fs::path err = home.root() / "timed-err";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = testing::spawn_nimbrel_cmd(
      command, args.dump(),
      {{"HOME", home.root().string()}, {"XDG_DATA_HOME", (home.root() / "data").string()}}, out,
      err, home.root());
  TimedRun run;
  if (pid < 0)
    return run;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      run.max_rss_kib = usage.ru_maxrss;
      run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.ended = true;
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.max_rss_kib = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.error = testing::last_line(read_file(err));
  return run;
}

// A FIFO or a link to /dev/zero at a record of the data folder: every
// command that reads it answers at once, in little memory, and one that
// needs the record says which file is not a regular file of its folder,
// never following the link or waiting for a writer.
TEST(SessionExportHarness, ARecordThatIsAFifoOrADeviceIsRefusedAtOnce) {
  struct Row {
    const char* what;
    const char* record;  // below the session folder, or "data/…" below the data folder
    const char* command;
    const char* error;  // a part of the last line of standard error; empty: any answer
  };
  const Row rows[] = {
      {"finalize", "session.json", "finalize_pdf_preview",
       "Failed to read preview session: session.json is not a regular file of the session"},
      {"finalize", "exported_book.json", "finalize_pdf_preview", ""},
      {"the listing", "session.json", "list_pdf_preview_sessions", ""},
      {"the listing", "pending_conversion.json", "list_pdf_preview_sessions", ""},
      {"the library's listing", "session.json", "get_pdf_history_items", ""},
      {"the library's listing", "committed/session.json", "get_pdf_history_items", ""},
      {"the page", "session.json", "get_pdf_preview_page",
       "Failed to read preview session: session.json is not a regular file of the session"},
      {"the page", "pages/page_00000.json", "get_pdf_preview_page",
       "Page 1 of the book is not a regular file of the session"},
      {"the opening", "session.json", "get_pdf_preview_session", ""},
      {"the opening", "committed/session.json", "get_pdf_preview_session", ""},
      {"the opening", "exported_book.json", "get_pdf_preview_session", ""},
      {"the start", "data/settings.json", "get_app_version",
       "Failed to initialize user settings: I/O error: settings.json is not a regular file of "
       "the data folder"},
      {"the start", "data/config.toml", "get_app_version",
       "is not a regular file of the data folder"},
  };
  constexpr long kMaxRssKib = 300 * 1024;
  for (const auto& row : rows) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(fmt::format("{} with {} a {}", row.what, row.record,
                               fifo ? "FIFO" : "link to /dev/zero"));
      TempHome home;
      const auto [s, out] = make_session_exporting_to_books(home, "Planted");
      ASSERT_FALSE(s.id.empty());
      // The note is there as an export leaves it.
      ASSERT_EQ(finalize(home, s).exit_code, 0);
      ASSERT_EQ(call(home, "get_pdf_preview_session", {{"sessionId", s.id}}).exit_code, 0);
      const std::string_view record = row.record;
      const fs::path at = record.starts_with("data/")
                              ? home.data_dir() / std::string(record.substr(5))
                              : s.dir / std::string(record);
      if (record == "pending_conversion.json")
        fs::remove(s.dir / "session.json");  // the listing falls back to the checkpoint
      fs::remove(at);
      if (fifo)
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      else
        fs::create_symlink("/dev/zero", at);

      const Json args = std::string_view(row.command) == "finalize_pdf_preview"
                            ? Json{{"request", {{"session_id", s.id}}}}
                        : std::string_view(row.command) == "get_pdf_preview_page"
                            ? Json{{"sessionId", s.id}, {"pageIndex", 0}}
                        : std::string_view(row.command) == "get_pdf_preview_session"
                            ? Json{{"sessionId", s.id}}
                            : Json::object();
      const TimedRun run = run_within(home, row.command, args, std::chrono::seconds(5));
      EXPECT_TRUE(run.ended) << "still running after " << run.took.count() << " ms";
      EXPECT_LT(run.max_rss_kib, kMaxRssKib);
      if (*row.error != '\0') {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.error.find(row.error), std::string::npos) << run.error;
      }
    }
  }
}

// A session.json that is a link to a manifest outside, of the same id, is
// not the session's: the export refuses it and files no book under the
// outside title, the page view refuses it too, and the opening puts the
// committed manifest back in its place.
TEST(SessionExportHarness, ALinkedManifestIsNotFollowed) {
  TempHome home;
  const auto [s, out] = make_session_exporting_to_books(home, "Own title");
  ASSERT_FALSE(s.id.empty());
  const fs::path outside = home.root() / "outside.json";
  Json manifest = manifest_of(s);
  manifest["title"] = "Outside title";
  write_file(outside, json::to_pretty(manifest));
  fs::remove(s.dir / "session.json");
  fs::create_symlink(outside, s.dir / "session.json");

  const Call run = finalize(home, s);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error,
            "File operation error: Failed to read preview session: session.json is not a regular "
            "file of the session");
  EXPECT_FALSE(fs::exists(out / "Outside title.epub"));
  EXPECT_FALSE(fs::exists(out / "Own title.epub"));
  const Call page = call(home, "get_pdf_preview_page", {{"sessionId", s.id}, {"pageIndex", 0}});
  EXPECT_EQ(page.exit_code, 1);
  const Call listed = call(home, "list_pdf_preview_sessions", Json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.answer.dump().find("Outside title"), std::string::npos);

  const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.answer["title"], "Own title");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.dir / "session.json")));
  const Call again = finalize(home, s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(fs::exists(out / "Own title.epub"));
  EXPECT_EQ(read_file(outside).find("Own title"), std::string::npos);
}

// A picture the book shows, flipped between the session's own file and a
// link to a file outside while exports run: each export either refuses the
// picture or puts the session's own bytes in the book, never the outside
// ones (the check and the read are one open).
TEST(SessionExportHarness, APictureSwappedDuringExportsPutsNoOutsideByteInABook) {
  constexpr int kHomes = 3;
  constexpr int kExportsEach = 20;
  std::atomic<int> books{0}, refused{0}, outside_books{0};
  std::vector<std::thread> runs;
  for (int h = 0; h < kHomes; ++h) {
    runs.emplace_back([&, h] {
      TempHome home;
      const auto [s, out] = make_session_exporting_to_books(home, fmt::format("Swapped {}", h));
      ASSERT_FALSE(s.id.empty());
      const fs::path picture = s.dir / "images" / "p1.png";
      const std::string own = read_file(picture);
      // Bytes of the same kind that are not the session's.
      const fs::path outside = home.root() / "outside.png";
      std::string foreign = own;
      foreign.append("outside bytes that must never reach a book");
      write_file(outside, foreign);
      const fs::path own_copy = home.root() / "own.png";
      write_file(own_copy, own);

      std::atomic<bool> done{false};
      std::thread flipper([&] {
        const fs::path link = s.dir / "images" / ".flip-link";
        const fs::path file = s.dir / "images" / ".flip-file";
        for (bool to_link = true; !done; to_link = !to_link) {
          std::error_code ec;
          if (to_link) {
            fs::remove(link, ec);
            fs::create_symlink(outside, link, ec);
            fs::rename(link, picture, ec);
          } else {
            fs::copy_file(own_copy, file, fs::copy_options::overwrite_existing, ec);
            fs::rename(file, picture, ec);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      for (int i = 0; i < kExportsEach; ++i) {
        const Call run = finalize(home, s);
        if (run.exit_code != 0) {
          EXPECT_NE(run.error.find("shows a picture that is not a regular file of the session"),
                    std::string::npos)
              << run.err;
          ++refused;
          continue;
        }
        ++books;
        const fs::path book = out / run.answer["filename"].get<std::string>();
        for (const auto& [name, data] : read_zip(book).files) {
          if (data.find("outside bytes that must never reach a book") != std::string::npos)
            ++outside_books;
        }
      }
      done = true;
      flipper.join();
    });
  }
  for (auto& run : runs)
    run.join();
  EXPECT_EQ(books + refused, kHomes * kExportsEach);
  EXPECT_GT(books, 0);
  EXPECT_EQ(outside_books, 0) << "of " << books << " books";
}

// Entries planted in a session that are not its own regular files: the
// export fails naming the page (or the cover), nothing outside goes into a
// book, the session is ready again and still opens; the opening puts the
// snapshot's page back in place of a planted page.
TEST(SessionExportHarness, AnExportTakesOnlyTheSessionsOwnRegularFiles) {
  struct Case {
    const char* what;
    std::function<void(const Session&, const fs::path& outside)> plant;
    std::string error;
    bool opening_mends;  // the opening puts the snapshot's page back
  };
  const auto link_in_place = [](const fs::path& entry, const fs::path& target) {
    fs::remove_all(entry);
    fs::create_symlink(target, entry);
  };
  const Case cases[] = {
      {"a page linked to a file outside",
       [&](const Session& s, const fs::path& outside) {
         link_in_place(s.dir / "pages" / "page_00001.json", outside / "page.json");
       },
       "File operation error: Page 2 of the book is not a regular file of the session", true},
      {"a page that is a FIFO",
       [](const Session& s, const fs::path&) {
         const fs::path page = s.dir / "pages" / "page_00001.json";
         fs::remove(page);
         ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0);
       },
       "File operation error: Page 2 of the book is not a regular file of the session", true},
      {"a picture linked to a file outside",
       [&](const Session& s, const fs::path& outside) {
         link_in_place(s.dir / "images" / "p1.png", outside / "p1.png");
       },
       "File operation error: Page 3 of the book shows a picture that is not a regular file of "
       "the session: images/p1.png",
       false},
      {"the pictures folder linked to a folder outside",
       [&](const Session& s, const fs::path& outside) { link_in_place(s.dir / "images", outside); },
       "File operation error: Page 3 of the book shows a picture that is not a regular file of "
       "the session: images/p1.png",
       false},
      {"the cover linked to a file outside",
       [&](const Session& s, const fs::path& outside) {
         edit_json(s.dir / "session.json", [](Json& m) { m["cover_file"] = "cover/cover.png"; });
         fs::create_directories(s.dir / "cover");
         link_in_place(s.dir / "cover" / "cover.png", outside / "p1.png");
       },
       "File operation error: The cover is not a regular file of the session: cover/cover.png",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const auto [s, out] = make_session_exporting_to_books(home, "Planted");
    ASSERT_FALSE(s.id.empty());
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    fs::copy_file(kBookTestdata / "images" / "page.png", outside / "p1.png");
    Json page = Json::parse(read_file(s.dir / "pages" / "page_00001.json"));
    page["blocks"][1]["export_html"] = "<p>Text from outside the session</p>";
    write_file(outside / "page.json", json::to_pretty(page));
    c.plant(s, outside);

    const Call run = finalize(home, s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error, c.error);
    EXPECT_FALSE(fs::exists(out / "Planted.epub"));
    EXPECT_EQ(manifest_of(s)["status"], "ready");

    const Call opened = call(home, "get_pdf_preview_session", {{"sessionId", s.id}});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    if (!c.opening_mends)
      continue;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.dir / "pages" / "page_00001.json")));
    const Call again = finalize(home, s);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const std::string book = book_text(out / "Planted.epub");
    EXPECT_EQ(book.find("Text from outside the session"), std::string::npos);
    EXPECT_NE(book.find("A prime has exactly two divisors."), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::preview
