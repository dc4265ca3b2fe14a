// The direct conversion command and Step 1 on both OCR routes, end to end
// against the loopback stand-in of the outside services.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "infrastructure/config.hpp"
#include "infrastructure/mistral_key.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/latex_passes.hpp"
#include "pdf/pdf.hpp"
#include "pdf/preprocessor.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/preparation_steps.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "services/mistral_files.hpp"
#include "storage/database/database_manager.hpp"
#include "test_support.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakeServices;
using nimbrel::testing::JournalEntry;
using nimbrel::testing::request_lines;
namespace fs = std::filesystem;

// The own-key key. use_own_key stores it, and the own-key test expects it after "Bearer " in the
// Authorization header of each journaled request.
constexpr const char* kKey = "sk-road-test-key";

// One home, stand-in, configuration and database for the whole binary; each
// test starts from an empty journal, no key and no conversion running.
struct World {
  nimbrel::testing::TempHome home;
  FakeServices fake;
  AppHandle app;
  std::shared_ptr<nimbrel::testing::RecordingEvents> events =
      std::make_shared<nimbrel::testing::RecordingEvents>();

  World() {
    ::setenv("TMPDIR", (home.root() / "tmp").c_str(), 1);
    fs::create_directories(home.root() / "tmp");
    testing::use_build_resources();
    std::string text(kDefaultConfigText);
    const std::string from = "landing_root = \"https://api.nimbrel.example\"";
    text.replace(text.find(from), from.size(), "landing_root = \"" + fake.root() + "\"");
    store_config(parse_config(text, "config.toml").value());
    // The same for nimbrel-cmd started from a test.
    testing::write_file(home.data_dir() / "config.toml", text);
    services::set_mistral_api_root(fake.root());
    app.concurrency_controller = std::make_shared<ConcurrencyController>();
    app.user_settings = init_user_settings().value();
    // This database lies directly in the home, not in the data folder. Rows written by a
    // nimbrel-cmd child therefore do not show up in history(); a test of child processes has to
    // ask nimbrel-cmd for them.
    app.database_manager = storage::DatabaseManager::open_at(home.root() / "nimbrel.db").value();
    app.events = events;
    app.opener = std::make_shared<nimbrel::testing::RecordingOpener>();
    // Books go to the home's Downloads folder.
    (void)app.user_settings->update([](UserSettings&) {});
  }
};

// Built at the first call and not destroyed at exit, since only a pointer is static; a thread that
// outlives the last test still finds it whole. As it is shared, rows, books and work folders pile
// up from test to test. Tests therefore use titles of their own or compare counts from before and
// after.
World& world() {
  static World* w = new World();
  return *w;
}

// Holds one work folder per conversion, named by its conversion id; for a preview that is the
// history id it was given.
fs::path sessions_dir() {
  return world().home.data_dir() / "preview_sessions";
}

// A PDF of `count` pages, made once per size.
fs::path test_pdf(int count) {
  // The page count is part of the name, so sizes do not collide and later calls reuse the file.
  // The name also counts as an expected value: a blank title falls back to it, which gives
  // "book-3" for three pages.
  const fs::path path = world().home.root() / fmt::format("book-{}.pdf", count);
  if (!fs::exists(path)) {
    std::vector<testing::TestPage> pages;
    for (int i = 0; i < count; ++i)
      pages.push_back(testing::TestPage{300, 400, 0, {{40, 60, 220, 120, 0.2, 0.5, 0.8}}});
    testing::write_file(path, testing::make_test_pdf(pages));
  }
  return path;
}

// Pages are counted from 1 and both ends are included, so 1 to 3 takes the whole of a three-page
// document. The request carries no author; a test that needs one builds its own.
std::string request_json(const fs::path& pdf, const std::string& title, int start, int end,
                         bool render = false) {
  return json::to_compact({{"request",
                            {{"pdf_path", pdf.string()},
                             {"ebook_title", title},
                             {"start_page", start},
                             {"end_page", end},
                             {"render_formulas", render}}}});
}

class ConversionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    fake().reset();
    world().events->snapshot();
    {
      // The recorder's list is guarded by its own mutex. Without the clearing, stages() would also
      // return the stages of earlier tests.
      std::lock_guard lock(world().events->mutex);
      world().events->events.clear();
    }
    // No stored key means the managed road, which is thus the default; a test changes to the other
    // road with use_own_key.
    ASSERT_TRUE(clear_mistral_api_key(*world().app.user_settings));
  }
  // A request that a "hang" fault still holds open is let go here, so that it does not reach into
  // the next test.
  void TearDown() override { fake().release_hanging(); }

  FakeServices& fake() { return world().fake; }
  storage::DatabaseManager& db() { return *world().app.database_manager; }

  // Turns the asynchronous command into a plain call by waiting for its answer. The promise is
  // shared with the callback, so it outlives this function if the wait times out and the answer
  // comes later. A command must answer once: a second set_value on the same promise would throw.
  CommandOutcome call(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args_json = args;
    c.window = std::make_shared<nimbrel::testing::FakeWindow>();
    c.respond = [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); };
    // An EXPECT, because gtest's ASSERT macros cannot stand in a function that returns a value.
    EXPECT_TRUE(dispatch_command(world().app, std::move(c)));
    if (future.wait_for(60s) != std::future_status::ready)
      return fail(std::string("timed out"));
    return future.get();
  }

  std::vector<storage::ConversionHistoryRecord> history() {
    return db().list_conversion_history(-1).value();
  }
  // The one row of a conversion, found by its (unique) title.
  std::optional<storage::ConversionHistoryRecord> row_titled(const std::string& title) {
    // Returns a copy of the first match. With a title converted twice it would pick whichever row
    // is listed first, so tests that repeat a title walk through history() themselves.
    for (auto& row : history())
      if (row.title == title)
        return row;
    return std::nullopt;
  }
  // Taken before and after a conversion, the two sets differ by the folder that conversion made.
  // Before the first conversion the parent may not exist yet, and the set is then empty.
  std::set<fs::path> work_dirs() {
    std::set<fs::path> dirs;
    if (fs::exists(sessions_dir()))
      for (const auto& dir : fs::directory_iterator(sessions_dir()))
        dirs.insert(dir.path());
    return dirs;
  }
  // Keeps the order in which the events were recorded, so that a test can compare the whole
  // sequence and notice a stage that is missing, repeated or out of place.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : world().events->snapshot())
      if (e.name == "pdf_conversion_stage")
        out.push_back(e.payload.get<std::string>());
    return out;
  }
  void use_own_key() { ASSERT_TRUE(store_mistral_api_key(*world().app.user_settings, kKey)); }
};

// Polls the journal until some request line contains `line`, which may be a method such as "PUT"
// or part of a path. On a timeout it returns the journal as it stands and reports no failure, so
// the caller has to check what is in it. That also serves to show that nothing was sent: the full
// time passes and the journal stays empty.
std::vector<JournalEntry> wait_for(FakeServices& fake, const std::string& line,
                                   std::chrono::milliseconds within = 3s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    const auto journal = fake.journal();
    for (const auto& l : request_lines(journal))
      if (l.find(line) != std::string::npos)
        return journal;
    std::this_thread::sleep_for(10ms);
  }
  return fake.journal();
}

TEST_F(ConversionRoad, ManagedRoadWritesTheBookAndItsRows) {
  // One picture a page makes the count at the end simple: three pages must leave three files in
  // the images folder.
  fake().set_scenario({{"ocr", {{"images_per_page", 1}}}});
  const auto dirs_before = work_dirs();
  auto answer = call("convert_pdf_to_epub", request_json(test_pdf(3), "Road Book", 1, 3));
  ASSERT_TRUE(answer) << answer.error();
  const std::string epub = (*answer)["file_path"];
  EXPECT_EQ((*answer)["success"], true);
  EXPECT_EQ((*answer)["message"], "PDF converted successfully");
  EXPECT_EQ((*answer)["filename"], "Road Book.epub");
  EXPECT_TRUE(fs::exists(epub));
  // The exact list, so a stage sent twice fails as surely as one left out.
  EXPECT_EQ(stages(), (std::vector<std::string>{"uploading", "reading", "building"}));

  const auto row = row_titled("Road Book");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "success");
  EXPECT_EQ(row->file_path, epub);
  std::vector<storage::EbookLibraryRecord> books;
  auto library = db().list_ebooks_library(-1);
  ASSERT_TRUE(library);
  for (auto& book : *library)
    if (book.title == "Road Book")
      books.push_back(book);
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].file_path, epub);
  EXPECT_TRUE(books[0].tags.empty());
  EXPECT_EQ(books[0].file_size, fs::file_size(epub));
  // The library row must point back to the history row of the same conversion; two rows that
  // merely share a title would not do.
  EXPECT_EQ(books[0].conversion_history_id, row->id);

  const auto journal = fake().journal();
  // A second attempt or an error report would make a fifth request, so the exact count also shows
  // that the conversion went through at the first go.
  ASSERT_EQ(journal.size(), 4u);
  // The job's id stands in the middle of the path, so only the end is compared: the last 9
  // characters, the length of "/complete".
  EXPECT_EQ(journal.back().path.substr(journal.back().path.size() - 9), "/complete");
  EXPECT_EQ(journal.back().body["status"], "completed");
  EXPECT_EQ(journal.back().body["succeeded"], true);
  // The direct road keeps the raw answer; every picture was rebuilt locally.
  auto dirs = work_dirs();
  for (const auto& d : dirs_before)
    dirs.erase(d);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path work = *dirs.begin();
  EXPECT_TRUE(fs::exists(work / "ocr_response.json"));
  EXPECT_TRUE(fs::exists(work / "content.md"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "images"), fs::directory_iterator{}), 3);
}

