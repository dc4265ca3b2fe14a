// The conversion-history and e-book-library operations and their commands.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>

#include "infrastructure/logging.hpp"
#include "storage/database/conversion_history.hpp"
#include "storage/database/database_test_support.hpp"
#include "storage/database/ebook_library.hpp"

namespace nimbrel::storage {
namespace {

using testing::TestDatabase;

// A dispatcher-level harness over a fresh database.
struct CommandFixture {
  // Declared before app, so the database exists when the constructor hands it over and is
  // destroyed after app.
  TestDatabase t;
  nimbrel::testing::TestApp app;
  CommandFixture() { app.app.database_manager = t.shared(); }
  CommandOutcome call(const std::string& name, const std::string& args = "{}") {
    return app.call(name, args);
  }
};

// Joins the ids in the order given, such as "b3,b2", so one comparison checks both which books
// were found and their order. No books give an empty string.
std::string ids(const std::vector<EbookLibraryRecord>& books) {
  std::string out;
  for (const auto& b : books)
    out += (out.empty() ? "" : ",") + b.id;
  return out;
}

// ----------------------------------------------------------- conversion history

TEST(ConversionHistory, CompletedAtIsSetOnlyForTheExactFinalStatuses) {
  TestDatabase t;
  struct Case {
    const char* status;
    bool final;
  };
  // The capitalised forms are stored as given but do not count as final, so they get no completion
  // time.
  for (const Case c : {Case{"processing", false}, Case{"success", true}, Case{"failed", true},
                       Case{"Success", false}, Case{"FAILED", false}}) {
    SCOPED_TRACE(c.status);
    auto id = t.db().create_conversion_history("Book", "pdf", std::nullopt, std::nullopt,
                                               std::nullopt, c.status, std::nullopt);
    ASSERT_TRUE(id) << id.error().display();
    // The length of a UUID written with its hyphens.
    EXPECT_EQ(id->size(), 36u);
    // Comparing with NULL gives NULL in SQL, so this one query tells a completion time equal to
    // created_at (1) from a missing one (NULL).
    EXPECT_EQ(t.query("SELECT completed_at = created_at FROM conversion_history WHERE id = '" +
                      *id + "'"),
              c.final ? "1" : "NULL");
    EXPECT_EQ(t.query("SELECT status FROM conversion_history WHERE id = '" + *id + "'"), c.status);
  }
  // The five rows share a title and type, so only their ids keep them apart.
  EXPECT_EQ(t.query("SELECT count(DISTINCT id) FROM conversion_history"), "5");
}

// Walks one row through success, preview and failed. Each update replaces the whole set of outcome
// columns, so nothing of an earlier outcome is left over.
TEST(ConversionHistory, EveryUpdateRewritesPathNameAndErrorAndCompletedAt) {
  TestDatabase t;
  auto id = t.db().create_conversion_history("Book", "pdf", std::nullopt, std::nullopt,
                                             std::nullopt, "processing", std::nullopt);
  ASSERT_TRUE(id);
  // A single NULL would turn the whole concatenation into NULL, so quote() writes it as the word
  // NULL and text in quotes.
  auto row = [&] {
    return t.query(
        "SELECT quote(file_path) || '|' || quote(filename) || '|' || quote(error_message) || '|' "
        "|| (completed_at IS NOT NULL) || '|' || status FROM conversion_history WHERE id = '" +
        *id + "'");
  };
  ASSERT_TRUE(t.db().update_conversion_history(*id, "/out/b.epub", "b.epub", "success", "old"));
  EXPECT_EQ(row(), "'/out/b.epub'|'b.epub'|'old'|1|success");
  // Absent arguments clear the columns and do not mean "leave as is". Going back to a status that
  // is not final also removes the completion time.
  ASSERT_TRUE(
      t.db().update_conversion_history(*id, std::nullopt, std::nullopt, "preview", std::nullopt));
  EXPECT_EQ(row(), "NULL|NULL|NULL|0|preview");
  ASSERT_TRUE(t.db().update_conversion_history(*id, std::nullopt, std::nullopt, "failed",
                                               "preview_discarded"));
  EXPECT_EQ(row(), "NULL|NULL|'preview_discarded'|1|failed");

  // Quotes and SQL signs in a title are stored as plain text.
  ASSERT_TRUE(t.db().update_conversion_title(*id, "Retitled 'quoted'; --"));
  EXPECT_EQ(t.query("SELECT title FROM conversion_history"), "Retitled 'quoted'; --");
  // A new title leaves the outcome columns alone.
  EXPECT_EQ(row(), "NULL|NULL|'preview_discarded'|1|failed");
}

// A book file is a conversion's own only while its library book names it
// and nothing else of the library names it too.
TEST(ConversionHistory, OwnBookFileIsTheOneOnlyItsRowAndItsBooksName) {
  TestDatabase t;
  // Adds a finished conversion with the given path and returns its id. All rows share the title,
  // so the answers can only depend on ids and paths.
  const auto row = [&](const std::optional<std::string>& path) {
    return t.db()
        .create_conversion_history("Same", "pdf", std::nullopt, path, std::nullopt, "success",
                                   std::nullopt)
        .value();
  };
  const std::string mine = row("/out/Same.epub");
  ASSERT_TRUE(t.db().add_ebook_to_library("Same", "pdf", "/out/Same.epub", "Same.epub", mine));
  // The path is answered although no such file was created: the check looks at what the library
  // names, not at the disk.
  EXPECT_EQ(t.db().own_book_file(mine).value(), "/out/Same.epub");
  EXPECT_EQ(t.db().own_book_file(row(std::nullopt)).value(), std::nullopt);
  // An unknown id gives an empty answer and not a Not Found error, unlike the updates.
  EXPECT_EQ(t.db().own_book_file("missing").value(), std::nullopt);

  const std::string shared_by_rows = row("/out/Shared.epub");
  (void)row("/out/Shared.epub");
  EXPECT_EQ(t.db().own_book_file(shared_by_rows).value(), std::nullopt);

  // The only book naming this file belongs to no conversion, so the file cannot be claimed by this
  // row.
  const std::string shared_by_a_book = row("/out/Filed.epub");
  ASSERT_TRUE(
      t.db().add_ebook_to_library("Other", "pdf", "/out/Filed.epub", "Filed.epub", std::nullopt));
  EXPECT_EQ(t.db().own_book_file(shared_by_a_book).value(), std::nullopt);
  // The same with a library book of its own beside the other's.
  ASSERT_TRUE(t.db().add_ebook_to_library("Same", "pdf", "/out/Filed.epub", "Filed.epub",
                                          shared_by_a_book));
  EXPECT_EQ(t.db().own_book_file(shared_by_a_book).value(), std::nullopt);

  // Removed from the library: its history row still names the file, which
  // is no longer the conversion's own.
  const std::string removed = row("/out/Removed.epub");
  const auto removed_book =
      t.db().add_ebook_to_library("Removed", "pdf", "/out/Removed.epub", "Removed.epub", removed);
  ASSERT_TRUE(removed_book);
  EXPECT_EQ(t.db().own_book_file(removed).value(), "/out/Removed.epub");
  // Passing false removes only the library entry and does not touch the file.
  ASSERT_TRUE(t.db().delete_ebook(*removed_book, false));
  EXPECT_EQ(t.db().own_book_file(removed).value(), std::nullopt);

  // A history row set back to "preview" after a failed export keeps its book.
  const std::string reset = row(std::nullopt);
  ASSERT_TRUE(t.db().add_ebook_to_library("Reset", "pdf", "/out/Reset.epub", "Reset.epub", reset));
  // This row has no path of its own, so the answer comes from the book linked to it.
  EXPECT_EQ(t.db().own_book_file(reset).value(), "/out/Reset.epub");
}

// Updates of an unknown id must fail aloud, since an SQL UPDATE that matches no row is not an
// error by itself.
TEST(ConversionHistory, UnknownIdIsNotFoundAndChangesNothing) {
  TestDatabase t;
  ASSERT_TRUE(t.db().create_conversion_history("Book", "pdf", std::nullopt, std::nullopt,
                                               std::nullopt, "processing", std::nullopt));
  auto update = t.db().update_conversion_history("missing", "/p", "f", "success", std::nullopt);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().display(), "Not Found: Conversion history missing not found");
  auto title = t.db().update_conversion_title("missing", "X");
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().display(), "Not Found: Conversion history missing not found");
  // Title and status are joined without a separator, and a second row would show up in the answer
  // too.
  EXPECT_EQ(t.query("SELECT title || status FROM conversion_history"), "Bookprocessing");
}

