// The merged history list over history rows, library rows and session
// summaries given by the test.

#include "storage/database/pdf_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "storage/database/database_test_support.hpp"

namespace nimbrel::storage {
namespace {

using preview::PreviewSessionSummary;
using testing::TestDatabase;

// Feeds the merge from plain members that a test can fill and change between calls. The functions
// handed out by source() hold a pointer to this object, so it has to stay alive and in place for
// as long as they are used.
struct Sessions {
  std::vector<PreviewSessionSummary> summaries;
  std::set<std::string> checkpoints;
  // Ids the merge asked about, in the order asked. It is never cleared, so it adds up over several
  // calls made with the same object.
  std::vector<std::string> checked;
  std::optional<AppError> failure;

  EditableBookSource source() {
    EditableBookSource s;
    s.list_editable_books = [this]() -> AppResult<std::vector<PreviewSessionSummary>> {
      // A set failure wins over the summaries, which are then not looked at.
      if (failure)
        return *failure;
      return summaries;
    };
    // Gives one answer per id in the order of the ids, as the merge relies on position to match
    // them. The ids are copied into strings because the views need not outlive the call.
    s.pending_checkpoints = [this](const std::vector<std::string_view>& ids) {
      std::vector<bool> pending;
      for (const auto id : ids) {
        checked.emplace_back(id);
        pending.push_back(checkpoints.count(std::string(id)) > 0);
      }
      return pending;
    };
    return s;
  }
};

// Eleven history rows meet eight books and six sessions, and nine items come out. Each row is
// named after the rule it tests. "direct_no_book" and "nothing" are left out because they have
// neither a session, a checkpoint nor a library book.
TEST(PdfHistory, MergesSessionsBooksAndRowsByEveryRule) {
  TestDatabase t;
  const auto root = t.home().root();
  const auto existing = [&](const std::string& name) {
    const auto path = root / name;
    // The stream is a temporary, so the file is written and closed by the end of this statement
    // and exists before the merge looks for it.
    std::ofstream(path) << "epub bytes";
    return path.string();
  };
  const std::string book_file = existing("book.epub");
  const std::string row_file = existing("row.epub");
  const std::string orphan_file = existing("orphan.epub");
  std::filesystem::create_directories(root / "folder.epub");
  // A link to a regular file counts as an existing book and keeps its own path in the item, while
  // the folder with a book's name above does not count.
  std::filesystem::create_symlink(book_file, root / "link.epub");

  // The helpers paste these arguments into SQL as expressions, which is how NULL can be passed
  // too, so text must bring its own quotes.
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  t.insert_history("both", "Row title", 100, "success", q(row_file), "'row.epub'");
  // The row's own file exists, but its library book names a deleted one. The book decides:
  // file_path is null, and the book's name and size are still shown.
  t.insert_history("book_gone", "Row title", 90, "success", q(row_file), "'row.epub'");
  t.insert_history("session_only", "Row title", 80, "success", q(row_file), "'row.epub'");
  // With no library book the row's own file is used. This one does not exist, so the path is null
  // and only the file name stays.
  t.insert_history("session_moved", "Row title", 70, "success", "'/moved/away.epub'",
                   "'away.epub'");
  t.insert_history("pending", "Pending title", 60);
  // An existing file named by the history row alone is not enough to list it.
  t.insert_history("direct_no_book", "Row title", 50, "success", q(orphan_file), "'orphan.epub'");
  t.insert_history("nothing", "Row title", 40);
  t.insert_history("two_books", "Row title", 30);
  t.insert_history("two_sessions", "Row title", 30);
  t.insert_history("folder", "Row title", 20);
  t.insert_history("linked", "Row title", 10);

  t.insert_book("b_both", "Book title", 1, "'both'", book_file, "11");
  t.insert_book("b_gone", "Gone book", 2, "'book_gone'", "/deleted/book.epub", "22");
  // Of two books for one conversion the one with the lower created_at is taken, here b_older with
  // 5 over b_newer with 6.
  t.insert_book("b_newer", "Newer book", 6, "'two_books'", book_file, "6");
  t.insert_book("b_older", "Older book", 5, "'two_books'", book_file, "5");
  t.insert_book("b_folder", "Folder book", 3, "'folder'", (root / "folder.epub").string());
  t.insert_book("b_link", "Linked book", 4, "'linked'", (root / "link.epub").string());
  // Items grow out of history rows, so a book with no conversion or with an unknown one adds
  // nothing to the list.
  t.insert_book("b_unlinked", "No history", 7, "NULL", book_file);
  t.insert_book("b_orphan", "Orphan", 8, "'no-such-row'", book_file);

  // "two_sessions" has two sessions, and the item takes s_old (200) over s_new (400), the later
  // one in the listing. "not-a-row" matches no history row and so gives no item.
  Sessions sessions;
  // Newest updated_at first, as the listing gives them.
  sessions.summaries = {
      {"s_both", "both", "Session title", 500},
      {"s_new", "two_sessions", "Newer session", 400},
      {"s_only", "session_only", "Only session", 300},
      {"s_moved", "session_moved", "Moved session", 250},
      {"s_old", "two_sessions", "Older session", 200},
      {"s_nohistory", "not-a-row", "Lost session", 100},
  };
  // "both" has a session as well as a checkpoint. Its item must carry "s_both" and not its own id,
  // which is what a checkpoint alone gives.
  sessions.checkpoints = {"pending", "both"};

  auto items = get_pdf_history_items(t.db(), sessions.source(), std::nullopt);
  ASSERT_TRUE(items) << items.error();

  struct Expected {
    const char* id;
    std::optional<std::string> session_id;
    const char* title;
    std::uint64_t created_at;
    std::optional<std::string> file_path;
    std::optional<std::string> filename;
    std::optional<std::uint64_t> file_size;
  };
  // The title comes from the session first, then the book, then the history row. The size is the
  // one stored with the book: row_file exists, yet "session_only" has no size because the file is
  // not measured.
  std::vector<Expected> expected = {
      {"both", "s_both", "Session title", 100, book_file, "b_both.epub", 11},
      {"book_gone", std::nullopt, "Gone book", 90, std::nullopt, "b_gone.epub", 22},
      {"session_only", "s_only", "Only session", 80, row_file, "row.epub", std::nullopt},
      {"session_moved", "s_moved", "Moved session", 70, std::nullopt, "away.epub", std::nullopt},
      {"pending", "pending", "Pending title", 60, std::nullopt, std::nullopt, std::nullopt},
      {"two_books", std::nullopt, "Older book", 30, book_file, "b_older.epub", 5},
      {"two_sessions", "s_old", "Older session", 30, std::nullopt, std::nullopt, std::nullopt},
      {"folder", std::nullopt, "Folder book", 20, std::nullopt, "b_folder.epub", std::nullopt},
      {"linked", std::nullopt, "Linked book", 10, (root / "link.epub").string(), "b_link.epub",
       std::nullopt},
  };
  // Equal created_at keeps the order of the history listing, whichever the database gave.
  auto history = t.db().list_conversion_history(std::nullopt);
  ASSERT_TRUE(history);
  std::vector<std::string> listed;
  for (const auto& row : *history)
    listed.push_back(row.id);
  // Positions 5 and 6 are the two entries with created_at 30, so an entry added before them shifts
  // these numbers too.
  if (std::find(listed.begin(), listed.end(), "two_sessions") <
      std::find(listed.begin(), listed.end(), "two_books"))
    std::swap(expected[5], expected[6]);

  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*items)[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.session_id, want.session_id);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.created_at, want.created_at);
    EXPECT_EQ(got.file_path, want.file_path);
    // The flag is true exactly when there is a file to open, so "book_gone" is not generated
    // although its book is known.
    EXPECT_EQ(got.generated, want.file_path.has_value());
    EXPECT_EQ(got.filename, want.filename);
    EXPECT_EQ(got.file_size, want.file_size);
  }
  // The checkpoint is looked up only for rows without a session.
  for (const char* with_session : {"both", "session_only", "session_moved", "two_sessions"})
    EXPECT_EQ(std::count(sessions.checked.begin(), sessions.checked.end(), with_session), 0)
        << with_session;

  // Item 4 is "pending", the row with only a checkpoint. Its own id serves as the session id, and
  // absent values appear as null instead of being dropped.
  EXPECT_EQ(json::to_compact(json::to_json((*items)[4])),
            R"({"id":"pending","session_id":"pending","title":"Pending title","created_at":60,)"
            R"("generated":false,"file_path":null,"filename":null,"file_size":null})");

  struct LimitCase {
    std::optional<std::int64_t> limit;
    std::size_t count;
  };
  // A negative limit means no limit and zero means an empty list. With 3 the items are those
  // created at 100, 90 and 80, so the last is "session_only".
  for (const LimitCase c : {LimitCase{0, 0}, LimitCase{-1, 9}, LimitCase{3, 3}, LimitCase{50, 9}}) {
    auto limited = get_pdf_history_items(t.db(), sessions.source(), c.limit);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), c.count);
    if (c.count == 3) {
      EXPECT_EQ((*limited)[2].id, "session_only");
    }
  }
}

