// Start-up as the application runs it: through the command harness, and the
// clean-up of interrupted work in the test's own process.

#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "infrastructure/app_version.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/unicode_text.hpp"
#include "main/startup.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

using testing::run_nimbrel_cmd;
using testing::TempHome;

// Checks what a start does to a home folder: the files it creates or leaves alone, the lines it
// prints and its exit code. Tests that call run_nimbrel_cmd seed files in a fresh TempHome, run a
// command and compare output and files; running it again on the same home shows what one start
// leaves for the next. The two notice tests start nothing: they build a StartupFailure by hand and
// check the words made from it. The last test makes the calls itself, in the order
// run_startup_steps, install_logger, clean_up_interrupted_work, because the clean-up needs the
// database and settings that the steps put in the handle.
TEST(Startup, FirstStartCreatesDefaultsAndASecondStartChangesNothing) {
  TempHome home;
  // The argument `extra` is one the answer does not depend on; passing it must not make the
  // command fail.
  auto first = run_nimbrel_cmd(home, "get_app_version", R"({"extra":1})");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Standard output has to hold the JSON answer and its line feed and nothing more, so the start's
  // own lines are looked for on standard error.
  EXPECT_EQ(first.out, "\"" + std::string(kAppVersion) + "\"\n");
  EXPECT_NE(first.err.find("✅ Default config file generated successfully"), std::string::npos);
  const auto config = home.data_dir() / "config.toml";
  const auto settings = home.data_dir() / "settings.json";
  EXPECT_EQ(testing::read_file(config), kDefaultConfigText);
  const std::string settings_text = testing::read_file(settings);
  EXPECT_EQ(settings_text.back(), '\n');
  // This pins the layout of the default settings as well as their presence: 16 lines, the last one
  // ended too. A change to how the defaults are written shows up here.
  EXPECT_EQ(std::count(settings_text.begin(), settings_text.end(), '\n'), 16);

  // The same home is used again, so this start takes the branch for a config file that is already
  // there.
  auto second = run_nimbrel_cmd(home, "health_check");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "\"Desktop app is running normally\"\n");
  EXPECT_NE(second.err.find("✅ Config file already exists at: "), std::string::npos);
  // Whole texts are compared, so a start that merely loads a file and writes it back in another
  // form fails here too.
  EXPECT_EQ(testing::read_file(config), kDefaultConfigText);
  EXPECT_EQ(testing::read_file(settings), settings_text);
}

// With no config.toml in the data folder yet, one in the working folder is copied there instead of
// the defaults being generated. The text differs from the defaults in one value, because an
// unchanged copy could not be told from a generated file.
TEST(Startup, CopiesAConfigFromTheWorkingFolderFirst) {
  TempHome home;
  const auto work = home.root() / "work";
  std::string custom(kDefaultConfigText);
  // 14 is the length of `level = "info"`. If the default text no longer holds that line, find
  // gives npos and replace throws, so the test cannot go on with an unchanged text.
  custom.replace(custom.find("level = \"info\""), 14, "level = \"DEBUG\"");
  testing::write_file(work / "config.toml", custom);
  auto r = run_nimbrel_cmd(home, "get_app_version", "{}", work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("✅ Config file copied successfully"), std::string::npos);
  EXPECT_EQ(testing::read_file(home.data_dir() / "config.toml"), custom);
}

// A folder passes for an existing config.toml by name but cannot be copied as a file, which makes
// the copy step fail without any change to permissions.
TEST(Startup, AFolderNamedConfigTomlFailsTheCopyAndLeavesNoTarget) {
  TempHome home;
  const auto work = home.root() / "work";
  std::filesystem::create_directories(work / "config.toml");
  auto r = run_nimbrel_cmd(home, "get_app_version", "{}", work);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to initialize config: Failed to copy config file: "),
            std::string::npos)
      << r.err;
  // An empty copy would fail every later start, even once the folder is gone.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.toml"));
  // With the folder gone and the same home kept, a second start succeeds only if the failed one
  // left nothing in the data folder that blocks it.
  std::filesystem::remove(work / "config.toml");
  auto again = run_nimbrel_cmd(home, "get_app_version", "{}", work);
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