// The start-up's repair: only a row that still says "processing" when the
// statement runs is closed; one whose conversion ended meanwhile keeps its
// outcome.
TEST(ConversionHistory, OnlyARowStillProcessingIsClosedAsInterrupted) {
  TestDatabase t;
  t.insert_history("a", "A", 30);
  t.insert_history("b", "B", 10);
  t.insert_history("c", "C", 20, "preview_preparing");
  t.insert_history("d", "D", 40, "success", "'/books/D.epub'", "'D.epub'");
  auto ids = t.db().processing_conversion_ids();
  ASSERT_TRUE(ids) << ids.error().display();
  // The ids come oldest first: b was created at 10 and a at 30. The row that is still
  // "preview_preparing" is not among them.
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.db().conversion_ids_with_status("preview_preparing").value(),
            std::vector<std::string>{"c"});

  // Taken before the call so that the completion time can be checked as a lower bound without
  // knowing the exact second.
  const std::int64_t before = unix_now();
  EXPECT_EQ(t.db().fail_processing_conversion("a", "Interrupted").value(), true);
  EXPECT_EQ(t.query("SELECT status || '|' || error_message || '|' || ifnull(file_path, '-') FROM "
                    "conversion_history WHERE id = 'a'"),
            "failed|Interrupted|-");
  EXPECT_GE(std::stoll(t.query("SELECT completed_at FROM conversion_history WHERE id = 'a'")),
            before);
  // "a" was closed just above, "c" and "d" were not processing, and "missing" does not exist. All
  // four give false and no error, so repeating the repair is harmless.
  for (const char* id : {"a", "c", "d", "missing"})
    EXPECT_EQ(t.db().fail_processing_conversion(id, "Again").value(), false) << id;
  // group_concat skips NULL values, so ifnull keeps the rows without an error message visible. The
  // inner ORDER BY is there to list them by id.
  EXPECT_EQ(t.query("SELECT group_concat(id || ':' || status || ':' || ifnull(error_message, "
                    "'-'), ' ') FROM (SELECT * FROM conversion_history ORDER BY id)"),
            "a:failed:Interrupted b:processing:- c:preview_preparing:- d:success:-");
}