TEST_F(ConversionRoad, OwnKeyRoadAsksOnceMoreForAPageWhoseImageCannotBeRebuilt) {
  use_own_key();
  // Pages are indexed from 0 within the selection here. Index 1 of the pages 3 to 7 is page 4 of
  // the document.
  fake().set_scenario({{"ocr", {{"images_per_page", 1}, {"off_aspect_pages", {1}}}}});
  const auto dirs_before = work_dirs();
  auto answer = call("convert_pdf_to_epub", request_json(test_pdf(7), "Own Key", 3, 7));
  ASSERT_TRUE(answer) << answer.error();
  const auto journal = fake().journal();
  std::vector<json::Json> ocr_bodies;
  for (const auto& e : journal)
    if (e.path == "/v1/ocr")
      ocr_bodies.push_back(e.body);
  ASSERT_EQ(ocr_bodies.size(), 2u);
  // Five pages are selected, 3 to 7, and the request names them 0 to 4, not 2 to 6: it counts from
  // the start of the selection.
  EXPECT_EQ(ocr_bodies[0]["pages"], json::Json({0, 1, 2, 3, 4}));
  EXPECT_EQ(ocr_bodies[1]["include_image_base64"], true);
  // The second request asks for the pictures themselves, and just for the page that needs them.
  // Asking for the other four again would be work done twice.
  EXPECT_EQ(ocr_bodies[1]["pages"], json::Json({1}));
  // The uploaded file is removed as the last step, after the second OCR request, which still needs
  // it.
  EXPECT_EQ(journal.back().method, "DELETE");
  EXPECT_EQ(fake().stored_file_count(), 0u);
  // Checked over the whole journal: a request sent to the managed service without this key would
  // fail here.
  for (const auto& e : journal)
    EXPECT_EQ(e.header("Authorization"), std::string("Bearer ") + kKey);

  // The work folder holds the book's text; the fallback's picture is in it.
  auto dirs = work_dirs();
  for (const auto& d : dirs_before)
    dirs.erase(d);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path newest = *dirs.begin();
  const std::string content = nimbrel::testing::read_file(newest / "content.md");
  // The marker carries the page number of the source document, so the text begins with 3 although
  // the OCR request called that page 0. rfind with position 0 tests for a prefix.
  EXPECT_EQ(content.rfind("<!--NIMBREL_PAGE:3-->", 0), 0u) << content.substr(0, 80);
  // File names use the index within the selection, so page-0001 is the page that was asked for
  // twice.
  EXPECT_NE(content.find("images/page-0001-img-0000.png"), std::string::npos) << content;
  EXPECT_TRUE(fs::exists(newest / "ocr_response.json"));
  // One picture for each of the five pages: four rebuilt locally and one taken from the second
  // answer.
  EXPECT_EQ(std::distance(fs::directory_iterator(newest / "images"), fs::directory_iterator{}), 5);
}

TEST_F(ConversionRoad, RequestRefusalsAndTheirTraces) {
  const fs::path missing = world().home.root() / "nowhere.pdf";
  // The cases differ in the trace they leave. An end before the start is refused without a history
  // row, the other three leave a failed row, and of the four just the missing file is reported to
  // the error log.
  const struct {
    const char* name;
    std::string args;
    std::string error;   // empty: success
    int new_rows;        // history rows written
    const char* report;  // error-log kind, or nullptr for no report
  } cases[] = {
      {"end before start", request_json(test_pdf(3), "T1", 5, 4),
       "End page must be greater than or equal to start page", 0, nullptr},
      {"page zero", request_json(test_pdf(3), "T2", 0, 2), "Page numbers must start at 1.", 1,
       nullptr},
      {"missing file", request_json(missing, "T3", 1, 2),
       "File operation error: PDF file not found: " + missing.string(), 1, "file"},
      {"beyond the document", request_json(test_pdf(3), "T4", 1, 4),
       "PDF page range is outside the source document", 1, nullptr},
  };
  for (const auto& c : cases) {
    fake().reset();
    const std::size_t before = history().size();
    auto answer = call("convert_pdf_to_epub", c.args);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    ASSERT_EQ(history().size(), before + c.new_rows) << c.name;
    if (c.new_rows == 1) {
      // The title is read back from the request, so a case cannot name one title and look up
      // another.
      const auto row = row_titled(json::Json::parse(c.args)["request"]["ebook_title"]);
      ASSERT_TRUE(row) << c.name;
      EXPECT_EQ(row->status, "failed") << c.name;
      // The row keeps the error's display text; a refused request answers its bare message.
      EXPECT_NE(row->error_message.value_or("").find(c.error), std::string::npos) << c.name;
    }
    // With a report expected, the wait ends as soon as it arrives. Otherwise the full 300 ms pass,
    // which gives an unwanted report time to show up, as it may be sent after the command has
    // answered.
    const auto journal = wait_for(fake(), "/api/pdf/error-log", c.report ? 3s : 300ms);
    if (c.report) {
      ASSERT_EQ(journal.size(), 1u) << c.name;
      EXPECT_EQ(journal[0].body["stage"], "extract");
      EXPECT_EQ(journal[0].body["error_kind"], c.report);
      // The file does not exist, so the number can only come from the requested range: pages 1 to
      // 2 make 2.
      EXPECT_EQ(journal[0].body["pdf_pages"], 2);
    } else {
      EXPECT_TRUE(journal.empty()) << c.name << " sent " << journal.size();
    }
  }
  // Colon, slash and question mark become one underscore each in the file name. The slash matters
  // most, as it would otherwise make "a:b" a folder.
  auto odd = call("convert_pdf_to_epub", request_json(test_pdf(3), "a:b/c?", 1, 1));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ((*odd)["filename"], "a_b_c_.epub");
}