// The rows are inserted with times 5, 9 and 7, so the order must come out as b, c, a. Only their
// checkpoints keep them in the list, as there are no sessions or books.
TEST(PdfHistory, ListsNewestFirstAndNothingWithoutHistoryRows) {
  TestDatabase t;
  t.insert_history("a", "A", 5);
  t.insert_history("b", "B", 9);
  t.insert_history("c", "C", 7);
  Sessions sessions;
  sessions.checkpoints = {"a", "b", "c"};
  auto items = get_pdf_history_items(t.db(), sessions.source(), std::nullopt);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id + (*items)[1].id + (*items)[2].id, "bca");

  TestDatabase empty;
  // A session whose history row does not exist, in a database with no rows at all, still gives an
  // empty list and no error.
  sessions.summaries = {{"s", "x", "T", 1}};
  auto none = get_pdf_history_items(empty.db(), sessions.source(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each case breaks one source and those after it, so the message shows which failure is reported
// when several happen: history, then books, then sessions.
TEST(PdfHistory, FailuresAreReportedInTheOrderOfTheSources) {
  struct Case {
    const char* name;
    // Null leaves that table as it is.
    const char* break_history;
    const char* break_books;
    bool sessions_fail;
    const char* expected;
  };
  // SQLite keeps 'x' as text even in an INTEGER column because it cannot be converted, so the
  // update succeeds and only the later read fails.
  const Case cases[] = {
      {"history first", "UPDATE conversion_history SET created_at = 'x'",
       "UPDATE ebooks_library SET created_at = 'x'", true,
       "Failed to get conversion history: Internal Error: Database query failed: mismatched "
       "types; column `created_at` holds TEXT, expected INTEGER"},
      {"books next", nullptr, "UPDATE ebooks_library SET created_at = 'x'", true,
       "Failed to get generated books: Internal Error: Database query failed: mismatched types; "
       "column `created_at` holds TEXT, expected INTEGER"},
      {"sessions last", nullptr, nullptr, true,
       "Failed to get editable books: File operation error: Failed to list preview sessions: "
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase t;
    t.insert_history("h", "T", 1);
    t.insert_book("b", "B", 1, "'h'");
    if (c.break_history)
      t.exec(c.break_history);
    if (c.break_books)
      t.exec(c.break_books);
    Sessions sessions;
    if (c.sessions_fail)
      sessions.failure = AppError::file("Failed to list preview sessions: Permission denied");
    auto items = get_pdf_history_items(t.db(), sessions.source(), std::nullopt);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error(), c.expected);
  }
}

// An id has a checkpoint only if it is a UUID and pending_conversion.json in its folder is a
// regular file or a link to one.
TEST(PdfHistory, CheckpointIsARegularFileInAFolderNamedByAUuid) {
  nimbrel::testing::TempHome home;
  const auto root = preview::preview_sessions_root();
  EXPECT_EQ(root, home.data_dir() / "preview_sessions");
  const std::string file_id = uuid::new_v4();
  const std::string folder_id = uuid::new_v4();
  const std::string link_id = uuid::new_v4();
  for (const auto& id : {file_id, folder_id, link_id, std::string("not-a-uuid")})
    std::filesystem::create_directories(root / id);
  std::ofstream(root / file_id / "pending_conversion.json") << "{}";
  // The file is really there, so the false expected for this id comes from the form of the id
  // alone.
  std::ofstream(root / "not-a-uuid" / "pending_conversion.json") << "{}";
  // A folder bearing the checkpoint's name must not be taken for one.
  std::filesystem::create_directories(root / folder_id / "pending_conversion.json");
  std::filesystem::create_symlink(root / file_id / "pending_conversion.json",
                                  root / link_id / "pending_conversion.json");
  struct Case {
    std::string id;
    bool pending;
  };
  const Case cases[] = {
      {file_id, true},         {link_id, true},          {folder_id, false}, {"not-a-uuid", false},
      {uuid::new_v4(), false}, {"../" + file_id, false}, {"", false}};
  // The views point into the strings of cases, which must outlive them; the array is const and
  // stays in place.
  std::vector<std::string_view> ids;
  for (const auto& c : cases) {
    EXPECT_EQ(preview::has_pending_checkpoint(c.id), c.pending) << c.id;
    ids.push_back(c.id);
  }
  // Asked all at once, the same answers in the same order.
  const std::vector<bool> together = preview::pending_checkpoints(ids);
  ASSERT_EQ(together.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(together[i], cases[i].pending) << cases[i].id;
  // A missing sessions folder is no error: each id is simply answered with false.
  std::filesystem::remove_all(root);
  EXPECT_EQ(preview::pending_checkpoints(ids), std::vector<bool>(ids.size(), false));
}

// Runs the same list through the command. Of two rows only the one with a checkpoint file is
// answered, with its history id as the session id.
TEST(PdfHistory, CommandListsRowsWithACheckpointOnDisk) {
  TestDatabase t;
  nimbrel::testing::TestApp app;
  app.app.database_manager = t.shared();
  const std::string id = uuid::new_v4();
  t.insert_history(id, "Interrupted", 3);
  t.insert_history(uuid::new_v4(), "Nothing left", 4);
  std::filesystem::create_directories(preview::preview_sessions_root() / id);
  std::ofstream(preview::preview_sessions_root() / id / "pending_conversion.json") << "{}";

  auto answer = app.call("get_pdf_history_items", "{}");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["session_id"], id);
  EXPECT_EQ((*answer)[0]["title"], "Interrupted");
  // An empty list is answered as an empty array and not as null. A fractional limit is refused
  // while the arguments are read, not rounded.
  EXPECT_EQ(app.call("get_pdf_history_items", R"({"limit":0})").value(), json::Json::array());
  EXPECT_EQ(app.call("get_pdf_history_items", R"({"limit":1.5})").error(),
            "invalid args `limit` for command `get_pdf_history_items`: invalid type: floating "
            "point `1.5`, expected i64");
}

}  // namespace
}  // namespace nimbrel::storage