// The writes of one transaction: what ran before a failed statement is
// committed with it (as the single writes were), and a transaction that
// cannot begin runs nothing.
TEST(ConversionHistory, OneTransactionCommitsWhatRanBeforeAFailure) {
  using namespace std::chrono_literals;
  // A short wait keeps the locked half of the test quick: the transaction gives up after about 200
  // ms.
  TestDatabase t(PoolOptions{.busy_timeout = 200ms});
  t.insert_history("h", "Old", 10, "preview");
  bool ran = false;
  // The first two writes succeed and the third names an unknown row. The caller gets that error,
  // yet the new title and the book are in the database afterwards: returning an error does not
  // roll back.
  auto answer = t.db().in_one_transaction([&](DatabaseManager& tx) -> AppResult<void> {
    ran = true;
    if (auto titled = tx.update_conversion_title("h", "New"); !titled)
      return titled;
    // The add returns an id or an error while this work returns nothing or an error, so only the
    // error can be passed on.
    if (auto book = tx.add_ebook_to_library("New", "pdf", "/books/New.epub", "New.epub", "h");
        !book)
      return std::move(book).error();
    return tx.update_conversion_history("missing", std::nullopt, std::nullopt, "success",
                                        std::nullopt);
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Not Found: Conversion history missing not found");
  EXPECT_EQ(t.query("SELECT title FROM conversion_history"), "New");
  EXPECT_EQ(t.query("SELECT conversion_history_id FROM ebooks_library"), "h");

  // A connection opened outside the pool takes the exclusive lock, which keeps the transaction
  // from beginning.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(t.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Reset, because the first transaction set it to true and the check below needs to see that this
  // work was not called.
  ran = false;
  auto locked = t.db().in_one_transaction([&](DatabaseManager&) -> AppResult<void> {
    ran = true;
    return {};
  });
  // The lock is given up before the checks, so a failing ASSERT cannot leave the database locked
  // or the connection open.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(ran);
  ASSERT_FALSE(locked);
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(locked.error().display().rfind("Internal Error: Database update failed: ", 0), 0u)
      << locked.error().display();
}

// Every statement of the handed DatabaseManager runs on the transaction's
// connection (another would wait on the transaction's own write lock), and
// a work that throws leaves nothing open behind it.
TEST(ConversionHistory, OneTransactionRunsEveryStatementOnItsConnectionAndSurvivesAThrow) {
  using namespace std::chrono_literals;
  // If a statement used another connection, it would fail after 200 ms instead of hanging the
  // test.
  TestDatabase t(PoolOptions{.busy_timeout = 200ms});
  t.insert_history("h", "Old", 10, "processing");
  auto answer = t.db().in_one_transaction([&](DatabaseManager& tx) -> AppResult<void> {
    auto ids = tx.processing_conversion_ids();
    if (!ids)
      return std::move(ids).error();
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a result.
    EXPECT_EQ(*ids, std::vector<std::string>{"h"});
    auto failed = tx.fail_processing_conversion("h", "Interrupted");
    if (!failed)
      return std::move(failed).error();
    EXPECT_TRUE(*failed);
    // Ends the work with an error on purpose. The status "failed" written before it must still be
    // committed.
    return tx.set_ebook_favorite("no-such-book", true);
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Not Found: Ebook no-such-book not found");
  EXPECT_EQ(t.query("SELECT status FROM conversion_history"), "failed");

  // An exception is treated differently from a returned error: the title written before the throw
  // is rolled back, and the exception reaches the caller.
  EXPECT_THROW((void)t.db().in_one_transaction([&](DatabaseManager& tx) -> AppResult<void> {
    (void)tx.update_conversion_title("h", "Thrown");
    throw std::runtime_error("work broke off");
  }),
               std::runtime_error);
  EXPECT_EQ(t.query("SELECT title FROM conversion_history"), "Old");
  // The write lock is free again for any connection.
  EXPECT_TRUE(t.db().update_conversion_title("h", "After"));
  EXPECT_EQ(t.query("SELECT title FROM conversion_history"), "After");
}

TEST(ConversionHistory, ListingHonoursTheLimitNewestFirst) {
  TestDatabase t;
  // Gives h1, h2 and h3 the times 100, 200 and 300, so h3 is the newest.
  for (int i = 1; i <= 3; ++i)
    t.insert_history(fmt::format("h{}", i), "T", 100 * i);
  struct Case {
    std::optional<std::int64_t> limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {"h3", "h2", "h1"}}, {-1, {"h3", "h2", "h1"}}, {0, {}}, {2, {"h3", "h2"}}};
  for (const auto& c : cases) {
    auto rows = t.db().list_conversion_history(c.limit);
    ASSERT_TRUE(rows);
    std::vector<std::string> got;
    for (const auto& r : *rows)
      got.push_back(r.id);
    // 999 only marks the case without a limit in the failure message.
    EXPECT_EQ(got, c.expected) << (c.limit ? *c.limit : 999);
  }
}

TEST(ConversionHistory, CommandsAnswerStatisticsAndRecords) {
  CommandFixture f;
  // With no rows the counts are zeros and not nulls. They are answered as a bare array of total,
  // success and failed.
  EXPECT_EQ(f.call("get_conversion_statistics").value(), json::Json::parse("[0,0,0]"));
  // One row per status gives 4, 1 and 1: "processing" and "preview" are counted in the total
  // alone.
  for (const char* status : {"processing", "preview", "success", "failed"}) {
    ASSERT_TRUE(f.t.db().create_conversion_history("B", "pdf", std::nullopt, std::nullopt,
                                                   std::nullopt, status, std::nullopt));
  }
  EXPECT_EQ(json::to_compact(f.call("get_conversion_statistics").value()), "[4,1,1]");

  // The rows so far have generated ids and current times, so they make way for one with fixed
  // values whose JSON can be compared as a whole.
  f.t.exec("DELETE FROM conversion_history");
  f.t.insert_history("h1", "Only", 7, "failed");
  EXPECT_EQ(json::to_compact(f.call("get_conversion_history").value()),
            R"([{"id":"h1","title":"Only","conversion_type":"pdf","source_draft_id":null,)"
            R"("file_path":null,"filename":null,"created_at":7,"completed_at":null,)"
            R"("status":"failed","error_message":null}])");
  EXPECT_EQ(f.call("get_conversion_history", R"({"limit":0})").value(), json::Json::array());
  // A number given as a string is refused and not converted.
  EXPECT_EQ(f.call("get_conversion_history", R"({"limit":"2"})").error(),
            "invalid args `limit` for command `get_conversion_history`: invalid type: string "
            "\"2\", expected i64");
}

// SQLite lets a column hold values of another type than the declared one, so the reader has to
// check each value. One bad row makes the whole listing fail and is not skipped.
TEST(ConversionHistory, RowsWithUnexpectedStorageClassesEndInAnError) {
  struct Case {
    const char* name;
    const char* values;
    const char* expected;
  };
  // The number -5 has the right type but does not fit an unsigned field. 1.5 stays REAL because
  // making it an integer would lose the fraction. x'41' is a blob although its byte is the letter
  // A, and the cast turns the byte ff into text that is not valid UTF-8.
  const Case cases[] = {
      {"text in created_at", "'h', 't', 'pdf', 'yesterday', NULL, 'processing'",
       "mismatched types; column `created_at` holds TEXT, expected INTEGER"},
      {"negative created_at", "'h', 't', 'pdf', -5, NULL, 'processing'",
       "column `created_at` holds the negative number -5, expected an unsigned integer"},
      {"real completed_at", "'h', 't', 'pdf', 5, 1.5, 'processing'",
       "mismatched types; column `completed_at` holds REAL, expected INTEGER"},
      {"blob title", "'h', x'41', 'pdf', 5, NULL, 'processing'",
       "mismatched types; column `title` holds BLOB, expected TEXT"},
      {"bytes that are not UTF-8", "'h', CAST(x'ff' AS TEXT), 'pdf', 5, NULL, 'processing'",
       "column `title` holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    // The values are pasted in as SQL so that literals such as x'41' keep their type. Their order
    // must follow the column list here.
    f.t.exec(std::string("INSERT INTO conversion_history (id, title, conversion_type, created_at, "
                         "completed_at, status) VALUES (") +
             c.values + ")");
    auto answer = f.call("get_conversion_history");
    ASSERT_FALSE(answer) << json::to_compact(answer.value());
    EXPECT_EQ(answer.error(),
              std::string("Failed to get conversion history: Internal Error: Database query "
                          "failed: ") +
                  c.expected);
  }
}

// ---------------------------------------------------------------- the library

TEST(EbookLibrary, AddReadsTheFileSizeAndStartsEmpty) {
  TestDatabase t;
  const auto epub = t.home().root() / "book.epub";
  // Five bytes, matching the 5 expected as the file size below.
  std::ofstream(epub) << "12345";
  auto with_file =
      t.db().add_ebook_to_library("Book", "pdf", epub.string(), "book.epub", std::nullopt);
  ASSERT_TRUE(with_file);
  // A missing file does not stop the book from being added; its size is stored as NULL.
  auto without_file =
      t.db().add_ebook_to_library("Gone", "pdf", "/no/such.epub", "such.epub", std::nullopt);
  ASSERT_TRUE(without_file);
  EXPECT_EQ(t.query("SELECT quote(file_size) || '|' || tags || '|' || is_favorite || '|' || "
                    "quote(notes) || '|' || quote(last_accessed) FROM ebooks_library WHERE id = '" +
                    *with_file + "'"),
            "5|[]|0|NULL|NULL");
  EXPECT_EQ(
      t.query("SELECT quote(file_size) FROM ebooks_library WHERE id = '" + *without_file + "'"),
      "NULL");
}

// An export repeated for the same conversion must refresh its book and keep what the user added to
// it, and not pile up new entries.
TEST(EbookLibrary, UpsertUpdatesTheOldestBookOfItsConversionOrAddsOne) {
  TestDatabase t;
  t.insert_history("h1", "T", 1);
  auto first = t.db().upsert_ebook_for_conversion("h1", "First", "/a.epub", "a.epub");
  ASSERT_TRUE(first);
  ASSERT_TRUE(t.db().set_ebook_tags(*first, {"kept"}));
  ASSERT_TRUE(t.db().set_ebook_favorite(*first, true));
  // The first book was created with the current time, which would make it younger than the one
  // added next with 20. Setting 10 makes it the oldest. The statement has no WHERE because there
  // is only one book so far.
  t.exec("UPDATE ebooks_library SET created_at = 10, notes = 'n'");
  // A younger second book of the same conversion is left alone.
  t.insert_book("younger", "Younger", 20, "'h1'");

  // Title, path and file name are replaced under the same id. The creation time, tags, notes and
  // favourite mark stay.
  auto again = t.db().upsert_ebook_for_conversion("h1", "Second", "/b.epub", "b.epub");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(t.query("SELECT title || '|' || file_path || '|' || filename || '|' || created_at || "
                    "'|' || tags || '|' || notes || '|' || is_favorite FROM ebooks_library WHERE "
                    "id = '" +
                    *first + "'"),
            "Second|/b.epub|b.epub|10|[\"kept\"]|n|1");
  EXPECT_EQ(t.query("SELECT title FROM ebooks_library WHERE id = 'younger'"), "Younger");
  EXPECT_EQ(t.query("SELECT count(*) FROM ebooks_library"), "2");
}

// Odd stored values must not break the listing: they read as no tags or as a plain yes or no.
TEST(EbookLibrary, StoredTagsAndFavouritesReadAsTheListSays) {
  struct Case {
    const char* tags_sql;
    const char* favorite_sql;
    std::vector<std::string> tags;
    bool favorite;
  };
  // Only an array made up of strings counts. ["a", 1] gives no tags at all, not just "a", while
  // spaces around the array are allowed and duplicates stay. For the favourite mark any number but
  // zero is true, here 1, 7 and -1, and NULL is false.
  const Case cases[] = {
      {"NULL", "0", {}, false},
      {"''", "1", {}, true},
      {"'not json'", "7", {}, true},
      {"'[\"a\", 1]'", "NULL", {}, false},
      {"'{\"a\": \"b\"}'", "0", {}, false},
      {"'\"a\"'", "0", {}, false},
      {"' [\"x\", \"x\", \"é\"] '", "-1", {"x", "x", "é"}, true},
      {"5", "0", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags_sql);
    TestDatabase t;
    // The two placeholders take SQL literals, which is why the text cases bring their own single
    // quotes and NULL can be given.
    t.exec(
        fmt::format("INSERT INTO ebooks_library (id, title, original_format, file_path, "
                    "filename, created_at, tags, is_favorite) VALUES ('b', 't', 'pdf', '/p', "
                    "'f', 1, {}, {})",
                    c.tags_sql, c.favorite_sql));
    auto books = t.db().list_ebooks_library(std::nullopt);
    ASSERT_TRUE(books) << books.error().display();
    ASSERT_EQ(books->size(), 1u);
    EXPECT_EQ((*books)[0].tags, c.tags);
    EXPECT_EQ((*books)[0].is_favorite, c.favorite);
  }
}

// The listing reads the stored tags of every row; whichever way a text is
// read, its tags are those of its JSON.
TEST(EbookLibrary, StoredTagsReadAsTheirJsonSays) {
  struct Case {
    std::string_view text;
    std::vector<std::string> tags;
  };
  // A single fault empties the whole list; the tags before it are not kept. JSON forbids the raw
  // control byte 1F inside a string but allows 7F. C3 alone is a cut-off UTF-8 sequence, and C0 AF
  // is an overlong one. Brackets and commas inside a string are part of the tag, as in "a]b" and
  // "c,d", and text after the closing bracket spoils the array.
  const Case cases[] = {
      {R"(["novel","classic"])", {"novel", "classic"}},
      {R"([""])", {""}},
      {R"(["a","a"])", {"a", "a"}},
      {R"(["a]b","c,d"])", {"a]b", "c,d"}},
      // Looks like a signed zero to the first read, which leaves it to the second.
      {R"(["-0","x -0"])", {"-0", "x -0"}},
      {"[\"\xC3\x89ire\"]", {"\xC3\x89ire"}},
      {"[\" \",\"\x7F\"]", {" ", "\x7F"}},
      {"[\"a\x1F\"]", {}},
      {"[\"\xC3\"]", {}},
      {"[\"\xC0\xAF\"]", {}},
      {R"(["a\\b"])", {"a\\b"}},
      {R"(["\u00e9"])", {"\xC3\xA9"}},
      {R"(["q\"q"])", {"q\"q"}},
      {R"([ "a" ,"b"])", {"a", "b"}},
      {R"(["a",])", {}},
      {R"([,"a"])", {}},
      {R"(["a" "b"])", {}},
      {R"(["a","b")", {}},
      {R"({"a"])", {}},
      {R"(["a","b"})", {}},
      {R"(["a])", {}},
      {R"(["a"]])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_tags(c.text), c.tags);
  }
  // A view ends where its text does, whatever the buffer holds after it.
  EXPECT_EQ(decode_tags(std::string_view(R"(["a],"b"])").substr(0, 4)), std::vector<std::string>{});
  // What is written must read back the same. The tab matters here: a raw control character would
  // make the whole list unreadable, so it has to be escaped on writing.
  const std::vector<std::string> written = {"novel", "", "q\"q", "a\\b", "\xC3\x89ire", "t\tab"};
  EXPECT_EQ(decode_tags(encode_tags(written)), written);
}