// The direct road refuses no title: it cleans title and author as the
// preview road stores them, and the book it writes is valid.
TEST_F(ConversionRoad, TitlesAreCleanedIntoAValidBook) {
  // In the first case the literal is split after "\x01" because a hex escape takes in as many hex
  // digits as follow, and the C of "Con" is one. The control characters, U+FFFF and the space left
  // at the end all go, which leaves "Control". In the second case U+3000 counts as blank, and an
  // author made of a control character alone ends up as no author.
  const struct {
    const char* what;
    std::string title;
    std::optional<std::string> author;
    std::string stored;  // title of the book and its rows
    std::optional<std::string> stored_author;
    bool epubcheck;             // seconds a run: for the characters that could spoil the book
    // Filled from `stored` when a case leaves it out, which works because members are initialized
    // in order. The long title needs its own value: 255 bytes less 7 for " (9999)" and 5 for
    // ".epub" leave 243, while the stored title may have 250.
    std::string stem = stored;  // of the file name
  } cases[] = {
      {"refused characters",
       "\x01"
       "Con\x1Ftrol \xEF\xBF\xBF",
       "A\x02uth\xEF\xBF\xBEor", "Control", "Author", true},
      {"blank title: the PDF's name", " \u3000 ", "\x03", "book-3", std::nullopt, false},
      // The file name leaves room for " (9999)" and ".epub" in 255 bytes.
      {"over-long title", std::string(260, 'x'), std::nullopt, std::string(250, 'x'), std::nullopt,
       false, std::string(243, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    json::Json request = {{"pdf_path", test_pdf(3).string()},
                          {"ebook_title", c.title},
                          {"start_page", 1},
                          {"end_page", 2},
                          {"render_formulas", false}};
    // Left out of the request when the case has no author, so that a missing field is covered as
    // well as one that is cleaned away to nothing.
    if (c.author)
      request["ebook_author"] = *c.author;
    auto answer = call("convert_pdf_to_epub", json::to_compact({{"request", request}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["filename"], c.stem + ".epub");
    const auto row = row_titled(c.stored);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "success");
    const std::string epub = (*answer)["file_path"];
    // Read from the finished book, because the row and the file name could be right while the
    // package document still held the raw title.
    const std::string opf = brevane::testing::read_zip(epub).files["OEBPS/content.opf"];
    EXPECT_NE(opf.find("<dc:title>" + c.stored + "</dc:title>"), std::string::npos) << opf;
    if (c.stored_author) {
      EXPECT_NE(opf.find("<dc:creator>" + *c.stored_author + "</dc:creator>"), std::string::npos)
          << opf;
    } else {
      // An author cleaned down to nothing must leave no element behind, not an empty one.
      EXPECT_EQ(opf.find("<dc:creator"), std::string::npos) << opf;
    }
    if (c.epubcheck) {
      // The path found for epubcheck is handed to java as a jar, so the machine needs java and an
      // epubcheck on its PATH that java can open that way.
      const auto check = brevane::testing::run_command("java -jar \"$(command -v epubcheck)\" " +
                                                       brevane::testing::shell_quote(epub));
      EXPECT_EQ(check.exit_code, 0) << check.output;
    }
  }
}

// The book the direct road files is the text that runs on over the page, not
// the page-marked text it was joined from: a sentence the page turn cuts is
// one paragraph of the chapter.
TEST_F(ConversionRoad, TheDirectRoadsBookRunsOnOverThePageTurn) {
  const fs::path pdf = world().home.root() / "run-on.pdf";
  // Heights count from the bottom of the page, so 500 stands above 470. The last line of the first
  // page stops in the middle of a sentence, and the second page begins with its end.
  std::vector<testing::TestTextPage> pages(2);
  pages[0].texts.push_back({50, 500, 10, "The first page says plainly what it means."});
  pages[0].texts.push_back({50, 470, 10, "Then the option takes the name of the file that"});
  pages[1].texts.push_back({50, 500, 10, "holds the list, one entry a line."});
  testing::write_file(pdf, testing::make_text_pdf(pages));

  auto answer = call("convert_pdf_to_epub", request_json(pdf, "Run On", 1, 2));
  ASSERT_TRUE(answer) << answer.error();
  const std::string epub = (*answer)["file_path"];
  std::string chapters;
  // Which chapter file holds the sentence is of no interest here, so the text of them all is
  // searched together.
  for (const auto& [name, data] : brevane::testing::read_zip(epub).files)
    if (name.find("chapter_") != std::string::npos)
      chapters += data;
  // The phrase spans the page turn: "file that" ends the first page and "holds the list" begins
  // the second. A paragraph break or a page marker between them would keep it from being found.
  EXPECT_NE(chapters.find("file that holds the list"), std::string::npos) << chapters;
}

// A FIFO as the PDF would block each of these for ever (and hold the
// conversion slot); each refuses it at once with its own text. A call that
// still hangs is let go by opening the FIFO's other end.
TEST_F(ConversionRoad, AFifoChosenAsThePdfIsRefusedAtOnce) {
  const fs::path fifo = world().home.root() / "named-pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular =
      "File operation error: PDF file not found: " + fifo.string() + ": not a regular file";
  // Three commands that open the PDF by ways of their own. The page count is not a conversion, so
  // it writes no row and its error has a different wording.
  const struct {
    const char* command;
    std::string args;
    std::string error;
    const char* title;  // of the history row written, or nullptr
  } cases[] = {
      {"convert_pdf_to_epub", request_json(fifo, "Fifo Direct", 1, 2), not_regular, "Fifo Direct"},
      {"prepare_pdf_preview", request_json(fifo, "Fifo Preview", 1, 2), not_regular,
       "Fifo Preview"},
      {"get_pdf_page_count", json::to_compact({{"pdfPath", fifo.string()}}),
       "Failed to get PDF page count: Processing error: 读取 PDF 失败: not a regular file",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Run on a second thread so that a blocked command cannot block the test too. The future of
    // std::async waits for its thread even when destroyed, so a hanging call has to be let go
    // before this scope ends.
    auto answer = std::async(std::launch::async, [&] { return call(c.command, c.args); });
    if (answer.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO after a second";
      // Opening for writing wakes a reader that is blocked in its own open, and closing again
      // gives it the end of the file. With O_NONBLOCK the open fails at once if there is no
      // reader, instead of blocking the test.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0)
        ::close(writer);
    }
    auto outcome = answer.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    if (c.title) {
      const auto row = row_titled(c.title);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->error_message, c.error);
    }
  }
  // No conversion holds the slot any more.
  EXPECT_TRUE(begin_conversion(world().app.concurrency_controller));
}

TEST_F(ConversionRoad, CancellingAHeldUploadEndsTheConversionCleanly) {
  // One held request on each road. The own-key case stops at the request for the signed URL, the
  // managed one in the upload itself.
  const struct {
    const char* name;
    bool own_key;
    const char* method;
    const char* path;
  } cases[] = {
      {"own-key signed URL", true, "GET", "/v1/files/*/url"},
      {"managed PUT", false, "PUT", "/r2/upload/*"},
  };
  for (const auto& c : cases) {
    fake().reset();
    // SetUp runs once for both cases, so the key stored by the first would otherwise send the
    // managed case down the own-key road.
    ASSERT_TRUE(clear_mistral_api_key(*world().app.user_settings));
    if (c.own_key)
      use_own_key();
    fake().set_scenario({{"faults", {{{"method", c.method}, {"path", c.path}, {"hang", true}}}}});
    const std::size_t books_before = db().list_ebooks_library(-1).value().size();
    auto running = std::async(std::launch::async, [&] {
      return call("convert_pdf_to_epub",
                  request_json(test_pdf(3), std::string("Cancelled ") + c.name, 1, 2));
    });
    // The cancel has to meet a conversion that is stuck in the network, so the test first waits
    // until the held request is in the journal. Cancelling earlier would test a different moment.
    wait_for(fake(), c.method == std::string("PUT") ? "PUT" : "/url");
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    auto cancelled = call("cancel_pdf_conversion", "{}");
    ASSERT_TRUE(cancelled) << cancelled.error();
    // The bounded wait comes before get(), which has no time limit. The held request gets no
    // answer meanwhile, so the conversion can only end by giving up its wait when the token fires.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << c.name;
    auto answer = running.get();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), "Processing error: Conversion canceled") << c.name;
    const auto row = row_titled(std::string("Cancelled ") + c.name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error_message, "Processing error: Conversion canceled");
    // A canceled conversion keeps its failed history row but leaves no library row, no book and,
    // as TMPDIR lies in the home, no temporary file.
    EXPECT_EQ(db().list_ebooks_library(-1).value().size(), books_before);
    EXPECT_FALSE(fs::exists(world().home.root() / "Downloads" /
                            (std::string("Cancelled ") + c.name + ".epub")));
    EXPECT_TRUE(fs::is_empty(world().home.root() / "tmp")) << c.name;
    fake().release_hanging();
    if (c.own_key) {
      // The file had already been uploaded when the cancel came, so it still has to be deleted.
      // That may happen after the command has answered, hence the wait.
      wait_for(fake(), "DELETE");
      EXPECT_EQ(fake().stored_file_count(), 0u);
    } else {
      const auto journal = wait_for(fake(), "/complete");
      std::vector<std::string> tail;
      // Keeps the last path segment of the requests that close the job, so the job's id drops out:
      // a line ending in "/<id>/cancel" becomes "/cancel".
      for (const auto& l : request_lines(journal))
        if (l.find("/cancel") != std::string::npos || l.find("/complete") != std::string::npos)
          tail.push_back(l.substr(l.rfind('/')));
      // The command's cancel request and the conversion's own failure path
      // run side by side after the token fires, so either may reach the
      // service first; each is sent once.
      std::sort(tail.begin(), tail.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"/cancel", "/complete"}));
      for (const auto& e : journal) {
        if (e.path.find("/complete") != std::string::npos) {
          EXPECT_EQ(e.body["succeeded"], false);
        }
      }
    }
    // The slot is free at once.
    auto next = begin_conversion(world().app.concurrency_controller);
    // Taking the slot succeeds only if the canceled conversion has given it back; `next` then
    // releases it at the end of the round, before the next case needs it.
    EXPECT_TRUE(next) << c.name;
  }
}

