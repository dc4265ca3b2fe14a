#include "pdf/preview/session_leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_lists.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

constexpr const char* kId = "5b4a3928-1706-4f5e-8d9c-0b1a2c3d4e5f";
constexpr const char* kToken = "0f1e2d3c-4b5a-4697-8877-665544332211";

fs::path dir() {
  return *preview_session_dir(kId);
}

void write_session(PreviewSessionStatus status = PreviewSessionStatus::ready) {
  PreviewSessionManifest manifest;
  manifest.session_id = manifest.history_id = kId;
  manifest.title = "Leftovers";
  manifest.page_count = 1;
  manifest.status = status;
  ASSERT_TRUE(write_preview_manifest(manifest));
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
  for (const std::string folder : {".draft-next-", ".committed-previous-", ".working-next-"})
    EXPECT_FALSE(fs::exists(dir() / (folder + token))) << folder;
}

// A write that runs, in this process or another, keeps its temporaries; the
// lock of a killed writer is gone with it.
TEST(SessionLeftovers, ARunningWriterKeepsItsTemporaries) {
  TempHome home;
  write_session();
  write_file(dir() / ".tmpRunNin", "being written");
  {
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
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  remove_session_leftovers(kId);
  EXPECT_TRUE(fs::exists(dir() / ".tmpRunNin"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  remove_session_leftovers(kId);
  EXPECT_FALSE(fs::exists(dir() / ".tmpRunNin"));
  ::close(ready[0]);
  ::close(ready[1]);

  // Not a session folder, or none at all: nothing to lock, nothing happens.
  EXPECT_FALSE(lock_session_for_writing("../elsewhere"));
  EXPECT_FALSE(lock_session_for_writing("11111111-2222-4333-8444-555555555555"));
  EXPECT_FALSE(fs::exists(preview_sessions_root() / "11111111-2222-4333-8444-555555555555"));
}

// The listing puts an export that never ended back to ready, but not one
// whose export still runs.
TEST(SessionLeftovers, TheListingLeavesARunningExportFinalizing) {
  TempHome home;
  write_session(PreviewSessionStatus::finalizing);
  {
    const auto exporting = lock_session_for_writing(kId);
    ASSERT_TRUE(list_preview_sessions());
    EXPECT_EQ(read_preview_manifest(kId)->status, PreviewSessionStatus::finalizing);
  }
  auto listed = list_preview_sessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, PreviewSessionStatus::ready);
  EXPECT_EQ(read_preview_manifest(kId)->status, PreviewSessionStatus::ready);
}

}  // namespace
}  // namespace nimbrel::preview