// The cases run in order on one book, so each must leave the value that its own query expects,
// whatever the case before it stored.
TEST(EbookLibrary, UpdateCommandsStoreTheirValues) {
  CommandFixture f;
  f.t.insert_book("b1", "Book", 1, "NULL");
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    // An SQL expression and not just a column name. This lets quote(notes) tell an empty note from
    // NULL, and lets the access time be tested against a lower bound, as its exact value is
    // unknown.
    const char* column_sql;
    const char* stored;
  };
  // For notes, null and a missing argument both clear the column, while an empty string is stored
  // as such. Tags are stored with their duplicates and order.
  const Case cases[] = {
      {"update_ebook_favorite", R"({"ebookId":"b1","isFavorite":true})",
       "Ebook favorite status updated successfully", "is_favorite", "1"},
      {"update_ebook_favorite", R"({"ebookId":"b1","isFavorite":false})",
       "Ebook favorite status updated successfully", "is_favorite", "0"},
      {"update_ebook_tags", R"({"ebookId":"b1","tags":["Roman","Roman","Éire","a\"b"]})",
       "Ebook tags updated successfully", "tags", R"(["Roman","Roman","Éire","a\"b"])"},
      {"update_ebook_tags", R"({"ebookId":"b1","tags":[]})", "Ebook tags updated successfully",
       "tags", "[]"},
      {"update_ebook_notes", R"({"ebookId":"b1","notes":"it's; fine"})",
       "Ebook notes updated successfully", "quote(notes)", "'it''s; fine'"},
      {"update_ebook_notes", R"({"ebookId":"b1","notes":""})", "Ebook notes updated successfully",
       "quote(notes)", "''"},
      {"update_ebook_notes", R"({"ebookId":"b1","notes":null})", "Ebook notes updated successfully",
       "quote(notes)", "NULL"},
      {"update_ebook_notes", R"({"ebookId":"b1"})", "Ebook notes updated successfully",
       "quote(notes)", "NULL"},
      {"update_ebook_last_accessed", R"({"ebookId":"b1"})",
       "Ebook last accessed updated successfully", "last_accessed > 1700000000", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The same call twice succeeds twice.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(f.call(c.command, c.args).value(), c.answer);
    EXPECT_EQ(f.t.query(std::string("SELECT ") + c.column_sql + " FROM ebooks_library"), c.stored);
  }
  f.t.exec("UPDATE ebooks_library SET notes = ''");
  // An empty note comes back as an empty string and not as null. The tags are empty because the
  // last tags case stored an empty array.
  EXPECT_EQ(f.call("get_ebooks_library").value()[0]["notes"], "");
  EXPECT_EQ(f.call("get_ebooks_library").value()[0]["tags"], json::Json::array());
}

