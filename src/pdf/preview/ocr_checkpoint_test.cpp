/*
 * Tests the checkpoint functions against real files in a temporary home, comparing both the JSON
 * on disk and the records read back. Most tests start from a valid file written by
 * store_ocr_checkpoint, then change it, replace it or read it. The error texts are compared whole,
 * which tells a damaged file from one that parses but breaks a rule. The pending map is shared by
 * the whole process, so the test that needs an entry puts it there itself.
 */
#include "pdf/preview/ocr_checkpoint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "infrastructure/session_root.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The upper-case spelling of this id appears as a case below and must be refused.
constexpr const char* kId = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* kOtherId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
// "Parse Error: " here and "Processing error: " below are put in front by display(); the messages
// in the code under test do not contain them.
constexpr const char* kDamaged =
    "Parse Error: Saved OCR checkpoint is damaged. The saved files have been kept; contact support "
    "before converting again.";
constexpr const char* kMismatch = "Processing error: OCR checkpoint identity or version mismatch";

// The range 3 to 7 differs from any default, so a lost or swapped page number shows up in a
// comparison. The markdown stays empty, as it is before post-processing.
pdf::PendingConversion pending_in(const fs::path& folder, std::string id = kId) {
  pdf::PendingConversion p;
  p.conversion_id = std::move(id);
  p.temp_path = folder;
  p.ebook_title = "Maths";
  p.ebook_author = "Ada";
  p.source_pdf_path = "/books/maths.pdf";
  p.start_page = 3;
  p.end_page = 7;
  return p;
}

// The image carries no base64 data, which lets the first test see how an absent value is written.
pdf::MistralOcrResponse one_page_ocr() {
  pdf::MistralOcrResponse ocr;
  pdf::MistralPage page;
  page.index = 0;
  page.markdown = "# Title\n\n![img-0.jpeg](img-0.jpeg)";
  page.images.push_back({"img-0.jpeg", 1, 2, 30, 40, std::nullopt});
  page.dimensions = pdf::OcrPageDimensions{612, 792, 200};
  ocr.pages.push_back(page);
  return ocr;
}

// Spells the layout out instead of asking preview_session_dir, so the reads by id also check that
// both agree. It returns a path and creates nothing.
fs::path session_folder(const TempHome& home, const std::string& id = kId) {
  return home.data_dir() / "preview_sessions" / id;
}

TEST(OcrCheckpoint, TheOcrFormIsWrittenAndReadBack) {
  TempHome home;
  const auto folder = session_folder(home);
  ASSERT_TRUE(store_ocr_checkpoint(pending_in(folder), one_page_ocr(), kId, true));
  // Asks by id alone, while the file was written through temp_path.
  EXPECT_TRUE(has_pending_checkpoint(kId));

  const std::string text = read_file(folder / "pending_conversion.json");
  // The file ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  const auto file = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items())
    keys.push_back(key);
  // The vector comparison fixes the order of the keys as well as their names, so reordering the
  // fields of the Record specialization fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "pending", "formulas", "render_formulas",
                                      "history_id", "created_at", "updated_at", "raw_ocr"}));
  // The expected text is parsed and dumped again, so its line breaks and indentation do not count;
  // keys, order and values do. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(file["pending"].dump(),
            Json::parse(fmt::format(
                            R"({{"conversion_id":"{}","temp_path":"{}","markdown_content":"",
                   "ebook_title":"Maths","ebook_author":"Ada","source_pdf_path":"/books/maths.pdf",
                   "start_page":3,"end_page":7}})",
                            kId, folder.string()))
                .dump());
  EXPECT_EQ(file["created_at"], file["updated_at"]);
  // An absent image_base64 appears as null, whereas an absent raw_ocr is left out of the file
  // altogether.
  EXPECT_EQ(file["raw_ocr"]["pages"][0]["images"][0]["image_base64"], nullptr);

  auto read = read_ocr_checkpoint_by_id(kId);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->pending, pending_in(folder));
  ASSERT_TRUE(read->raw_ocr);
  EXPECT_EQ(read->raw_ocr->pages[0].markdown, one_page_ocr().pages[0].markdown);
  EXPECT_TRUE(read->render_formulas);
  EXPECT_EQ(read->history_id, kId);
}

// Each case edits a valid OCR-form file and states what reading it gives.
struct ReadCase {
  const char* what;
  std::function<void(Json&)> edit;
  const char* error;  // empty: reads
  std::function<void(const PreparingPreviewCheckpoint&)> check = nullptr;
};

