// Preparation and local recovery on stand-in conversion steps: every way out
// of both leaves the history row, the checkpoint, the conversion slot and the
// managed OCR job as the roads promise. The managed job API is the loopback
// stand-in, so job completions are real requests and counted there.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "infrastructure/config.hpp"
#include "infrastructure/mistral_key.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "services/pdf_bridge.hpp"
#include "storage/database/database_manager.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {

// Breaks the slot's lock the only way it breaks: an exception under it.
struct ConcurrencyControllerTestAccess {
  // The runtime_error leaves with_slot while the slot is held and is caught here, so the test goes
  // on with a controller that is broken for good. From then on begin_conversion fails on it, which
  // is why the case using this expects "Conversion state is unavailable" and a slot that is not
  // free.
  static void break_lock(ConcurrencyController& controller) {
    try {
      controller.with_slot([](auto&) { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace preview {
namespace {

namespace fs = std::filesystem;
using json::Json;
using nimbrel::testing::FakeServices;
using nimbrel::testing::read_file;
using nimbrel::testing::write_file;

// The LaTeX here must agree with three other places: the placeholder hash in book_markdown, the
// literal $x^2$ in ocr_answer and the $x^2$ that the success test looks for in
// resolved_content.md. Change one and the others must follow.
const pdf::ExtractedFormula kFormula{"x^2", false};

// Page-marked markdown as Step 1 leaves it. The markers 4 and 5 match the default range of
// request() and the range interrupted() stores, which is how the tests get a page count of 2 and a
// first source page of 4. Without the formula a plain "x" takes the placeholder's place.
std::string book_markdown(bool with_formula) {
  const std::string formula =
      with_formula ? "__FORMULA_INLINE_" + pdf::formula_hash(kFormula.latex) + "__" : "x";
  return "<!--NIMBREL_PAGE:4-->\n# Chapter One\n\nThe square " + formula +
         " grows.\n\n<!--NIMBREL_PAGE:5-->\nSecond page text.";
}

pdf::MistralOcrResponse ocr_answer() {
  pdf::MistralOcrResponse ocr;
  ocr.pages.push_back({0, "# Chapter One\n\nThe square $x^2$ grows.", {}, std::nullopt});
  ocr.pages.push_back({1, "Second page text.", {}, std::nullopt});
  return ocr;
}

// One home, configuration and stand-in service for the process.
struct World {
  nimbrel::testing::TempHome home;
  FakeServices fake;
  // The members are built before this body runs, so fake.root() already has an address to put into
  // the configuration.
  World() {
    std::string text(kDefaultConfigText);
    const std::string from = "landing_root = \"https://api.nimbrel.example\"";
    // If the default configuration no longer holds this exact line, find returns npos and replace
    // throws std::out_of_range. The tests then stop here instead of running against the address in
    // the default text.
    text.replace(text.find(from), from.size(), "landing_root = \"" + fake.root() + "\"");
    store_config(parse_config(text, "config.toml").value());
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// Where a stand-in step fails or holds.
enum class At { nowhere, before_checkpoint, after_checkpoint, post_process, resolve };

// Step 1 writes the OCR-form checkpoint the way the real one does and fills
// the pending map from the fixture; the post-processing fills the map; Step 2
// takes the entry out and puts the formulas back as LaTeX. Each can fail, or
// hold until the conversion is cancelled or the test releases it.
class FakeSteps final : public PreparationSteps {
 public:
  // When fail_at and hold_at name the same point the failure wins, because step() tests it first.
  At fail_at = At::nowhere;
  At hold_at = At::nowhere;
  AppError failure = AppError::processing("stand-in failure");
  bool managed = true;         // Step 1 creates a job at the vendor's service
  bool with_formula = true;    // the fixture holds one formula
  bool fill_pending = true;    // Step 1 leaves its record in the pending map
  bool block_session = false;  // a plain file named "pages" stops session creation
  std::string markdown;        // Step 1's page-marked markdown in place of the fixture's

  int extract_calls = 0;
  int post_process_calls = 0;
  std::vector<bool> resolve_renders;  // the render choice of each Step 2

  // A promise hands out its future once, so call this at most once per instance; a second call
  // throws std::future_error.
  std::future<void> held() { return held_.get_future(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The order of the writes decides what each failure leaves: selected pages, then the job, then
  // the OCR checkpoint, then the pending record. A stop between two of them leaves the earlier
  // ones in place, and the failure table checks exactly that.
  AppResult<pdf::ProcessedConversion> extract(const AppHandle& app, const PdfRequest& request,
                                              std::optional<std::string>,
                                              const pdf::PreviewTarget& target,
                                              ConcurrencyController& controller,
                                              std::stop_token cancel) override {
    ++extract_calls;
    const fs::path dir = preview_session_dir(target.history_id).value();
    write_file(dir / "selected-pages.pdf", "%PDF-1.4 stand-in");
    std::optional<std::string> job;
    if (managed) {
      // A real request to the loopback service, so the completion sent later by the preparation
      // names a job the service has created.
      auto created = services::create_ocr_job(dir / "selected-pages.pdf", 2, cancel);
      if (!created)
        return std::move(created).error();
      job = created->data.job_id;
      // A Step 1 that fails returns an error with no job id in it. Storing the id in the
      // controller before the first failure point is what lets the preparation still complete the
      // job with succeeded = false.
      set_job_id(controller, *job);
    }
    if (auto stop = step(At::before_checkpoint, &cancel))
      return *stop;
    // The markdown field is empty on purpose: at this point there is raw OCR and no post-processed
    // text, and the record is stored in that state.
    pdf::PendingConversion pending{target.history_id,
                                   dir,
                                   "",
                                   request.ebook_title,
                                   request.ebook_author,
                                   request.pdf_path,
                                   request.start_page,
                                   request.end_page};
    // Writes the form with raw OCR in it, which checkpoint_form reports as "ocr". From here on a
    // failure can be recovered without a new Step 1.
    if (auto stored =
            store_ocr_checkpoint(pending, ocr_answer(), target.history_id, target.render_formulas);
        !stored)
      return std::move(stored).error();
    // Nothing fails here. The file sits in the way of the "pages" folder until session creation,
    // after Step 2, tries to make it.
    if (block_session)
      write_file(dir / "pages", "not a folder");
    // A stop here comes after the durable checkpoint but before the record reaches the pending
    // map, so recovery has to work from the file on disk.
    if (auto stop = step(At::after_checkpoint, &cancel))
      return *stop;
    pending.markdown_content = markdown.empty() ? book_markdown(with_formula) : markdown;
    // Left out, the preparation finds no record to complete the checkpoint with and answers
    // "Pending conversion was not found", while the OCR form stays on disk.
    if (fill_pending)
      pdf::pending_conversions::insert(pending);
    (void)app;
    // The job is empty on the own-key route, so no completion is expected there.
    return pdf::ProcessedConversion{target.history_id, pending.markdown_content, formulas(), job};
  }

  AppResult<pdf::ProcessedConversion> post_process(const pdf::PendingConversion& pending,
                                                   pdf::MistralOcrResponse ocr,
                                                   const fs::path& pdf_path,
                                                   std::stop_token cancel) override {
    // Counted before the possible failure: the "post-processing fails" case expects one call.
    ++post_process_calls;
    // These two checks are on the caller: recovery must hand over both pages read back from the
    // checkpoint and a PDF that exists. Recovery without the PDF has to stop before it gets here.
    EXPECT_EQ(ocr.pages.size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(pdf_path));
    if (auto stop = step(At::post_process, &cancel))
      return *stop;
    // The record comes in as const, so the markdown goes into a copy. That copy enters the map,
    // where recovery finds it to write the post-processed checkpoint and Step 2 finds it to
    // resolve.
    pdf::PendingConversion filled = pending;
    filled.markdown_content = book_markdown(with_formula);
    pdf::pending_conversions::insert(filled);
    return pdf::ProcessedConversion{pending.conversion_id, filled.markdown_content, formulas(),
                                    std::nullopt};
  }

  AppResult<pdf::ResolvedConversion> resolve(const AppHandle& app, const std::string& conversion_id,
                                             std::vector<pdf::ExtractedFormula> list,
                                             bool render_formulas) override {
    // Noted before the possible failure, so a Step 2 that fails still leaves its render choice in
    // the list.
    resolve_renders.push_back(render_formulas);
    // Marks where Step 2 began among the events the command sent.
    (void)app.events->emit("stand-in-step-2", Json(nullptr));
    // The stop comes before take, so a failed Step 2 leaves the record in the map. No stop token
    // is passed because resolve has none: a hold here ends by release() alone, not by cancelling.
    if (auto stop = step(At::resolve, nullptr))
      return *stop;
    // Removes the record as well as reading it, so a second Step 2 for the same id fails unless
    // someone inserts the record again.
    auto pending = pdf::pending_conversions::take(conversion_id);
    if (!pending)
      return AppError::processing("Conversion ID not found: " + conversion_id);
    for (const auto& formula : list) {
      const std::string placeholder = "__FORMULA_INLINE_" + pdf::formula_hash(formula.latex) + "__";
      // Searches from the start after each replacement until no placeholder is left. This ends
      // because the text put in, such as $x^2$, does not contain the placeholder. For kFormula
      // "The square __FORMULA_INLINE_<hash>__ grows." becomes "The square $x^2$ grows.".
      for (auto at = pending->markdown_content.find(placeholder); at != std::string::npos;
           at = pending->markdown_content.find(placeholder))
        pending->markdown_content.replace(at, placeholder.size(), "$" + formula.latex + "$");
    }
    return *pending;
  }

 private:
  // Must agree with the markdown: the list is empty exactly when book_markdown is asked for the
  // version without a placeholder.
  std::vector<pdf::ExtractedFormula> formulas() const {
    if (with_formula)
      return {kFormula};
    return {};
  }

  // The failure or the hold at `at`; none to go on.
  std::optional<AppError> step(At at, std::stop_token* cancel) {
    if (fail_at == at)
      return failure;
    if (hold_at != at)
      return std::nullopt;
    // Tells the test that the command has arrived. A promise can be set once, so one instance can
    // hold once; tests that need another run use another FakeSteps.
    held_.set_value();
    std::unique_lock lock(mutex_);
    if (cancel != nullptr) {
      // This wait returns on release() or on a stop request, whichever comes first. A stop
      // requested before the wait began is noticed as well, so no cancellation is lost between
      // set_value and here.
      changed_.wait(lock, *cancel, [this] { return released_; });
      // Checked after waking, because the wait also ends on a release. If both have happened the
      // cancellation wins.
      if (cancel->stop_requested())
        return AppError::processing("Conversion canceled");
    } else {
      changed_.wait(lock, [this] { return released_; });
    }
    return std::nullopt;
  }

  std::promise<void> held_;
  std::mutex mutex_;
  // The _any variant is needed for the wait that takes a stop_token; std::condition_variable has
  // no such overload.
  std::condition_variable_any changed_;
  bool released_ = false;
};

// Lets a held stand-in go when a test ends early, before the running
// command's future waits for it.
struct ReleaseOnExit {
  FakeSteps& steps;
  ~ReleaseOnExit() { steps.release(); }
};

// Runs one SQL statement on the database file behind the manager's back:
// the triggers below make chosen history writes fail.
void run_sql(const fs::path& db_file, const std::string& sql) {
  // A second connection to the same file. Triggers become part of the database schema, so they
  // also act on the writes made through the manager's own connection. The ASSERT leaves this
  // function and not the calling test.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // On success error stays null, and streaming a null char pointer is not allowed, hence the empty
  // string in its place. sqlite3_free accepts null.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Fires on an exact match of the new status, so refuse_status("preview") still lets the earlier
// change to "preview_preparing" through. The status also becomes part of the trigger's name and
// goes into the SQL unescaped, so pass a plain word.
std::string refuse_status(const std::string& status) {
  return "CREATE TRIGGER refuse_" + status +
         " BEFORE UPDATE ON conversion_history WHEN NEW.status = '" + status +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
}

// Public throughout: the case tables reach into it from their lambdas.
class PreviewPreparation : public ::testing::Test {
 public:
  // GoogleTest calls SetUp once per test, not once per table row. The tables therefore call
  // fresh() again for each case, and whatever a case may alter has to be renewed there.
  void SetUp() override { fresh(); }

  // A new database, slot, event sink and stand-in steps; no key, no faults.
  void fresh() {
    // The service is shared by the process and job_completions() reads its journal, so each case
    // starts it over.
    world().fake.reset();
    // Gives up a slot held by the previous case while that case's controller is still in place;
    // the new controller comes a few lines below.
    other_.reset();
    static int count = 0;
    // A new file name for each call, so a trigger or a deleted row from one case cannot reach the
    // next.
    db_file_ = world().home.root() / ("nimbrel-" + std::to_string(++count) + ".db");
    app_.concurrency_controller = std::make_shared<ConcurrencyController>();
    app_.user_settings = init_user_settings().value();
    // One case stores a key in an unsupported format. Left in the settings, it would stop a later
    // preparation before Step 1.
    ASSERT_TRUE(clear_mistral_api_key(*app_.user_settings));
    app_.database_manager = storage::DatabaseManager::open_at(db_file_).value();
    events_ = std::make_shared<nimbrel::testing::RecordingEvents>();
    app_.events = events_;
    steps_ = std::make_unique<FakeSteps>();
  }

  FakeSteps& steps() { return *steps_; }

  // The listed status of one session ("" when it is not listed).
  static std::string listed_status(const std::string& id) {
    // A listing that fails comes back as "unlisted: " and the error. No test expects such a text,
    // so the comparison fails and shows the reason.
    const auto all = list_pdf_preview_sessions();
    if (!all)
      return "unlisted: " + all.error();
    for (const auto& summary : *all)
      if (summary.session_id == id)
        return json::to_json(summary.status).get<std::string>();
    return "";
  }

  PdfRequest request(std::uint32_t start = 4, std::uint32_t end = 5, bool render = false) {
    PdfRequest r;
    r.pdf_path = "/books/book.pdf";
    r.ebook_title = "Stand-in Book";
    r.start_page = start;
    r.end_page = end;
    r.render_formulas = render;
    return r;
  }

  std::vector<storage::ConversionHistoryRecord> rows() {
    return app_.database_manager->list_conversion_history(-1).value();
  }
  // Gives a copy of the row, or none. Callers that use -> on the result must know the row exists;
  // the recovery table leaves its status empty where it does not.
  std::optional<storage::ConversionHistoryRecord> row(const std::string& id) {
    for (auto& r : rows())
      if (r.id == id)
        return r;
    return std::nullopt;
  }

  // "none", "ocr" (raw OCR kept) or "processed".
  static std::string checkpoint_form(const std::string& id) {
    // Reads the file itself, so the answer does not depend on the code under test. The form is
    // judged by the raw_ocr key alone: {"pending": 1} would count as "processed", which is why the
    // recovery table compares a damaged checkpoint byte by byte instead.
    const fs::path file = preview_sessions_root() / id / "pending_conversion.json";
    if (!fs::exists(file))
      return "none";
    return Json::parse(read_file(file)).contains("raw_ocr") ? "ocr" : "processed";
  }

  // Finds out by taking the slot. The guard is a temporary that ends with this statement, so a
  // free slot is free again afterwards. A broken controller answers false just like a busy one.
  bool slot_free() { return static_cast<bool>(begin_conversion(app_.concurrency_controller)); }

  // The succeeded flag of every job completion the vendor's service saw.
  std::vector<bool> job_completions() {
    // Counts requests that arrived, whatever they were answered: a completion met with status 500
    // is still in the list. An empty list means no completion was sent, which differs from
    // {false}.
    std::vector<bool> flags;
    for (const auto& entry : world().fake.journal())
      if (entry.method == "POST" && entry.path.ends_with("/complete"))
        flags.push_back(entry.body["succeeded"].get<bool>());
    return flags;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events_->snapshot())
      names.push_back(e.name == "pdf_conversion_stage" ? e.payload.get<std::string>() : e.name);
    return names;
  }

  // A session folder as an interrupted preparation leaves it: a history row,
  // the checkpoint in the OCR form (or post-processed, the pending map empty
  // again as after a restart) and the selected pages.
  std::string interrupted(bool processed, bool with_pdf = true, bool render = false) {
    // The row's status follows the point of interruption: "processing" while just the raw OCR is
    // saved, "preview_preparing" once the post-processed checkpoint is written.
    const std::string id = app_.database_manager
                               ->create_conversion_history(
                                   "Stand-in Book", "pdf", std::nullopt, std::nullopt, std::nullopt,
                                   processed ? "preview_preparing" : "processing", std::nullopt)
                               .value();
    const fs::path dir = preview_session_dir(id).value();
    if (with_pdf)
      write_file(dir / "selected-pages.pdf", "%PDF-1.4 stand-in");
    pdf::PendingConversion pending{id, dir, "", "Stand-in Book", std::nullopt, "/books/book.pdf",
                                   4,  5};
    // The OCR form is stored first in both cases, as in a real run. For the processed form the
    // block below then replaces it.
    EXPECT_TRUE(store_ocr_checkpoint(pending, ocr_answer(), id, render));
    if (processed) {
      pending.markdown_content = book_markdown(true);
      // persist_pending_checkpoint finds the record in the pending map by its id, so the insert
      // must come first. Taking the record out afterwards leaves the file as its one source, and
      // recovery has to read it from there.
      pdf::pending_conversions::insert(pending);
      EXPECT_TRUE(persist_pending_checkpoint(id, {kFormula}, render, id));
      (void)pdf::pending_conversions::take(id);
    }
    return id;
  }

  fs::path db_file_;
  AppHandle app_;
  std::shared_ptr<nimbrel::testing::RecordingEvents> events_;
  std::unique_ptr<FakeSteps> steps_;
  // Another conversion holding the slot.
  std::unique_ptr<ConversionGuard> other_;
};

// Through the dispatcher, as the window calls them: the arguments are read
// before any preparation code runs.
TEST_F(PreviewPreparation, DispatcherRowsReadTheirArguments) {
  struct Case {
    std::string command;
    std::string args;
    std::string answer;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"prepare_pdf_preview", R"({"request": "/books/book.pdf"})",
       "invalid args `request` for command `prepare_pdf_preview`: invalid type: string "
       "\"/books/book.pdf\", expected struct PdfRequest"},
      {"prepare_pdf_preview", "{}", "invalid args `request` for command `prepare_pdf_preview`: "},
      {"resume_pdf_preview_preparation", R"({"sessionId": 7})",
       "invalid args `sessionId` for command `resume_pdf_preview_preparation`: "},
      {"get_pdf_preview_session", "{}",
       "invalid args `sessionId` for command `get_pdf_preview_session`: "},
      // A request as its values in key order reaches the page-range check.
      {"prepare_pdf_preview",
       R"({"request": ["/books/book.pdf", "Book", null, 0, 5, false, null]})",
       "Invalid PDF page range"},
      {"resume_pdf_preview_preparation", R"({"sessionId": "../elsewhere"})",
       "Bad Request: Invalid preview session ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The respond callback must be copyable to fit a std::function, and std::promise can only be
    // moved, so both sides share it through a pointer.
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    CommandCall call;
    call.name = c.command;
    call.args_json = c.args;
    call.respond = [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); };
    ASSERT_TRUE(dispatch_command(app_, std::move(call)));
    // The answer may come from another thread. The time limit turns a command that never responds
    // into a failed test instead of one that hangs.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto outcome = future.get();
    ASSERT_FALSE(outcome);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the error begins with the expected text. The tables below test their prefixes the same way.
    EXPECT_EQ(outcome.error().rfind(c.answer, 0), 0u) << outcome.error();
  }
  // None of these calls, not even the two whose arguments could be read, got as far as a history
  // row or kept the slot.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(slot_free());
}

TEST_F(PreviewPreparation, SuccessBuildsTheSessionUnderTheHistoryId) {
  pdf::testing::LogCapture log;
  auto summary = prepare_pdf_preview(app_, request(), steps());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->status, PreviewSessionStatus::ready);
  EXPECT_EQ(summary->page_count, 2u);
  EXPECT_EQ(summary->first_source_page, 4u);
  ASSERT_EQ(rows().size(), 1u);
  // History row and session share one id. Recovery and the listing rely on it, since they go from
  // a folder name to its row.
  EXPECT_EQ(summary->session_id, rows()[0].id);
  EXPECT_EQ(summary->history_id, rows()[0].id);
  EXPECT_EQ(rows()[0].status, "preview");
  // Once the session is ready, the checkpoint and the selected pages are gone; they exist to
  // finish an interrupted preparation. Recovery leaves the same state.
  EXPECT_EQ(checkpoint_form(summary->session_id), "none");
  EXPECT_FALSE(fs::exists(preview_sessions_root() / summary->session_id / "selected-pages.pdf"));
  // Shows that Step 2's result was stored: the placeholder is LaTeX again.
  EXPECT_NE(read_file(preview_sessions_root() / summary->session_id / "resolved_content.md")
                .find("$x^2$"),
            std::string::npos);
  EXPECT_TRUE(slot_free());
  // Exactly one completion, with succeeded = true.
  EXPECT_EQ(job_completions(), std::vector<bool>{true});
  EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
}

// Whatever title, author and headings a request and its OCR text bring, the
// session stores what the editor's settings save takes back: the editor
// sends the stored ones with every save of the settings.
TEST_F(PreviewPreparation, StoredTitlesPassTheSettingsSave) {
  struct Case {
    std::string what;
    std::string title;
    std::optional<std::string> author;
    std::string heading;  // the text of the level-1 heading the book opens with
    std::string stored_title;
    std::optional<std::string> stored_author;
    std::optional<std::string> stored_chapter;  // none: the heading opens no chapter
  };
  std::vector<Case> cases;
  // Runs through U+0000 to U+001F without tab, line feed and carriage return, which makes 29
  // cases.
  for (char c = 0; c < 0x20; ++c) {
    if (c == '\t' || c == '\n' || c == '\r')
      continue;  // stored as they come: the settings save takes them
    // Built from a count and a character, because a NUL passed as a C string would end the text
    // and leave it empty. The joined strings keep the NUL for the same reason.
    const std::string ch(1, c);
    // With U+0001, for example, "Book", the character and " One" must be stored as "Book One", and
    // the author as "Ada": the character goes and nothing takes its place.
    cases.push_back({fmt::format("U+{:04X}", static_cast<int>(c)), "Book" + ch + " One",
                     "Ad" + ch + "a", "Head" + ch + "ing", "Book One", "Ada",
                     // A heading's NUL is the parser's U+FFFD, which a book holds.
                     c == 0 ? "Head\uFFFDing" : "Heading"});
  }
  for (const char* non_character : {"\uFFFE", "\uFFFF"}) {
    // Removing the character leaves "Book " with a space at its end, which is trimmed to "Book".
    // The author consists of nothing else, so no author is stored rather than an empty one.
    cases.push_back({"non-character", std::string("Book ") + non_character, non_character,
                     std::string("Head") + non_character + "ing", "Book", std::nullopt, "Heading"});
  }
  // Each letter takes two bytes in UTF-8: 260 letters are 520 bytes, and the 250 kept are 500. The
  // case would fail if the limit of 250 counted bytes, or if the cut could split a letter.
  std::string two_byte_letters;
  for (int i = 0; i < 260; ++i)
    two_byte_letters += "\u00e9";
  std::string cut_letters;
  for (int i = 0; i < 250; ++i)
    cut_letters += "\u00e9";
  cases.push_back({"title over the limit, cut at a character", two_byte_letters, std::nullopt,
                   "Heading", cut_letters, std::nullopt, "Heading"});
  // The title has 249 + 4 = 253 characters. Cut to 250 it ends in the space, and trimming leaves
  // the 249 letters. The author loses one of its 251 letters.
  cases.push_back({"a cut that ends in a space is trimmed", std::string(249, 'a') + " bcd",
                   std::string(251, 'w'), "Heading", std::string(249, 'a'), std::string(250, 'w'),
                   "Heading"});
  // U+3000 is the wide ideographic space, so blank here means more than ASCII spaces. The name
  // comes from "/books/My Manual.PDF", without the folder and without the extension even in
  // capitals.
  cases.push_back({"blank title: the PDF's name", " \u3000 ", "  ", "Heading", "My Manual",
                   std::nullopt, "Heading"});
  // The heading loses both of its characters as well, so it opens no chapter and the session has
  // none.
  cases.push_back({"nothing storable in the title: the PDF's name", "\x01\uFFFF", std::nullopt,
                   "\x02\x03", "My Manual", std::nullopt, std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    steps().markdown = "<!--NIMBREL_PAGE:4-->\n# " + c.heading + "\n\nText.\n";
    PdfRequest sent = request();
    sent.pdf_path = "/books/My Manual.PDF";
    sent.ebook_title = c.title;
    sent.ebook_author = c.author;
    auto summary = prepare_pdf_preview(app_, sent, steps());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->title, c.stored_title);
    EXPECT_EQ(summary->author, c.stored_author);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].title, c.stored_title);
    // Checked with ASSERT, because the next lines read chapters[0].
    ASSERT_EQ(summary->chapters.size(), c.stored_chapter ? 1u : 0u);
    if (c.stored_chapter) {
      EXPECT_EQ(summary->chapters[0].title, *c.stored_chapter);
    }

    // Sends the stored values back unchanged, as the editor does, so a failure here means the
    // preparation stored something the settings save refuses.
    UpdatePreviewSettingsRequest settings;
    settings.session_id = summary->session_id;
    settings.title = summary->title;
    settings.author = summary->author;
    settings.chapters = summary->chapters;
    settings.style = summary->style;
    auto saved = update_preview_settings(settings);
    EXPECT_TRUE(saved) << saved.error().display();
  }
}

// Each way out of a preparation, and what it leaves.
TEST_F(PreviewPreparation, FailureTable) {
  struct Case {
    std::string name;
    // Runs after fresh(), so it changes this case's own database, slot and steps. It may also
    // change the request before it is sent.
    std::function<void(PreviewPreparation&, PdfRequest&)> arrange;
    std::string answer;                 // a prefix of the error text; empty: a ready session
    std::optional<std::string> status;  // the history row's; none: no row
    std::string checkpoint;
    bool slot_free_after;
    std::vector<bool> jobs;
    std::string warning;  // a text the log must hold; empty: no warning
  };
  const std::vector<Case> cases = {
      {"start page 0",
       [](auto&, PdfRequest& r) { r.start_page = 0; },
       "Invalid PDF page range",
       std::nullopt,
       "none",
       true,
       {},
       ""},
      {"start after end",
       [](auto&, PdfRequest& r) { r.start_page = 6; },
       "Invalid PDF page range",
       std::nullopt,
       "none",
       true,
       {},
       ""},
      {"key store unreadable",
       [](PreviewPreparation& t, PdfRequest&) {
         // A stored secret in a format the reader does not support. The key is read before the
         // history row is made, so the case expects no row, no Step 1 and a free slot.
         EncryptedSecret unknown;
         unknown.version = 2;
         unknown.algorithm = "aes-256-gcm";
         UserSettings settings = t.app_.user_settings->snapshot();
         settings.mistral_api_key_encrypted = unknown;
         ASSERT_TRUE(t.app_.user_settings->replace(settings));
       },
       "Parse Error: Unsupported Mistral API key format",
       std::nullopt,
       "none",
       true,
       {},
       ""},
      {"slot busy",
       [](PreviewPreparation& t, PdfRequest&) {
         // The guard is kept in other_ and so outlives the call; the slot is still taken when the
         // case checks it.
         t.other_ = std::make_unique<ConversionGuard>(
             begin_conversion(t.app_.concurrency_controller).value());
       },
       "A PDF conversion is already running",
       std::nullopt,
       "none",
       false,
       {},
       ""},
      {"slot lock broken",
       [](PreviewPreparation& t, PdfRequest&) {
         ConcurrencyControllerTestAccess::break_lock(*t.app_.concurrency_controller);
       },
       "Conversion state is unavailable",
       std::nullopt,
       "none",
       false,
       {},
       ""},
      {"history row refused",
       [](PreviewPreparation& t, PdfRequest&) {
         // Refuses the insert. The slot was already taken by then or is taken later, but either
         // way it must be free once the command has answered.
         run_sql(t.db_file_,
                 "CREATE TRIGGER refuse_rows BEFORE INSERT ON conversion_history "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       "Failed to create history record: Internal Error: Database insert failed:",
       std::nullopt,
       "none",
       true,
       {},
       ""},
      {"Step 1 fails after the job was created",
       [](PreviewPreparation& t, PdfRequest&) { t.steps().fail_at = At::before_checkpoint; },
       "Processing error: stand-in failure",
       "failed",
       "none",
       true,
       {false},
       ""},
      {"Step 1 fails after the OCR checkpoint",
       [](PreviewPreparation& t, PdfRequest&) { t.steps().fail_at = At::after_checkpoint; },
       "Processing error: stand-in failure",
       "failed",
       "ocr",
       true,
       {false},
       ""},
      {"Step 1 fails on the own-key route",
       [](PreviewPreparation& t, PdfRequest&) {
         // Without a job there is nothing to complete, so the list of completions is empty where
         // the managed case above has {false}.
         t.steps().managed = false;
         t.steps().fail_at = At::after_checkpoint;
       },
       "Processing error: stand-in failure",
       "failed",
       "ocr",
       true,
       {},
       ""},
      {"checkpoint cannot be completed",
       [](PreviewPreparation& t, PdfRequest&) { t.steps().fill_pending = false; },
       "Not Found: Pending conversion was not found",
       "processing",
       "ocr",
       true,
       {},
       ""},
      {"preview_preparing write refused",
       [](PreviewPreparation& t, PdfRequest&) {
         // The status between the steps is not essential: its write is refused, yet the session is
         // built and the row still reaches "preview".
         run_sql(t.db_file_, refuse_status("preview_preparing"));
       },
       "",
       "preview",
       "none",
       true,
       {true},
       ""},
      {"job completion fails after the checkpoint",
       [](PreviewPreparation&, PdfRequest&) {
         // The service answers the completion with status 500. The OCR is already saved by then,
         // so the preparation goes on to a ready session and leaves a warning in the log.
         world().fake.set_scenario(
             {{"faults",
               {{{"method", "POST"}, {"path", "/api/jobs/*/complete"}, {"status", 500}}}}});
       },
       "",
       "preview",
       "none",
       true,
       {true},
       "OCR checkpoint is durable but job completion failed: "},
      {"Step 2 fails",
       [](PreviewPreparation& t, PdfRequest&) { t.steps().fail_at = At::resolve; },
       "Processing error: stand-in failure",
       "preview_preparing",
       "processed",
       true,
       {true},
       "Local preview preparation failed; durable OCR checkpoint remains: Processing error: "
       "stand-in failure"},
      {"session creation fails",
       [](PreviewPreparation& t, PdfRequest&) { t.steps().block_session = true; },
       "File operation error: Failed to create preview pages:",
       "preview_preparing",
       "processed",
       true,
       {true},
       ""},
      {"preview write refused",
       [](PreviewPreparation& t, PdfRequest&) { run_sql(t.db_file_, refuse_status("preview")); },
       "",
       "preview_preparing",
       "none",
       true,
       {true},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    PdfRequest r = request();
    c.arrange(*this, r);
    // Capturing starts after arrange, so the log holds what the preparation wrote and nothing from
    // setting up the case.
    pdf::testing::LogCapture log;
    auto summary = prepare_pdf_preview(app_, r, steps());
    if (c.answer.empty()) {
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_EQ(summary->status, PreviewSessionStatus::ready);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().rfind(c.answer, 0), 0u) << summary.error();
    }
    const auto all = rows();
    // No row means the preparation was refused before Step 1, so no OCR was asked for either.
    if (!c.status) {
      EXPECT_TRUE(all.empty());
      EXPECT_EQ(steps().extract_calls, 0);
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].status, *c.status);
      // The row keeps the same text the caller was given.
      if (*c.status == "failed") {
        EXPECT_EQ(all[0].error_message, summary.error());
      }
      EXPECT_EQ(checkpoint_form(all[0].id), c.checkpoint);
      // The listing follows the folder and not the row's status: a "failed" row with a checkpoint
      // is still "preparing", because it can be finished. Without a checkpoint or a session it is
      // not listed.
      EXPECT_EQ(listed_status(all[0].id),
                summary ? "ready" : (c.checkpoint == "none" ? "" : "preparing"));
    }
    EXPECT_EQ(slot_free(), c.slot_free_after);
    // Tells three outcomes apart: {true} once the checkpoint is complete, {false} when Step 1
    // failed with a job open, and {} when no completion was sent, as when the checkpoint could not
    // be completed.
    EXPECT_EQ(job_completions(), c.jobs);
    if (c.warning.empty()) {
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find("warning nimbrel: " + c.warning), std::string::npos) << log.text();
    }
  }
}

TEST_F(PreviewPreparation, PreparingStageOnlyWhenNothingIsRendered) {
  struct Case {
    bool render;
    bool formula;
    std::vector<std::string> events;
    bool step2_renders;
  };
  // Step 2 renders when rendering is asked for and there is a formula to render. In the second row
  // rendering is on but the list is empty, so Step 2 gets false and the stage is announced as if
  // rendering were off.
  const std::vector<Case> cases = {
      {false, true, {"preparing_preview", "stand-in-step-2"}, false},
      {true, false, {"preparing_preview", "stand-in-step-2"}, false},
      {true, true, {"stand-in-step-2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "render " << c.render << ", formula " << c.formula);
    fresh();
    steps().with_formula = c.formula;
    ASSERT_TRUE(prepare_pdf_preview(app_, request(4, 5, c.render), steps()));
    // Compares the whole list, so it also checks that the stage is announced before Step 2 begins,
    // and once.
    EXPECT_EQ(event_names(), c.events);
    EXPECT_EQ(steps().resolve_renders, std::vector<bool>{c.step2_renders});
  }
}

// Kept as it stands: a preparation cancelled after its OCR is saved is a
// Step 1 failure ("failed"), yet its checkpoint keeps the OCR, so the session
// is listed as preparing and the next start finishes it without new OCR.
TEST_F(PreviewPreparation, CancelledAfterTheCheckpointIsFailedYetRecoverable) {
  steps().hold_at = At::after_checkpoint;
  auto held = steps().held();
  auto running =
      std::async(std::launch::async, [&] { return prepare_pdf_preview(app_, request(), steps()); });
  // Must be declared after the future. Locals are destroyed in reverse order, and the destructor
  // of a future from std::async waits for its task, so the release has to come first or a failed
  // ASSERT would hang the test.
  const ReleaseOnExit release_on_exit{steps()};
  // Cancelling before this point could stop the conversion ahead of the checkpoint, which is a
  // different case with nothing to recover.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(cancel_conversion(*app_.concurrency_controller));
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Processing error: Conversion canceled");
  const std::string id = rows()[0].id;
  EXPECT_EQ(rows()[0].status, "failed");
  EXPECT_EQ(checkpoint_form(id), "ocr");
  EXPECT_EQ(job_completions(), std::vector<bool>{false});
  EXPECT_TRUE(slot_free());
  EXPECT_EQ(listed_status(id), "preparing");

  FakeSteps later;
  auto resumed = resume_pdf_preview_preparation(app_, id, later);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, PreviewSessionStatus::ready);
  EXPECT_EQ(row(id)->status, "preview");
  EXPECT_EQ(later.extract_calls, 0);
  EXPECT_EQ(later.post_process_calls, 1);
}

TEST_F(PreviewPreparation, OneConversionAtATime) {
  // Made before the running conversion starts, in the post-processed form, so that its recovery
  // would go straight to Step 2 if it were let in.
  const std::string waiting = interrupted(true);
  // Step 2 is the late part of a preparation, with the OCR over and the job completed. Holding
  // here shows that the slot stays taken until the session is built.
  steps().hold_at = At::resolve;
  auto held = steps().held();
  auto running =
      std::async(std::launch::async, [&] { return prepare_pdf_preview(app_, request(), steps()); });
  const ReleaseOnExit release_on_exit{steps()};
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  FakeSteps second;
  auto again = prepare_pdf_preview(app_, request(), second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A PDF conversion is already running");
  auto resumed = resume_pdf_preview_preparation(app_, waiting, second);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "A PDF conversion is already running");
  auto opened = get_pdf_preview_session(app_, waiting, second);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "A PDF conversion is already running");
  EXPECT_EQ(second.extract_calls + second.post_process_calls, 0);
  EXPECT_TRUE(second.resolve_renders.empty());
  // The refused recovery left the waiting folder as it was, ready for the later attempt.
  EXPECT_EQ(checkpoint_form(waiting), "processed");
  EXPECT_EQ(rows().size(), 2u);  // the refused preparation made no row

  // Step 2 cannot be cancelled while it holds, so releasing it is the way to let the first
  // conversion finish.
  steps().release();
  auto first = running.get();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, PreviewSessionStatus::ready);
  // Now the waiting one goes through.
  auto later = get_pdf_preview_session(app_, waiting, second);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->status, PreviewSessionStatus::ready);
  EXPECT_EQ(row(waiting)->status, "preview");
}

// Each way out of a recovery, and what it leaves.
TEST_F(PreviewPreparation, RecoveryTable) {
  struct Case {
    std::string name;
    // Makes the folder and returns the id to recover.
    std::function<std::string(PreviewPreparation&)> arrange;
    std::string answer;  // a prefix of the error text; empty: a ready session
    std::string checkpoint;
    bool pdf_kept;
    std::string status;  // the history row's afterwards; empty: no row to look at
    bool slot_free_after;
    int post_processed;
    std::vector<bool> step2;
  };
  // The full text, because it tells the user that the OCR has been kept.
  const std::string kSavedPdfMissing =
      "File operation error: The saved PDF needed for local recovery is missing. Your OCR "
      "checkpoint has been kept; contact support before converting again.";
  const std::vector<Case> cases = {
      {"OCR form",
       [](auto& t) { return t.interrupted(false); },
       "",
       "none",
       false,
       "preview",
       true,
       1,
       {false}},
      {"OCR form, formulas to render",
       [](auto& t) { return t.interrupted(false, true, true); },
       "",
       "none",
       false,
       "preview",
       true,
       1,
       {true}},
      {"post-processed form without the PDF",
       [](auto& t) { return t.interrupted(true, false); },
       "",
       "none",
       false,
       "preview",
       true,
       0,
       {false}},
      {"OCR form without the PDF",
       [](auto& t) { return t.interrupted(false, false); },
       kSavedPdfMissing,
       "ocr",
       false,
       "processing",
       true,
       0,
       {}},
      {"damaged session.json beside a valid checkpoint",
       [](auto& t) {
         // Cut off in the middle, as by an interrupted write. It must not count as a finished
         // session; the checkpoint beside it decides and the session is built again.
         const std::string id = t.interrupted(true);
         write_file(preview_sessions_root() / id / "session.json", "{\"schema_version\":");
         return id;
       },
       "",
       "none",
       false,
       "preview",
       true,
       0,
       {false}},
      {"resolved markdown left by an interrupted session creation",
       [](auto& t) {
         // The file means Step 2 had already finished, so recovery takes its text and the case
         // expects no Step 2 call.
         const std::string id = t.interrupted(true);
         write_file(preview_sessions_root() / id / "resolved_content.md",
                    "<!--NIMBREL_PAGE:4-->\nFrom disk.\n\n<!--NIMBREL_PAGE:5-->\nAlso.");
         return id;
       },
       "",
       "none",
       false,
       "preview",
       true,
       0,
       {}},
      {"history row gone",
       [](auto& t) {
         const std::string id = t.interrupted(true);
         // Recovery works from the folder alone: it succeeds without a row, and the empty status
         // keeps the check below from reading one.
         run_sql(t.db_file_, "DELETE FROM conversion_history WHERE id = '" + id + "'");
         return id;
       },
       "",
       "none",
       false,
       "",
       true,
       0,
       {false}},
      {"post-processing fails",
       [](auto& t) {
         // The failure leaves the OCR form in place, so the next attempt starts from the same
         // point.
         t.steps().fail_at = At::post_process;
         return t.interrupted(false);
       },
       "Processing error: Local recovery failed: Processing error: stand-in failure. Saved OCR "
       "has been kept and no new OCR was requested.",
       "ocr",
       true,
       "processing",
       true,
       1,
       {}},
      {"Step 2 fails",
       [](auto& t) {
         // Post-processing succeeds first and its result is saved before Step 2 runs. The
         // checkpoint has therefore moved on to "processed", and the next attempt would not need
         // post-processing again.
         t.steps().fail_at = At::resolve;
         return t.interrupted(false);
       },
       "Processing error: stand-in failure",
       "processed",
       true,
       "processing",
       true,
       1,
       {false}},
      {"session creation fails",
       [](auto& t) {
         const std::string id = t.interrupted(true);
         // A plain file where the folder belongs. Step 2 has run by then, and the checkpoint and
         // the PDF stay because no session was completed.
         write_file(preview_sessions_root() / id / "pages", "not a folder");
         return id;
       },
       "File operation error: Failed to create preview pages:",
       "processed",
       true,
       "preview_preparing",
       true,
       0,
       {false}},
      {"slot busy",
       [](auto& t) {
         t.other_ = std::make_unique<ConversionGuard>(
             begin_conversion(t.app_.concurrency_controller).value());
         return t.interrupted(false);
       },
       "A PDF conversion is already running",
       "ocr",
       true,
       "processing",
       false,
       0,
       {}},
      {"no checkpoint",
       [](auto&) { return std::string("8d5f8a9e-2b1c-4c3d-9e8f-0a1b2c3d4e5f"); },
       "File operation error: Failed to read OCR checkpoint:",
       "none",
       false,
       "",
       true,
       0,
       {}},
      {"damaged checkpoint",
       [](auto& t) {
         const std::string id = t.interrupted(false);
         // Valid JSON with the wrong content, so it passes the parser and has to be caught when
         // the record is read from it.
         write_file(preview_sessions_root() / id / "pending_conversion.json", "{\"pending\": 1}");
         return id;
       },
       "Parse Error: Saved OCR checkpoint is damaged.",
       "damaged",
       true,
       "processing",
       true,
       0,
       {}},
      {"not a UUID",
       [](auto&) { return std::string("../elsewhere"); },
       "Bad Request: Invalid preview session ID",
       "none",
       false,
       "",
       true,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string id = c.arrange(*this);
    // Taken after arrange and before the recovery, so a later comparison shows whether the
    // recovery rewrote the checkpoint.
    const std::string before = read_file(preview_sessions_root() / id / "pending_conversion.json");
    auto summary = resume_pdf_preview_preparation(app_, id, steps());
    if (c.answer.empty()) {
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_EQ(summary->status, PreviewSessionStatus::ready);
      EXPECT_EQ(summary->session_id, id);
      EXPECT_EQ(summary->page_count, 2u);
      EXPECT_TRUE(fs::is_regular_file(preview_sessions_root() / id / "committed" / "session.json"));
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().rfind(c.answer, 0), 0u) << summary.error();
    }
    if (c.checkpoint == "damaged") {
      EXPECT_EQ(read_file(preview_sessions_root() / id / "pending_conversion.json"), before);
    } else {
      EXPECT_EQ(checkpoint_form(id), c.checkpoint);
    }
    // Stricter than comparing the form: a failed recovery must leave the saved OCR unchanged to
    // the byte, since it cannot be had again without a new Step 1.
    if (!summary && c.checkpoint == "ocr") {
      EXPECT_EQ(read_file(preview_sessions_root() / id / "pending_conversion.json"), before);
    }
    EXPECT_EQ(fs::exists(preview_sessions_root() / id / "selected-pages.pdf"), c.pdf_kept);
    // What the Convert page sees at its next start.
    std::string listed;
    // An OCR checkpoint without its PDF is listed as "corrupt", since post-processing needs the
    // PDF; a processed one is "preparing". With a damaged checkpoint or none the session is not
    // listed at all.
    if (summary)
      listed = "ready";
    else if (c.checkpoint == "ocr" || c.checkpoint == "processed")
      listed = c.checkpoint == "ocr" && !c.pdf_kept ? "corrupt" : "preparing";
    EXPECT_EQ(listed_status(id), listed);
    if (!c.status.empty()) {
      EXPECT_EQ(row(id)->status, c.status);
    }
    EXPECT_EQ(slot_free(), c.slot_free_after);
    // Recovery must never start a new OCR, whichever way it ends, and so it has no job to complete
    // either.
    EXPECT_EQ(steps().extract_calls, 0);
    EXPECT_EQ(steps().post_process_calls, c.post_processed);
    EXPECT_EQ(steps().resolve_renders, c.step2);
    EXPECT_TRUE(job_completions().empty());
    // Recovery announces nothing of its own.
    for (const auto& e : events_->snapshot())
      EXPECT_NE(e.name, "pdf_conversion_stage");
  }
}

TEST_F(PreviewPreparation, RecoveryUsesTheResolvedMarkdownOnDisk) {
  const std::string id = interrupted(true);
  write_file(preview_sessions_root() / id / "resolved_content.md",
             "<!--NIMBREL_PAGE:4-->\nFrom disk.\n\n<!--NIMBREL_PAGE:5-->\nAlso.");
  // The map holds an entry of that id that Step 2 would take out.
  pdf::PendingConversion marker{
      id, preview_sessions_root() / id, "in memory", "t", std::nullopt, "/books/book.pdf", 4, 5};
  // Works as a tripwire: its markdown "in memory" matches nothing on disk, and Step 2 would remove
  // it from the map.
  pdf::pending_conversions::insert(marker);
  auto summary = resume_pdf_preview_preparation(app_, id, steps());
  ASSERT_TRUE(summary) << summary.error();
  // Still there and unchanged, so neither Step 2 nor a new insert touched the entry.
  EXPECT_EQ(pdf::pending_conversions::copy(id), marker);
  // Page 0 is the first page of the session, source page 4, whose text in the file is "From
  // disk.".
  const auto page = get_pdf_preview_page(id, 0).value();
  ASSERT_FALSE(page.blocks.empty());
  EXPECT_EQ(page.blocks[0].plain_text, "From disk.");
  (void)pdf::pending_conversions::take(id);
}

TEST_F(PreviewPreparation, CancellingTheRecoveryPostProcessingKeepsTheOcr) {
  const std::string id = interrupted(false);
  steps().hold_at = At::post_process;
  auto held = steps().held();
  auto running = std::async(std::launch::async,
                            [&] { return resume_pdf_preview_preparation(app_, id, steps()); });
  const ReleaseOnExit release_on_exit{steps()};
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The recovery holds the conversion slot like a preparation does, so the same cancel command
  // reaches it.
  ASSERT_TRUE(cancel_conversion(*app_.concurrency_controller));
  auto answer = running.get();
  ASSERT_FALSE(answer);
  // The cancellation's own text sits inside the recovery's, which adds that the OCR is kept.
  EXPECT_EQ(answer.error(),
            "Processing error: Local recovery failed: Processing error: Conversion canceled. "
            "Saved OCR has been kept and no new OCR was requested.");
  EXPECT_EQ(checkpoint_form(id), "ocr");
  EXPECT_TRUE(slot_free());
}

TEST_F(PreviewPreparation, OpeningFinishesAnInterruptedPreparation) {
  const std::string id = interrupted(false);
  auto opened = get_pdf_preview_session(app_, id, steps());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->status, PreviewSessionStatus::ready);
  // The one chapter comes from the level-1 heading in the post-processed markdown.
  ASSERT_EQ(opened->chapters.size(), 1u);
  EXPECT_EQ(opened->chapters[0].title, "Chapter One");
  EXPECT_EQ(row(id)->status, "preview");
  EXPECT_EQ(steps().post_process_calls, 1);
  // A second opening finds the session built and recovers nothing.
  ASSERT_TRUE(get_pdf_preview_session(app_, id, steps()));
  // Still 1 after two openings: the second one ran no step.
  EXPECT_EQ(steps().post_process_calls, 1);
  EXPECT_EQ(steps().resolve_renders.size(), 1u);

  // A recovery that cannot run answers its own text.
  const std::string broken = interrupted(false, false);
  // The same error text as from resume_pdf_preview_preparation, with nothing put in front of it.
  auto refused = get_pdf_preview_session(app_, broken, steps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("File operation error: The saved PDF needed", 0), 0u);
}

}  // namespace
}  // namespace preview
}  // namespace nimbrel