// Each command puts its own prefix before the same Not Found text. Deleting an unknown book fails
// alike with and without deleteFile.
TEST(EbookLibrary, UnknownIdAnswersNotFoundAndChangesNothing) {
  CommandFixture f;
  f.t.insert_book("b1", "Book", 1, "NULL");
  // quote() keeps a NULL column from turning the whole snapshot into NULL, which would hide
  // changes in the others.
  const std::string before = f.t.query(
      "SELECT quote(is_favorite) || quote(tags) || quote(notes) "
      "|| quote(last_accessed) FROM ebooks_library");
  struct Case {
    const char* command;
    const char* args;
    const char* prefix;
  };
  const Case cases[] = {
      {"update_ebook_favorite", R"({"ebookId":"nope","isFavorite":true})",
       "Failed to update favorite"},
      {"update_ebook_tags", R"({"ebookId":"nope","tags":["x"]})", "Failed to update tags"},
      {"update_ebook_notes", R"({"ebookId":"nope","notes":"x"})", "Failed to update notes"},
      {"update_ebook_last_accessed", R"({"ebookId":"nope"})", "Failed to update last accessed"},
      {"delete_ebook_from_library", R"({"ebookId":"nope","deleteFile":true})",
       "Failed to delete ebook"},
      {"delete_ebook_from_library", R"({"ebookId":"nope","deleteFile":false})",
       "Failed to delete ebook"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.command, c.args).error(),
              std::string(c.prefix) + ": Not Found: Ebook nope not found");
  }
  EXPECT_EQ(f.t.query("SELECT quote(is_favorite) || quote(tags) || quote(notes) || "
                      "quote(last_accessed) FROM ebooks_library"),
            before);
  // The string "true" is not accepted as a boolean, and the refusal comes before anything is
  // written.
  EXPECT_EQ(f.call("update_ebook_favorite", R"({"ebookId":"b1","isFavorite":"true"})").error(),
            "invalid args `isFavorite` for command `update_ebook_favorite`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_EQ(f.t.query("SELECT is_favorite FROM ebooks_library"), "0");
}