TEST_F(ConversionRoad, AJobThatCannotBeClosedFailsTheRowButKeepsTheBook) {
  // Everything up to the closing of the job succeeds, so the failure comes when the book is
  // already written.
  fake().set_scenario({{"faults",
                        {{{"method", "POST"},
                          {"path", "/api/jobs/*/complete"},
                          {"status", 500},
                          {"body", R"({"success":false,"error":"boom"})"}}}}});
  const std::size_t books_before = db().list_ebooks_library(-1).value().size();
  auto answer = call("convert_pdf_to_epub", request_json(test_pdf(3), "Unclosed", 1, 3));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to complete PDF job and cleanup source: API Error: boom");
  const auto row = row_titled("Unclosed");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error_message, answer.error());
  // The file stays although the command fails: the user can still open the book, while history
  // shows the failure and the library does not list it.
  EXPECT_TRUE(fs::exists(world().home.root() / "Downloads" / "Unclosed.epub"));
  EXPECT_EQ(db().list_ebooks_library(-1).value().size(), books_before);
}

TEST_F(ConversionRoad, WithoutAnExportFolderTheBookGoesToTheDesktopsDownloadsFolder) {
  const fs::path home = world().home.root();
  // Earlier tests have put books here. The folder must be gone before the conversion, or the check
  // that none was created could not tell the difference.
  fs::remove_all(home / "Downloads");
  const fs::path user_dirs = home / ".config" / "user-dirs.dirs";
  testing::write_file(user_dirs, "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  auto named = call("convert_pdf_to_epub", request_json(test_pdf(3), "Livre", 1, 1));
  // Removed before the first assertion, because a failing ASSERT leaves the test and the file
  // would then redirect the books of later tests.
  fs::remove(user_dirs);
  ASSERT_TRUE(named) << named.error();
  const fs::path book = home / "Téléchargements" / "Livre.epub";
  EXPECT_EQ((*named)["file_path"], book.string());
  EXPECT_TRUE(fs::is_regular_file(book));
  EXPECT_FALSE(fs::exists(home / "Downloads")) << "a Downloads folder was created";

  // Without the desktop's file: the Downloads folder in the home.
  auto fallback = call("convert_pdf_to_epub", request_json(test_pdf(3), "Livre", 1, 1));
  ASSERT_TRUE(fallback) << fallback.error();
  // The same title again, yet without a "(2)": names are made free within one folder, and the
  // first book lies in another.
  EXPECT_EQ((*fallback)["file_path"], (home / "Downloads" / "Livre.epub").string());
}

// Each conversion is a book of its own: the second of one title takes the
// next free name, and each row names its own file.
TEST_F(ConversionRoad, TwoBooksOfOneTitleKeepTwoFilesAndTheirOwnRows) {
  const fs::path downloads = world().home.root() / "Downloads";
  std::vector<json::Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = call("convert_pdf_to_epub", request_json(test_pdf(3), "Twice: a Book", 1, 1));
    ASSERT_TRUE(answer) << answer.error();
    answers.push_back(*answer);
  }
  // The colon becomes an underscore and the space after it stays. The number of the second book
  // goes before the extension.
  EXPECT_EQ(answers[0]["filename"], "Twice_ a Book.epub");
  EXPECT_EQ(answers[1]["filename"], "Twice_ a Book (2).epub");
  for (const auto& answer : answers) {
    const std::string path = answer["file_path"];
    EXPECT_EQ(fs::path(path), downloads / answer["filename"].get<std::string>());
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  // Keyed by the row's id because the two titles are equal; the library rows below are matched
  // through it.
  std::map<std::string, std::string> file_of_row;  // history id -> its file
  for (const auto& row : history())
    if (row.title == "Twice: a Book") {
      EXPECT_EQ(row.status, "success");
      EXPECT_EQ(fs::path(row.file_path.value()).filename(), row.filename.value());
      file_of_row[row.id] = row.file_path.value();
    }
  ASSERT_EQ(file_of_row.size(), 2u);
  std::vector<storage::EbookLibraryRecord> books;
  const auto library = db().list_ebooks_library(-1);
  ASSERT_TRUE(library);
  for (const auto& book : *library)
    if (book.title == "Twice: a Book") {
      // A book linked to an unknown row would find an empty path here and fail, as operator[] adds
      // an empty entry for a missing key.
      EXPECT_EQ(book.file_path, file_of_row[book.conversion_history_id.value()]);
      EXPECT_EQ(fs::path(book.file_path).filename(), book.filename);
      books.push_back(book);
    }
  ASSERT_EQ(books.size(), 2u);
  EXPECT_NE(books[0].file_path, books[1].file_path);

  // Both books share a title, so deleting one together with its file is where a mix-up of paths
  // would show: the other file must remain.
  auto deleted = call("delete_ebook_from_library",
                      json::to_compact({{"ebookId", books[0].id}, {"deleteFile", true}}));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(books[0].file_path));
  EXPECT_TRUE(fs::is_regular_file(books[1].file_path));
}