// One file is damaged per block, each in its own home, so the settings step and the config step
// fail independently. In both, the file must keep its exact bytes, since it may hold the user's
// only copy of their choices.
TEST(Startup, DamagedFilesStopTheStartWithExitCodeOneAndStayUnchanged) {
  {
    TempHome home;
    // A lone opening brace is JSON that ends too early, so the parser fails rather than a check of
    // some value.
    testing::write_file(home.data_dir() / "settings.json", "{");
    auto r = run_nimbrel_cmd(home, "get_app_version");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Failed to initialize user settings: Parse Error: Failed to parse "
                         "settings.json: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::read_file(home.data_dir() / "settings.json"), "{");
    // A failed start gives no answer at all, so a caller reading standard output cannot take part
    // of one for a result.
    EXPECT_TRUE(r.out.empty());
  }
  {
    TempHome home;
    std::string bad(kDefaultConfigText);
    // 256 is one past the largest u8, 255. The file is still well-formed TOML, so it is the range
    // check that has to refuse it. 13 is the length of `toc_depth = 1`.
    bad.replace(bad.find("toc_depth = 1"), 13, "toc_depth = 256");
    testing::write_file(home.data_dir() / "config.toml", bad);
    auto r = run_nimbrel_cmd(home, "get_app_version");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Failed to initialize config: invalid value: integer `256`, expected u8"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::read_file(home.data_dir() / "config.toml"), bad);
    // Config is the first step and settings the last, so a config failure must end the start
    // before the default settings are written.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  }
}

// Both commands fail after a start that went well, so exit code 1 here comes from the dispatcher
// and not from a start-up step.
TEST(Startup, HarnessAnswersTheDispatcherTexts) {
  TempHome home;
  // Command names are matched with their case: `health_check` exists, this spelling does not.
  auto unknown = run_nimbrel_cmd(home, "Health_Check");
  EXPECT_EQ(unknown.exit_code, 1);
  // The start's own lines come first on standard error. Cutting at the last "Command" drops them
  // and still demands that nothing follows the message.
  EXPECT_EQ(unknown.err.substr(unknown.err.rfind("Command")), "Command Health_Check not found\n");
  auto missing = run_nimbrel_cmd(home, "reveal_file_in_folder");
  EXPECT_EQ(missing.exit_code, 1);
  // The argument is reported by its camel-case key, the one a caller has to send.
  EXPECT_NE(missing.err.find("invalid args `filePath` for command `reveal_file_in_folder`: command "
                             "reveal_file_in_folder missing required key filePath\n"),
            std::string::npos);
}

// The window's words for each failing step: the file by name, the step's
// line, and advice that fits where the file stands.
TEST(Startup, TheNoticeOfAFailedStepNamesTheFileAndWhatToDo) {
  TempHome home;
  const auto there = home.data_dir() / "nimbrel.db";
  // The content does not matter: startup_notice only asks whether something stands at the path and
  // does not open it.
  testing::write_file(there, "cut");
  // Neither the file nor its folder is made, which leads to the advice about a folder that cannot
  // be written to.
  const auto missing = home.root() / "not-made" / "settings.json";
  // A link that stopped the start is the file to move, wherever it points.
  const auto linked = home.data_dir() / "settings.json";
  // The link's target does not exist. A check that followed the link would find nothing and give
  // the folder advice; symlink_status looks at the link itself, so the advice to move the file is
  // expected.
  std::filesystem::create_symlink(home.root() / "nowhere", linked);
  // The cases cover each file kind and each state of the path: a file, nothing there, a dangling
  // link, and no path at all, where no advice can be given and the details are the message alone.
  const struct {
    StartupFile file;
    std::optional<std::filesystem::path> path;
    std::string text;
    std::string advice;  // after the step's line and an empty line; empty: none
  } cases[] = {
      {StartupFile::database, there,
       "Nimbrel cannot start: its library database nimbrel.db could not be opened.",
       "The file is " + there.string() +
           ".\nMove it to another folder, or delete it, and start Nimbrel again: it then starts "
           "with an empty library; the books' EPUB files on disk are not touched."},
      {StartupFile::settings, missing,
       "Nimbrel cannot start: its settings file settings.json could not be loaded.",
       "Check that the folder " + missing.parent_path().string() +
           " can be written to, then start Nimbrel again."},
      {StartupFile::settings, linked,
       "Nimbrel cannot start: its settings file settings.json could not be loaded.",
       "The file is " + linked.string() +
           ".\nMove it to another folder, or delete it, and start Nimbrel again: it then starts "
           "with the default settings."},
      {StartupFile::config, std::nullopt,
       "Nimbrel cannot start: its configuration file config.toml could not be loaded.", ""},
  };
  for (const auto& c : cases) {
    // The message is short and has no quote characters, so with_short_quotes returns it unchanged
    // and the details can be compared in full.
    const StartupFailure failure{kExitStartupFailed, c.file, c.path, "Failed to initialize: x"};
    const StartupNotice notice = startup_notice(failure);
    EXPECT_EQ(notice.title, "Nimbrel cannot start");
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.details,
              c.advice.empty() ? failure.message : failure.message + "\n\n" + c.advice);
  }
  EXPECT_EQ(testing::read_file(there), "cut");
}

// A damaged file's value that the reader's message quotes is cut for the
// window after 200 characters; the rest of the message, the step's line on
// standard error and the advice stay whole.
TEST(Startup, TheNoticeQuotesAtMost200CharactersOfTheFile) {
  const std::string a200(200, 'a');
  // std::string's count constructor repeats a single char, while "é" is two bytes in UTF-8 and an
  // escaped quote is two characters.
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
      out += piece;
    return out;
  };
  const struct {
    const char* what;
    std::string message;
    std::string shown;
  } cases[] = {
      {"a 60,000-character value",
       "invalid type: string \"" + std::string(60000, 'a') + "\", expected u16 at line 1",
       "invalid type: string \"" + a200 + "…\", expected u16 at line 1"},
      {"exactly 200", "string \"" + a200 + "\" here", "string \"" + a200 + "\" here"},
      {"characters, not bytes", "\"" + repeat("é", 300) + "\"", "\"" + repeat("é", 200) + "…\""},
      {"an escape is one character and is not split", "\"" + std::string(199, 'a') + "\\u0001bbb\"",
       "\"" + std::string(199, 'a') + "\\u0001…\""},
      {"an escaped quote does not end the quote", "\"" + repeat("\\\"", 250) + "\" end",
       "\"" + repeat("\\\"", 200) + "…\" end"},
      {"a quote the message ends in", "cut \"" + std::string(300, 'b'),
       "cut \"" + std::string(200, 'b') + "…"},
      {"each of two quotes",
       "\"" + std::string(201, 'c') + "\" and \"" + std::string(201, 'd') + "\"",
       "\"" + std::string(200, 'c') + "…\" and \"" + std::string(200, 'd') + "…\""},
      {"the parser's last read text",
       "invalid string: missing closing quote; last read: '\"" + std::string(30000, 'a') + "'",
       "invalid string: missing closing quote; last read: '\"" + std::string(199, 'a') + "…'"},
      {"an apostrophe inside a single quote",
       "last read: '\"O'Brien " + std::string(300, 'f') + "'",
       "last read: '\"O'Brien " + std::string(191, 'f') + "…'"},
      {"no quote, 1000 characters", std::string(1000, 'e'), std::string(1000, 'e')},
      {"no quote, longer", std::string(5000, 'e'), std::string(1000, 'e') + "…"},
  };
  TempHome home;
  // The file has to exist so that the notice ends in the "The file is" advice, which the checks
  // below use to find where the message stops.
  const auto there = home.data_dir() / "settings.json";
  testing::write_file(there, "{");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(with_short_quotes(c.message), c.shown);
    const StartupFailure failure{kExitStartupFailed, StartupFile::settings, there,
                                 "Failed to initialize user settings: " + c.message};
    const StartupNotice notice = startup_notice(failure);
    // The expected text is worked out from the full message, not taken from c.shown, because the
    // prefix counts toward the limit of 1000. The case of exactly 1000 letters is uncut by itself
    // but grows to 1036 here and is cut.
    EXPECT_EQ(notice.details.substr(0, notice.details.find("\n\nThe file is ")),
              with_short_quotes(failure.message));
    // The message takes at most 1000 characters and an ellipsis; the remaining 299 are room for
    // the advice with the path in it.
    EXPECT_LE(unicode::code_point_count(notice.details), 1300u);
    EXPECT_NE(notice.details.find("\n\nThe file is " + there.string() + ".\n"), std::string::npos);
  }
}