// The command succeeds in all four cases: once the row is gone, trouble with the file is only
// logged.
TEST(EbookLibrary, DeleteRemovesTheRowAndOnlyWhenAskedTheFile) {
  CommandFixture f;
  const auto root = f.t.home().root();
  f.t.insert_history("h1", "T", 1, "success");
  struct Case {
    const char* name;
    bool delete_file;
    // What the test puts at the book's path before deleting it.
    enum { kFile, kMissing, kFolder } what;
    bool exists_after;
  };
  const Case cases[] = {
      {"file deleted", true, Case::kFile, false},
      {"file kept", false, Case::kFile, true},
      {"file already gone", true, Case::kMissing, false},
      {"folder at the path stays", true, Case::kFolder, true},
  };
  // The sink writes into this stream by reference and does not own it, so the stream must live
  // until the sink is removed.
  auto sink_text = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink_text);
  logging::add_sink(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root / fmt::format("{}.epub", c.name);
    if (c.what == Case::kFile)
      std::ofstream(path) << "epub";
    if (c.what == Case::kFolder)
      std::filesystem::create_directories(path);
    // The id b1 can be used again in each round because the round before deleted its row.
    f.t.insert_book("b1", "Book", 1, "'h1'", path.string());
    // The doubled braces are fmt's way to write single ones, so only the inner {} is filled, with
    // true or false.
    EXPECT_EQ(f.call("delete_ebook_from_library",
                     fmt::format(R"({{"ebookId":"b1","deleteFile":{}}})", c.delete_file))
                  .value(),
              "Ebook deleted from library successfully");
    EXPECT_EQ(f.t.query("SELECT count(*) FROM ebooks_library"), "0");
    EXPECT_EQ(std::filesystem::exists(path), c.exists_after);
  }
  // Taken out before the text is read and before the stream goes away, as later log lines would
  // still be written to it.
  logging::remove_sink(sink);
  // The history row outlives its books, so deleting a book does not erase the record of the
  // conversion.
  EXPECT_EQ(f.t.query("SELECT count(*) FROM conversion_history"), "1");
  EXPECT_NE(
      sink_text->str().find("Failed to delete ebook file " +
                            (root / "folder at the path stays.epub").string() + ": Is a directory"),
      std::string::npos)
      << sink_text->str();
}