// Two processes converting one title at once: whichever renames its book
// first, neither replaces the other's.
TEST_F(ConversionRoad, TwoProcessesConvertingOneTitleAtOnceWriteTwoBooks) {
  const fs::path downloads = world().home.root() / "Downloads";
  // Both are started before either is waited for, so they really run side by side. Two separate
  // processes share no lock in memory; what keeps the books apart has to work through the file
  // system.
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i)
    pids.push_back(nimbrel::testing::start_nimbrel_cmd(
        world().home, "convert_pdf_to_epub", request_json(test_pdf(3), "Together", 1, 1)));
  for (const pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(fs::is_regular_file(downloads / "Together.epub"));
  EXPECT_TRUE(fs::is_regular_file(downloads / "Together (2).epub"));
  // Their rows are in the data folder's database, which nimbrel-cmd opens.
  const auto listed = nimbrel::testing::run_nimbrel_cmd(world().home, "get_conversion_history");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // A set, so two rows naming the same file would collapse into one entry and fail the comparison
  // at the end.
  std::set<std::string> named;
  for (const auto& row : json::Json::parse(listed.out))
    if (row["title"] == "Together") {
      EXPECT_EQ(row["status"], "success");
      EXPECT_EQ(row["file_path"], (downloads / row["filename"].get<std::string>()).string());
      named.insert(row["filename"].get<std::string>());
    }
  EXPECT_EQ(named, (std::set<std::string>{"Together.epub", "Together (2).epub"}));
}

