/*
 * Builds session folders as killed, running or finished work would leave them, and checks what the
 * clean-up removes and what it keeps. The folder lock decides much of this: a test holds it shared
 * to play a running writer, then releases it or kills the child that holds it. Three tests use the
 * one session kId and rely on a fresh TempHome; the test of the start runs a table of cases, each
 * with its own home and database.
 */
#include "pdf/preview/session_leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_lists.hpp"
#include "storage/database/database_manager.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Has to be a valid UUID, or preview_session_dir would give no folder.
constexpr const char* kId = "5b4a3928-1706-4f5e-8d9c-0b1a2c3d4e5f";
// The token in the names of transient snapshot folders, which are leftovers only with a UUID after
// the prefix. The test of the start uses it as a folder name that no history row has.
constexpr const char* kToken = "0f1e2d3c-4b5a-4697-8877-665544332211";

// Dereferenced unchecked because kId is a valid id. The path is worked out at each call, so it
// follows the TempHome of the running test.
fs::path dir() {
  return *preview_session_dir(kId);
}

// A failing ASSERT in here returns from this helper only; the calling test goes on.
void write_session(PreviewSessionStatus status = PreviewSessionStatus::ready) {
  PreviewSessionManifest manifest;
  manifest.session_id = manifest.history_id = kId;
  manifest.title = "Leftovers";
  manifest.page_count = 1;
  manifest.status = status;
  ASSERT_TRUE(write_preview_manifest(manifest));
  // The default page lands in pages/page_00000.json, which the first test looks for by name.
  ASSERT_TRUE(write_preview_page(kId, PreviewPage{}));
}

// Every entry below the session folder, as relative paths.
std::set<std::string> entries() {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir()); it != fs::recursive_directory_iterator();
       ++it)
    names.insert(fs::relative(it->path(), dir()).string());
  return names;
}