// The query is matched as a pattern against titles, file names and notes, and the results come
// newest first.
TEST(EbookLibrary, SearchFoldsTheQueryAndKeepsWildcards) {
  TestDatabase t;
  const char* titles[] = {"A TALE", "50 tips", "50% off", "ÉTUDE", "οδος", "O'Brien; DROP TABLE x"};
  int n = 0;
  for (const char* title : titles) {
    // n serves as id, file name and creation time, so later titles are newer and a full match
    // reads b6 down to b1.
    ++n;
    // A quote inside an SQL string has to be doubled, so the one title that has one is swapped for
    // its escaped form.
    t.exec(fmt::format(
        "INSERT INTO ebooks_library (id, title, original_format, file_path, "
        "filename, created_at, notes) VALUES ('b{0}', '{1}', 'pdf', '/p', "
        "'f{0}.epub', {0}, NULL)",
        n, std::string(title) == "O'Brien; DROP TABLE x" ? "O''Brien; DROP TABLE x" : title));
  }
  // A book whose searched texts are all empty or NULL. It tells a query that matches anything from
  // one that needs at least one character.
  t.exec(
      "INSERT INTO ebooks_library (id, title, original_format, file_path, filename, "
      "created_at, notes) VALUES ('empty', '', 'pdf', '', '', 0, NULL)");
  t.exec("UPDATE ebooks_library SET notes = 'Margin NOTE' WHERE id = 'b2'");
  struct Case {
    const char* query;
    const char* expected;
  };
  // "_" stands for any one character, so it finds all but the empty book. In "50%" the sign
  // matches any run, so "50 tips" is found beside "50% off". The query is folded to lower case
  // beyond ASCII while the stored text is not: "ÉTUDE" becomes "étude" and misses the stored
  // title, but "tude" finds it. The Greek title is stored in lower case, so its capitals match.
  const Case cases[] = {
      {"", "b6,b5,b4,b3,b2,b1,empty"},
      {"_", "b6,b5,b4,b3,b2,b1"},
      {"50%", "b3,b2"},
      {"Tale", "b1"},
      {"étude", ""},
      {"ÉTUDE", ""},
      {"tude", "b4"},
      {"ΟΔΟΣ", "b5"},  // the final capital sigma folds to ς
      {"margin note", "b2"},
      {"o'brien; drop", "b6"},
      {"f3.EPUB", "b3"},
  };
  for (const auto& c : cases) {
    auto found = t.db().search_ebooks(c.query);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(ids(*found), c.expected) << c.query;
  }
  // Six titles and the empty book are still there, so the SQL words in a title and in a query were
  // taken as text.
  EXPECT_EQ(t.query("SELECT count(*) FROM ebooks_library"), "7");
}