// Rows of the migration bookkeeping table, -1 when it cannot be read.
int migration_rows(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int rows = -1;
  // Read-only mode does not create a missing file, so looking at the database cannot make one and
  // hide a start that did not.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM _nimbrel_migrations", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    // When the prepare fails, the statement is still null, and finalizing null does nothing.
    sqlite3_finalize(statement);
  }
  // Closed even after a failed open, since SQLite can hand out a handle along with the error.
  sqlite3_close(db);
  return rows;
}

TEST(Startup, DeviceIdIsStableAcrossProcesses) {
  TempHome home;
  {
    // Processes that start at once on an empty data folder all succeed,
    // migrate the database once and agree on one identity.
    std::vector<std::thread> starts;
    // All four elements exist before the first thread starts. Each thread writes only its own, and
    // the vector does not grow meanwhile, so the references stay valid without a lock.
    std::vector<testing::HarnessRun> runs(4);
    for (auto& run : runs)
      starts.emplace_back([&] { run = run_nimbrel_cmd(home, "get_device_id"); });
    // The results may be read only after every thread has been joined.
    for (auto& t : starts)
      t.join();
    for (const auto& run : runs) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out.size(), 32u + 3u) << run.out;
      EXPECT_EQ(run.out, runs.front().out);
    }
    // One row means the migration was recorded once; a process that lost the race must find it
    // done instead of applying it again.
    EXPECT_EQ(migration_rows(home.data_dir() / "nimbrel.db"), 1);
  }
  auto a = run_nimbrel_cmd(home, "get_device_id");
  auto b = run_nimbrel_cmd(home, "get_device_id");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  ASSERT_EQ(a.out.size(), 32u + 3u);  // quotes and line feed
  // The file holds the bare identity, while the answer is a JSON string: skipping the opening
  // quote and taking 32 characters gives the same text.
  EXPECT_EQ(testing::read_file(home.data_dir() / ".device_id"), a.out.substr(1, 32));
}