TEST_F(ConversionRoad, ALongTitleStillGivesABookWhoseNameFits) {
  for (const auto& [what, title] : nimbrel::testing::long_titles()) {
    SCOPED_TRACE(what);
    auto answer = call("convert_pdf_to_epub", request_json(test_pdf(3), title, 1, 1));
    ASSERT_TRUE(answer) << answer.error();
    const std::string filename = (*answer)["filename"];
    // size() counts bytes, which is also how the file system counts its limit, so a title in a
    // multi-byte script reaches it with far fewer characters.
    EXPECT_LE(filename.size(), 255u);
    // Cutting at a byte count could split a character in two; this shows that the cut falls
    // between characters.
    EXPECT_TRUE(unicode::is_valid_utf8(filename));
    EXPECT_TRUE(filename.ends_with(".epub"));
    EXPECT_TRUE(fs::is_regular_file((*answer)["file_path"].get<std::string>()));
    // The row keeps the title as stored (cut to its length limit, trimmed)
    // and names the file written.
    std::optional<storage::ConversionHistoryRecord> row;
    // Found by the file written and not by the title, since the row's title may be shorter than
    // the one sent.
    for (auto& listed : history())
      if (listed.file_path == (*answer)["file_path"].get<std::string>())
        row = listed;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->filename, filename);
    EXPECT_TRUE(title.starts_with(row->title));
  }
}

TEST_F(ConversionRoad, FormulasThatCannotBeRenderedComeBackAsLatex) {
  // One formula stands in a paragraph of its own and one within a line of text.
  fake().set_scenario({{"ocr", {{"append_markdown", "$$E = mc^2$$\n\nand $$a^2 + b^2 = c^2$$"}}}});
  auto answer = call("convert_pdf_to_epub", request_json(test_pdf(3), "Formulas", 1, 1, true));
  ASSERT_TRUE(answer) << answer.error();
  // Compared with a run without rendering, the "building" stage is absent, and yet the command
  // succeeds: the failure of the formulas shows in the formula-progress event alone.
  EXPECT_EQ(stages(), (std::vector<std::string>{"uploading", "reading"}));
  bool failed_progress = false;
  for (const auto& e : world().events->snapshot())
    if (e.name == "formula-progress" && e.payload.value("state", "") == "failed")
      failed_progress = true;
  EXPECT_TRUE(failed_progress);
}

TEST_F(ConversionRoad, PreviewRoadKeepsTheSelectionAndTheCheckpoint) {
  // These calls go past the dispatcher, so the test takes the conversion slot itself and passes
  // the guard's controller and token on to both extractions.
  auto guard = begin_conversion(world().app.concurrency_controller).value();
  const std::string history_id = "3f1c7d2e-0000-4000-8000-000000000001";
  auto processed = extract_markdown_from_pdf(test_pdf(3).string(), "Preview", std::nullopt, 1, 3,
                                             std::nullopt, PreviewTarget{history_id, true},
                                             world().app, guard.controller(), guard.token());
  ASSERT_TRUE(processed) << processed.error().display();
  EXPECT_EQ(processed->conversion_id, history_id);
  EXPECT_TRUE(processed->job_id.has_value());
  const fs::path work = sessions_dir() / history_id;
  // The selection is the whole document, so the session's copy must equal the source byte for
  // byte.
  EXPECT_EQ(nimbrel::testing::read_file(work / "selected-pages.pdf"),
            nimbrel::testing::read_file(test_pdf(3)));
  // On this road the raw answer is kept inside the checkpoint, under "raw_ocr", and not as a file
  // of its own.
  EXPECT_FALSE(fs::exists(work / "ocr_response.json"));
  const auto checkpoint =
      json::Json::parse(nimbrel::testing::read_file(work / "pending_conversion.json"));
  EXPECT_EQ(checkpoint["schema_version"], 1);
  EXPECT_EQ(checkpoint["raw_ocr"]["pages"].size(), 3u);
  // The entry in memory must agree with the folder and with the text just returned.
  auto pending = pending_conversions::copy(history_id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->temp_path, work);
  EXPECT_EQ(pending->markdown_content, processed->markdown_content);

  // The direct road with the whole document copies no PDF.
  auto direct =
      extract_markdown_from_pdf(test_pdf(3).string(), "Direct", std::nullopt, 1, 3, std::nullopt,
                                std::nullopt, world().app, guard.controller(), guard.token());
  ASSERT_TRUE(direct) << direct.error().display();
  for (const auto& entry : fs::directory_iterator(sessions_dir() / direct->conversion_id))
    EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
  EXPECT_TRUE(fs::exists(sessions_dir() / direct->conversion_id / "ocr_response.json"));
}