// What cut-off writes leave, beside names that only look alike and the
// user's own hidden files; only the first kind goes.
TEST(SessionLeftovers, OnlyTheWritersOwnPatternsGo) {
  TempHome home;
  write_session();
  const fs::path outside = home.root() / "outside.txt";
  write_file(outside, "keep");
  const std::string token(kToken);
  // A temporary is ".tmp" and six letters or digits, in a folder where atomic writes land. The
  // last three entries are ordinary files inside transient snapshot folders, which go with
  // everything in them.
  const std::vector<std::string> removed = {
      ".tmpAb3xY9",
      "pages/.tmp000000",
      "cover/.tmpZZZZZZ",
      "draft/pages/.tmpq1w2e3",
      "committed/cover/.tmpq1w2e3",
      ".draft-next-" + token + "/pages/page_00000.json",
      ".committed-previous-" + token + "/session.json",
      ".working-next-" + token + "/cover/cover.png",
  };
  // Each name breaks one part of the pattern: length, characters, folder, prefix or token.
  // ".working-previous-" is not among the removed prefixes although ".working-next-" is, and the
  // last token is one character too long.
  const std::vector<std::string> kept = {
      ".tmpAb3xY",                 // five characters
      ".tmpAb3xY90",               // seven
      ".tmpAb-xY9",                // not a letter or digit
      ".hidden",                   // the user's
      "images/.tmpAb3xY9",         // no atomic write lands there
      "draft/.tmpAb3xY9",          // nor there
      ".draft-next-not-a-uuid/x",  // not a token of ours
      ".working-previous-" + token + "/x",
      ".draft-next-" + token + "x/x",
  };
  for (const auto& name : removed)
    write_file(dir() / name, "left");
  for (const auto& name : kept)
    write_file(dir() / name, "mine");
  // A folder with a temporary's name, and a link with one, are not ours either.
  fs::create_directories(dir() / ".tmpFOLDER");
  fs::create_symlink(outside, dir() / ".tmpLINK01");
  write_file(home.root() / "linked" / "keep.txt", "keep");
  // Named exactly like a transient snapshot folder, but a link: both the link and the folder it
  // points to must survive.
  fs::create_symlink(home.root() / "linked", dir() / (".committed-next-" + token));

  remove_session_leftovers(kId);
  const auto left = entries();
  for (const auto& name : removed)
    EXPECT_EQ(left.count(name), 0u) << name;
  for (const auto& name : kept)
    EXPECT_EQ(read_file(dir() / name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(dir() / ".tmpFOLDER"));
  EXPECT_TRUE(fs::is_symlink(dir() / ".tmpLINK01"));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(dir() / (".committed-next-" + token)));
  EXPECT_EQ(read_file(home.root() / "linked" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(dir() / "session.json").empty(), false);
  EXPECT_TRUE(fs::exists(dir() / "pages" / "page_00000.json"));
  // The files inside were checked above; the folders themselves must be gone too, not merely
  // emptied.
  for (const std::string folder : {".draft-next-", ".committed-previous-", ".working-next-"})
    EXPECT_FALSE(fs::exists(dir() / (folder + token))) << folder;
}

// A write that runs, in this process or another, keeps its temporaries; the
// lock of a killed writer is gone with it.
TEST(SessionLeftovers, ARunningWriterKeepsItsTemporaries) {
  TempHome home;
  write_session();
  // "RunNin" has six letters, so the name fits the pattern and only the lock protects the file.
  write_file(dir() / ".tmpRunNin", "being written");
  {
    // The clean-up asks for the exclusive lock, does not get it beside this shared one and returns
    // at once. The block frees the lock before the child starts; held any longer, it would also
    // stop the last clean-up below.
    const auto writing = lock_session_for_writing(kId);
    ASSERT_TRUE(writing);
    remove_session_leftovers(kId);
    EXPECT_TRUE(fs::exists(dir() / ".tmpRunNin"));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writing = lock_session_for_writing(kId);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child's lock call has returned, so the clean-up cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  remove_session_leftovers(kId);
  EXPECT_TRUE(fs::exists(dir() / ".tmpRunNin"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructors, so the kernel alone released the lock, and waitpid made sure the
  // child was gone before this call.
  remove_session_leftovers(kId);
  EXPECT_FALSE(fs::exists(dir() / ".tmpRunNin"));
  ::close(ready[0]);
  ::close(ready[1]);

  // Not a session folder, or none at all: nothing to lock, nothing happens.
  EXPECT_FALSE(lock_session_for_writing("../elsewhere"));
  // A valid id without a folder gives no lock either, and asking must not create the folder.
  EXPECT_FALSE(lock_session_for_writing("11111111-2222-4333-8444-555555555555"));
  EXPECT_FALSE(fs::exists(preview_sessions_root() / "11111111-2222-4333-8444-555555555555"));
}

// What the start makes of the folder of a preparation that no process runs
// any more, named after its history row, by what the kill left in it.
TEST(SessionLeftovers, TheStartSettlesTheFoldersOfKilledPreparations) {
  const auto session_of = [](const std::string& id) {
    PreviewSessionManifest manifest;
    manifest.session_id = manifest.history_id = id;
    manifest.title = "Prepared";
    manifest.page_count = 1;
    ASSERT_TRUE(write_preview_manifest(manifest));
    ASSERT_TRUE(write_preview_page(id, PreviewPage{}));
  };
  const auto chosen_pages = [](const std::string& id) {
    write_file(*preview_session_dir(id) / "selected-pages.pdf", "%PDF-1.7");
  };
  const auto checkpoint = [](const std::string& id) {
    write_file(*pending_checkpoint_path(id), "{}");
  };
  // One case: the row's status, what the kill left, and what must be true after the start has run.
  struct Row {
    const char* what;
    const char* status;
    // Fills the folder and returns the lock of a writer still at work, or none.
    std::function<std::optional<FileLock>(const std::string&)> leave;
    bool folder_stays;
    const char* status_after;
    bool preparation_files_stay;  // the checkpoint and the chosen pages
  };
  const Row rows[] = {
      {"nothing", "processing", [](const std::string&) { return std::nullopt; }, false, "failed",
       false},
      {"an empty folder", "processing",
       [](const std::string& id) {
         // With neither session.json nor a checkpoint in it, the folder is removed and the row
         // fails.
         fs::create_directories(*preview_session_dir(id));
         return std::nullopt;
       },
       false, "failed", false},
      {"the chosen pages", "processing",
       [&](const std::string& id) {
         chosen_pages(id);
         return std::nullopt;
       },
       false, "failed", false},
      {"the chosen pages, of a row already preparing", "preview_preparing",
       [&](const std::string& id) {
         // Rows that are already preparing come after the processing ones in the list of ids, so
         // this one is closed by update_conversion_history instead of fail_processing_conversion,
         // with the same message.
         chosen_pages(id);
         return std::nullopt;
       },
       false, "failed", false},
      {"a checkpoint", "processing",
       [&](const std::string& id) {
         // The checkpoint outweighs the chosen pages: the start leaves folder, files and row as
         // they are for the recovery.
         chosen_pages(id);
         checkpoint(id);
         return std::nullopt;
       },
       true, "processing", true},
      {"a checkpoint alone, of a row already preparing", "preview_preparing",
       [&](const std::string& id) {
         checkpoint(id);
         return std::nullopt;
       },
       true, "preview_preparing", true},
      {"a whole session beside its checkpoint", "preview_preparing",
       [&](const std::string& id) {
         // The manifest reads, so the session counts as complete: the checkpoint and the chosen
         // pages go, and the row becomes "preview".
         session_of(id);
         chosen_pages(id);
         checkpoint(id);
         return std::nullopt;
       },
       true, "preview", false},
      {"a whole session a recovery built", "processing",
       [&](const std::string& id) {
         session_of(id);
         return std::nullopt;
       },
       true, "preview", false},
      {"a session.json that does not read", "processing",
       [&](const std::string& id) {
         // The file exists but does not parse, and there is no checkpoint, so the row fails while
         // the folder stays. The later pass over failed rows spares it too, because a session.json
         // of any kind counts as something to keep.
         write_file(*preview_session_dir(id) / "session.json", "{");
         chosen_pages(id);
         return std::nullopt;
       },
       true, "failed", true},
      {"the chosen pages, and a writer still at work", "processing",
       [&](const std::string& id) {
         chosen_pages(id);
         // The lock is tried before the contents are looked at, so the chosen pages stay although
         // they would go without a writer.
         return lock_session_for_writing(id);
       },
       true, "processing", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new home for each case, so the history holds exactly the one row asserted below.
    TempHome home;
    std::ostringstream quiet;
    auto db = storage::DatabaseManager::open_at(home.data_dir() / "nimbrel.db", {},
                                                storage::OpenConsole{quiet, quiet});
    ASSERT_TRUE(db) << db.error().display();
    const auto id = (*db)->create_conversion_history("Killed", "pdf", std::nullopt, std::nullopt,
                                                     std::nullopt, row.status, std::nullopt);
    ASSERT_TRUE(id);
    // A direct conversion's work folder is named by a work id of its own.
    const fs::path direct = preview_sessions_root() / kToken;
    // No history row carries this id, so the start never visits the folder, although its name is a
    // valid UUID.
    write_file(direct / "ocr_response.json", "{}");
    // Kept in a variable so that a returned lock lasts through the clean-up; a discarded result
    // would free it at once.
    const auto lock = row.leave(*id);
    fail_interrupted_conversions(**db);
    const fs::path folder = *preview_session_dir(*id);
    EXPECT_EQ(fs::exists(folder), row.folder_stays);
    // True when either file is left, so the case with a checkpoint alone passes without chosen
    // pages.
    EXPECT_EQ(
        fs::exists(folder / "pending_conversion.json") || fs::exists(folder / "selected-pages.pdf"),
        row.preparation_files_stay);
    EXPECT_TRUE(fs::exists(direct / "ocr_response.json"));
    auto history = (*db)->list_conversion_history(-1);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].status, row.status_after);
    EXPECT_EQ((*history)[0].error_message, std::string_view(row.status_after) == "failed"
                                               ? std::optional<std::string>(kConversionInterrupted)
                                               : std::nullopt);
  }
}

// The listing puts an export that never ended back to ready, but not one
// whose export still runs.
TEST(SessionLeftovers, TheListingLeavesARunningExportFinalizing) {
  TempHome home;
  write_session(PreviewSessionStatus::finalizing);
  {
    // A shared lock is enough to play the export, since it keeps out an exclusive one just as
    // well.
    const auto exporting = lock_session_for_writing(kId);
    ASSERT_TRUE(list_preview_sessions());
    EXPECT_EQ(read_preview_manifest(kId)->status, PreviewSessionStatus::finalizing);
  }
  auto listed = list_preview_sessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, PreviewSessionStatus::ready);
  // Read back from disk: the listing must store the new status, not only report it.
  EXPECT_EQ(read_preview_manifest(kId)->status, PreviewSessionStatus::ready);
}

}  // namespace
}  // namespace nimbrel::preview