// What writes cut off by killed processes left in several sessions and in
// the export folder goes at the application's start, before anything opens
// a session (an opening cleans its own folder, which would hide a start that
// does not). A session whose writer still runs, and a folder that is no
// session, keep their files.
TEST(Startup, TheStartRemovesEverySessionsLeftoversBeforeAnyOpening) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path books = home.root() / "books";
  // The settings must be there before the start, because the sweep takes the export folder from
  // them.
  testing::write_file(home.data_dir() / "settings.json",
                      "{\"output_directory\": \"" + books.string() +
                          "\", \"open_folder_after_conversion\": false}");
  const fs::path root = home.data_dir() / "preview_sessions";
  const std::string token = "0f1e2d3c-4b5a-4697-8877-665544332211";
  // Each session id comes with its leftovers: temporary files at several depths, and snapshot
  // folders caught halfway through being put in place or set aside.
  const std::vector<std::pair<std::string, std::vector<std::string>>> strays = {
      {"1a2b3c4d-0000-4000-8000-000000000001",
       {".tmpAb3xY9", "pages/.tmp000000", ".draft-next-" + token + "/pages/page_00000.json"}},
      {"1a2b3c4d-0000-4000-8000-000000000002",
       {"cover/.tmpZZZZZZ", "committed/pages/.tmpq1w2e3",
        ".committed-previous-" + token + "/session.json"}},
      {"1a2b3c4d-0000-4000-8000-000000000003",
       {"draft/cover/.tmp1q2w3e", ".working-next-" + token + "/cover/cover.png"}},
  };
  const std::string running = "1a2b3c4d-0000-4000-8000-000000000004";
  for (const auto& [id, files] : strays) {
    // Finished files lie next to the strays, so a sweep that removes too much is noticed as well.
    testing::write_file(root / id / "session.json", "{}");
    testing::write_file(root / id / "pages" / "page_00000.json", "{}");
    for (const auto& file : files)
      testing::write_file(root / id / file, "cut off");
  }
  testing::write_file(root / running / "session.json", "{}");
  testing::write_file(root / running / ".tmpRunNin", "being written");
  testing::write_file(root / "not-a-session" / ".tmpAb3xY9", "mine");
  // The sweep takes the books' temporaries after every session folder.
  const fs::path book_temporary = books / ".Book.epub.Ab3xY9.tmp";
  testing::write_file(book_temporary, "cut off");

  // Taken before the start and held in a variable to the end of the test, so that the sweep meets
  // this session while it is being written.
  const auto writing = preview::lock_session_for_writing(running);
  ASSERT_TRUE(writing);
  std::ostringstream quiet;
  auto started = run_startup_steps(quiet);
  ASSERT_TRUE(started) << quiet.str();
  install_logger(false);
  // Returns while the sweep of files is still running on the runtime, which is why the test has to
  // wait before it looks at the folders.
  clean_up_interrupted_work(*started);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(book_temporary) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An assertion that ends the test here, because the checks below would otherwise race with a
  // sweep that is still at work.
  ASSERT_FALSE(fs::exists(book_temporary)) << "the start's sweep did not end";

  for (const auto& [id, files] : strays) {
    for (const auto& file : files) {
      // A snapshot's transient folder goes whole.
      const fs::path gone = file.starts_with(".") ? *fs::path(file).begin() : fs::path(file);
      EXPECT_FALSE(fs::exists(root / id / gone))
          << "left after the start: " << id << "/" << gone.string();
    }
    EXPECT_EQ(testing::read_file(root / id / "session.json"), "{}") << id;
    EXPECT_EQ(testing::read_file(root / id / "pages" / "page_00000.json"), "{}") << id;
  }
  EXPECT_EQ(testing::read_file(root / running / ".tmpRunNin"), "being written");
  EXPECT_EQ(testing::read_file(root / "not-a-session" / ".tmpAb3xY9"), "mine");
}

}  // namespace
}  // namespace nimbrel