// Short chapters whose title stands in each head, the number at the foot:
// the words alone cannot tell a two-page chapter's head from its text, the
// head's place on the page can. Both roads, and the preview's recovery from
// its checkpoint, read the selected pages' text layer.
TEST_F(ConversionRoad, BothRoadsTakeTheHeadsWhereTheTextLayerPutsThem) {
  const fs::path pdf = world().home.root() / "short-chapters.pdf";
  std::vector<testing::TestTextPage> pages;
  const std::vector<std::string> titles = {"Setup", "Setup", "Usage", "Usage", "Notes", "Notes"};
  // Pages come in pairs under one title. The head stands at height 560, the eight text lines run
  // from 510 down to 412 in steps of 14, and the number is at 40, so head and foot lie clearly
  // apart from the text.
  for (std::size_t k = 0; k < titles.size(); ++k) {
    testing::TestTextPage page;
    page.texts.push_back({180, 560, 9, titles[k]});
    for (int i = 0; i < 8; ++i)
      page.texts.push_back(
          {50, 510.0 - 14 * i, 10, fmt::format("Plain words of page {} in line {} go on", k, i)});
    page.texts.push_back({195, 40, 9, std::to_string(k + 1)});
    pages.push_back(std::move(page));
  }
  testing::write_file(pdf, testing::make_text_pdf(pages));
  // Counts title words left in the markdown; the text lines contain none of them. As `titles`
  // lists each word twice, one surviving head counts as two, so the result is good for telling
  // zero from more than zero, not as an exact number.
  const auto head_lines = [&](std::string_view markdown) {
    std::size_t count = 0;
    for (const std::string& title : titles) {
      for (std::size_t at = markdown.find(title); at != std::string_view::npos;
           at = markdown.find(title, at + 1))
        ++count;
    }
    return count;
  };

  auto guard = begin_conversion(world().app.concurrency_controller).value();
  auto direct =
      extract_markdown_from_pdf(pdf.string(), "Short chapters", std::nullopt, 1, 6, std::nullopt,
                                std::nullopt, world().app, guard.controller(), guard.token());
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(head_lines(direct->markdown_content), 0u) << direct->markdown_content;
  // The last line of the last page, counted from 0. It shows that the heads were not removed at
  // the cost of text.
  EXPECT_NE(direct->markdown_content.find("Plain words of page 5 in line 7 go on"),
            std::string::npos);

  const std::string history_id = "3f1c7d2e-0000-4000-8000-0000000000aa";
  // Starts at page 2, so the first chapter keeps a single page and the selection's pages no longer
  // line up with the document's. Heads looked up on the wrong page would stay in the text.
  auto preview = extract_markdown_from_pdf(pdf.string(), "Short chapters", std::nullopt, 2, 6,
                                           std::nullopt, PreviewTarget{history_id, false},
                                           world().app, guard.controller(), guard.token());
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(head_lines(preview->markdown_content), 0u) << preview->markdown_content;

  // The recovery post-processes the saved answer against the session's copy
  // of the selected pages.
  const fs::path work = sessions_dir() / history_id;
  auto checkpoint = preview::read_ocr_checkpoint(work, history_id);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  ASSERT_TRUE(checkpoint->raw_ocr);
  // The text rule alone keeps the heads of these pages.
  std::string text_rule;
  for (const MistralPage& page : preprocess_ocr_pages(checkpoint->raw_ocr->pages))
    text_rule += page.markdown;
  // The counter-check: if the words alone were enough to remove the heads, the recovery below
  // would pass without reading the text layer.
  EXPECT_GT(head_lines(text_rule), 0u) << text_rule;
  // Takes the session's copy and not the source, as the pages of the saved answer are those of the
  // selection: its first page is page 2 of the document.
  auto recovered = preview::conversion_steps().post_process(
      checkpoint->pending, *checkpoint->raw_ocr, work / "selected-pages.pdf", guard.token());
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(head_lines(recovered->markdown_content), 0u) << recovered->markdown_content;
}

// The stand-in writes a page's text the way the OCR service writes markdown,
// so that the text passes read it as they read the service's pages: a line of
// R code such as "x[2]" or "[1] 4 6" must not turn into a display formula.
TEST(FakeOcrText, WritesPlainTextInTheServicesMarkdown) {
  // Plain text on the left, expected markdown on the right. Characters with a meaning in markdown
  // get a backslash, square brackets stay bare, and in the last case outer blanks and the carriage
  // return go while a run of empty lines shrinks to one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"> x[2] <- 5\n[1] 4 6", "\\> x[2] \\<- 5\n[1] 4 6"},
      {"*a* _b_ `c` #d |e| $5 \\f", "\\*a\\* \\_b\\_ \\`c\\` \\#d \\|e\\| \\$5 \\\\f"},
      {"  one  \r\n\n\n\ntwo\n\n", "one\n\ntwo"},
  };
  for (const auto& [text, markdown] : cases) {
    const std::string written = nimbrel::testing::plain_text_as_markdown(text);
    EXPECT_EQ(written, markdown) << text;
    // The pass must leave the text exactly as it is; a change would mean that it took plain text
    // for a formula.
    EXPECT_EQ(normalize_latex_delimiters(written), written) << text;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