// A missing required key or a wrong type fails in the parse and reads as damaged: start_page "3"
// as text. A well-formed value that breaks a rule is a mismatch: start_page 0. Unknown keys are
// ignored. An author that is null or absent reads as none, but an empty one stays an empty string.
TEST(OcrCheckpoint, ReadingChecksFormIdentityAndVersion) {
  const ReadCase cases[] = {
      {"one-page range",
       [](Json& j) { j["pending"]["start_page"] = 3, j["pending"]["end_page"] = 3; }, ""},
      {"start page 0", [](Json& j) { j["pending"]["start_page"] = 0; }, kMismatch},
      {"end below start", [](Json& j) { j["pending"]["end_page"] = 2; }, kMismatch},
      {"version 2", [](Json& j) { j["schema_version"] = 2; }, kMismatch},
      {"no version", [](Json& j) { j.erase("schema_version"); }, kDamaged},
      {"empty history id", [](Json& j) { j["history_id"] = ""; }, kMismatch},
      {"another session's id", [](Json& j) { j["pending"]["conversion_id"] = kOtherId; },
       kMismatch},
      {"upper-case id",
       [](Json& j) { j["pending"]["conversion_id"] = "3B241101-E2BB-4255-8CAF-4136C566A962"; },
       kMismatch},
      {"start page as text", [](Json& j) { j["pending"]["start_page"] = "3"; }, kDamaged},
      {"negative time", [](Json& j) { j["created_at"] = -5; }, ""},
      {"unknown keys", [](Json& j) { j["extra"] = {1}, j["pending"]["extra"] = nullptr; }, ""},
      {"raw ocr null", [](Json& j) { j["raw_ocr"] = nullptr; }, "",
       [](const PreparingPreviewCheckpoint& c) { EXPECT_FALSE(c.raw_ocr); }},
      {"raw ocr absent", [](Json& j) { j.erase("raw_ocr"); }, "",
       [](const PreparingPreviewCheckpoint& c) { EXPECT_FALSE(c.raw_ocr); }},
      {"author null", [](Json& j) { j["pending"]["ebook_author"] = nullptr; }, "",
       [](const PreparingPreviewCheckpoint& c) { EXPECT_FALSE(c.pending.ebook_author); }},
      {"author absent", [](Json& j) { j["pending"].erase("ebook_author"); }, "",
       [](const PreparingPreviewCheckpoint& c) { EXPECT_FALSE(c.pending.ebook_author); }},
      {"author empty", [](Json& j) { j["pending"]["ebook_author"] = ""; }, "",
       [](const PreparingPreviewCheckpoint& c) { EXPECT_EQ(c.pending.ebook_author, ""); }},
      {"moved data folder", [](Json& j) { j["pending"]["temp_path"] = "/elsewhere"; }, "",
       [](const PreparingPreviewCheckpoint& c) {
         // The stored "/elsewhere" must give way to the folder passed to the read, whose last
         // element is the session id.
         EXPECT_EQ(c.pending.temp_path.filename(), kId);
         EXPECT_NE(c.pending.temp_path, "/elsewhere");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const auto folder = session_folder(home);
    // Every row starts from a freshly written valid file, so its edit is the one thing that can
    // make the read fail.
    ASSERT_TRUE(store_ocr_checkpoint(pending_in(folder), one_page_ocr(), kId, false));
    auto file = Json::parse(read_file(folder / "pending_conversion.json"));
    // The edit is made on the JSON, because a record of type PreparingPreviewCheckpoint could not
    // express a missing key or a wrong type.
    c.edit(file);
    const std::string text = json::to_pretty(file);
    write_file(folder / "pending_conversion.json", text);
    auto read = read_ocr_checkpoint(folder, kId);
    // Tests the first character, not the pointer: an empty text is still a non-null pointer.
    if (*c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), c.error);
    } else {
      ASSERT_TRUE(read) << read.error().display();
      if (c.check)
        c.check(*read);
    }
    // Reading never rewrites the file.
    EXPECT_EQ(read_file(folder / "pending_conversion.json"), text);
  }
}