TEST(EbookLibrary, ListingHonoursTheLimitAndReportsBadRows) {
  CommandFixture f;
  for (int i = 1; i <= 3; ++i)
    f.t.insert_book(fmt::format("b{}", i), "T", i, "NULL");
  struct Case {
    const char* args;
    std::size_t count;
  };
  // A missing limit, null and -1 all mean the whole list, and 0 means none.
  for (const Case c : {Case{"{}", 3}, Case{R"({"limit":null})", 3}, Case{R"({"limit":-1})", 3},
                       Case{R"({"limit":0})", 0}, Case{R"({"limit":2})", 2}}) {
    auto answer = f.call("get_ebooks_library", c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size(), c.count) << c.args;
  }
  // The limit keeps the newest books, so the first of two is b3.
  EXPECT_EQ(f.call("get_ebooks_library", R"({"limit":2})").value()[0]["id"], "b3");
  // 2.5 cannot become an integer without loss, so SQLite keeps it as REAL. The one bad row fails
  // both the search and the full listing, each with its own prefix.
  f.t.exec("UPDATE ebooks_library SET file_size = 2.5 WHERE id = 'b2'");
  EXPECT_EQ(f.call("search_ebooks", R"({"query":"t"})").error(),
            "Failed to search ebooks: Internal Error: Database query failed: mismatched types; "
            "column `file_size` holds REAL, expected INTEGER");
  EXPECT_EQ(f.call("get_ebooks_library").error(),
            "Failed to get ebooks library: Internal Error: Database query failed: mismatched "
            "types; column `file_size` holds REAL, expected INTEGER");
}

}  // namespace
}  // namespace nimbrel::storage