// Damage must leave the file byte for byte as it was, since the message promises that the saved
// files have been kept.
TEST(OcrCheckpoint, DamagedOrMissingFilesAreReportedAndKept) {
  TempHome home;
  const auto folder = session_folder(home);
  const std::string texts[] = {
      "{\"schema_version\": 1", "not json",
      R"({"schema_version": 1, "schema_version": 1, "pending": {}, "formulas": [],
          "render_formulas": false, "history_id": "h", "created_at": 1, "updated_at": 1})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write_file(folder / "pending_conversion.json", text);
    auto read = read_ocr_checkpoint(folder, kId);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), kDamaged);
    EXPECT_EQ(read_file(folder / "pending_conversion.json"), text);
  }
  // A missing file is a file error with the system's reason, not damage.
  auto missing = read_ocr_checkpoint(session_folder(home, kOtherId), kOtherId);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "File operation error: Failed to read OCR checkpoint: No such file or directory");
  // Joined to the sessions folder, "../x" would lead out of it; the id check refuses it before a
  // checkpoint is read.
  EXPECT_EQ(read_ocr_checkpoint_by_id("../x").error().display(),
            "Bad Request: Invalid preview session ID");
}

TEST(OcrCheckpoint, PersistWritesThePostProcessedFormFromThePendingMap) {
  TempHome home;
  const auto folder = session_folder(home);
  // This id is never put into the pending map, so persisting it must fail, and must not even
  // create its session folder.
  const std::string unknown = "9d2b7a0e-55a4-4b9c-9d6e-2f1e3b1c0a77";
  auto not_found = persist_pending_checkpoint(unknown, {}, false, unknown);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().display(), "Not Found: Pending conversion was not found");
  EXPECT_FALSE(fs::exists(session_folder(home, unknown)));

  ASSERT_TRUE(store_ocr_checkpoint(pending_in(folder), one_page_ocr(), kId, true));
  // An OCR form written long ago.
  auto old = Json::parse(read_file(folder / "pending_conversion.json"));
  // Five seconds after the epoch lies before any present clock value, so a created_at above 5
  // later on shows that the new record did not inherit the old time.
  old["created_at"] = 5;
  old["updated_at"] = 5;
  write_file(folder / "pending_conversion.json", json::to_pretty(old));

  auto pending = pending_in(folder);
  pending.markdown_content = "<!--NIMBREL_PAGE:3-->\n__FORMULA_INLINE_ab__";
  // persist_pending_checkpoint takes the conversion from the map, not from an argument, so the
  // entry has to be there first.
  restore_pending_conversion(pending);
  const std::vector<pdf::ExtractedFormula> formulas = {{"x^2", false}};
  auto written = persist_pending_checkpoint(kId, formulas, true, kId);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_GT(written->created_at, 5);
  EXPECT_EQ(written->created_at, written->updated_at);
  // The entry stays for Step 2.
  EXPECT_TRUE(pdf::pending_conversions::take(kId));

  const std::string text = read_file(folder / "pending_conversion.json");
  // Searches the raw text because reading cannot tell the two apart: a null raw_ocr and a missing
  // one both come back as none.
  EXPECT_EQ(text.find("raw_ocr"), std::string::npos);
  auto read = read_ocr_checkpoint(folder, kId);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->raw_ocr);
  // The formulas reach the file through the argument alone; the map entry does not hold them.
  EXPECT_EQ(read->formulas, formulas);
  EXPECT_EQ(read->pending.markdown_content, pending.markdown_content);
  EXPECT_EQ(read->created_at, written->created_at);
}

// Walks through the outcomes in turn: no file, a readable file, something unreadable under that
// name, and a malformed id.
TEST(OcrCheckpoint, ResolvedMarkdownIsTakenFromTheSessionFolder) {
  TempHome home;
  const auto folder = session_folder(home);
  auto pending = pending_in(folder);
  auto none = read_resolved_checkpoint(pending);
  // The outer result and the optional inside it are checked apart: a missing file is a success
  // that holds none.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write_file(folder / "resolved_content.md", "<!--NIMBREL_PAGE:3-->\nresolved");
  auto some = read_resolved_checkpoint(pending);
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some);
  EXPECT_EQ((*some)->markdown_content, "<!--NIMBREL_PAGE:3-->\nresolved");
  // The title comes from the conversion passed in; the file supplies the markdown.
  EXPECT_EQ((*some)->ebook_title, "Maths");

  fs::remove(folder / "resolved_content.md");
  // A directory under the file's name is found by lstat, so it counts as present and the read
  // fails instead of giving none.
  fs::create_directories(folder / "resolved_content.md");
  auto unreadable = read_resolved_checkpoint(pending);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(),
            "File operation error: Failed to read resolved checkpoint: resolved_content.md is "
            "not a regular file of the session");
  // The folder is looked up by conversion_id, not temp_path, so a malformed id fails although
  // temp_path is still valid.
  pending.conversion_id = "nope";
  EXPECT_EQ(read_resolved_checkpoint(pending).error().display(),
            "Bad Request: Invalid preview session ID");
}

}  // namespace
}  // namespace nimbrel::preview
