/*
 * Runs the atomic writes and the bounded reads against real files in a temporary home. Failing
 * renames are forced through the rename hook, set just before the call under test and cleared
 * right after it. Leftover temporaries show up as surplus folder entries, so entries() is compared
 * with the number of files that should remain. The batch outcomes and the refused reads are
 * tables, with SCOPED_TRACE naming the row that fails.
 */
#include "infrastructure/atomic_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

// Counts direct entries of every kind, names starting with a dot included, without going into
// subfolders. The {} is the end iterator.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  testing::TempHome home;
  const auto target = home.root() / "a.json";
  ASSERT_TRUE(write_json_atomic(target, "{}", true).ok());
  // The second write passes false after the first passed true, so the exact comparison shows both
  // that the old text is gone and that no newline was added.
  ASSERT_TRUE(write_json_atomic(target, "{\"a\": 1}", false).ok());
  EXPECT_EQ(testing::read_file(target), "{\"a\": 1}");
  EXPECT_EQ(entries(home.root()), 2u);  // data/ and a.json
}

TEST(AtomicFile, FailedRenameKeepsTheOldContentAndRemovesTheTemporary) {
  testing::TempHome home;
  const auto target = home.root() / "a.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  std::string seen_temp;
  // Plays a rename(2) that fails across file systems: -1 with errno set. The temporary is gone
  // once the write returns, so its name has to be caught here.
  set_rename_hook_for_testing([&](const char* from, const char*) {
    seen_temp = std::filesystem::path(from).filename().string();
    errno = EXDEV;
    return -1;
  });
  auto failed = write_file_atomic(target, "new");
  // Cleared before the first ASSERT, which returns from the test on failure and would leave a hook
  // referring to dead locals.
  set_rename_hook_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, AppErrorKind::File);
  // Four characters of ".tmp" and six random ones make ten.
  EXPECT_EQ(seen_temp.size(), 10u);
  // With position 0, rfind can match only at the very start.
  EXPECT_EQ(seen_temp.rfind(".tmp", 0), 0u);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(entries(home.root()), 2u);
}

TEST(AtomicFile, MissingFolderIsAnIoError) {
  testing::TempHome home;
  // The failure comes before any rename, so the kind is Io and not File.
  auto failed = write_file_atomic(home.root() / "missing" / "a.json", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, AppErrorKind::Io);
}

TEST(AtomicFile, TemporaryNamesUseSixLettersOrDigits) {
  // The names are random, so a single one could miss a stray character by luck.
  for (int i = 0; i < 100; ++i) {
    const auto name = temporary_file_name();
    ASSERT_EQ(name.size(), 10u);
    // The search starts at index 4, past ".tmp", whose dot is not in the set.
    EXPECT_EQ(
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
        std::string::npos);
  }
}

// A batch ends where write_file_atomic one file after another would have
// ended: the files before the failing one replaced, it and the rest as they
// were, no temporary file anywhere.
TEST(AtomicWriteBatch, EndsAtTheFirstFileThatCannotBeReplaced) {
  struct Case {
    const char* what;
    // Counts rename calls from 0, which is also the index of the target, as renames follow the
    // staging order.
    int failing_rename;  // -1: none
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all replaced", -1, {"new 0", "new 1", "new 2", "new 3"}},
      {"the first fails", 0, {"old 0", "old 1", "old 2", "old 3"}},
      {"a middle one fails", 2, {"new 0", "new 1", "old 2", "old 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    const auto folder = home.root() / "pages";
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> targets;
    for (int i = 0; i < 4; ++i) {
      targets.push_back(folder / fmt::format("page_{}.json", i));
      ASSERT_TRUE(write_file_atomic(targets.back(), fmt::format("old {}", i)).ok());
    }
    AtomicWriteOptions options;
    // Differs from the default the old files were written with, so the permission check below can
    // tell a replaced file from an old one.
    options.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    AtomicWriteBatch batch(options);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(batch.stage(targets[i], fmt::format("new {}", i)).ok());
    // Four targets and four temporaries: staging has not touched the targets.
    EXPECT_EQ(entries(folder), 8u);  // the temporary files wait beside their targets
    int renames = 0;
    set_rename_hook_for_testing([&](const char* from, const char* to) {
      // Compares the number of this call and then counts it. With 2, calls 0 and 1 really rename
      // and call 2 fails; -1 matches no call.
      if (renames++ == c.failing_rename) {
        errno = EXDEV;
        return -1;
      }
      return std::rename(from, to);
    });
    auto committed = batch.commit();
    set_rename_hook_for_testing(nullptr);
    EXPECT_EQ(committed.ok(), c.failing_rename < 0);
    if (!committed.ok()) {
      EXPECT_EQ(committed.error().kind, AppErrorKind::File);
    }
    std::vector<std::string> contents;
    for (const auto& target : targets)
      contents.push_back(testing::read_file(target));
    EXPECT_EQ(contents, c.expected);
    EXPECT_EQ(entries(folder), 4u);
    // The index of the failing rename equals the number of files replaced before it: failing at 2
    // leaves files 0 and 1 new.
    const int replaced = c.failing_rename < 0 ? 4 : c.failing_rename;
    for (int i = 0; i < replaced; ++i)
      EXPECT_EQ(std::filesystem::status(targets[i]).permissions(), options.permissions);
    EXPECT_EQ(batch.size(), 0u);
  }
}

TEST(AtomicWriteBatch, WhatIsNeverCommittedLeavesNothingBehind) {
  testing::TempHome home;
  const auto target = home.root() / "a.json";
  {
    // The inner block ends the batch's life before the folder is checked, so its destructor has
    // done the clean-up by then.
    AtomicWriteBatch batch;
    ASSERT_TRUE(batch.stage(target, "x").ok());
    // A stage that fails must not disturb the file staged before it: the size stays 1.
    auto missing = batch.stage(home.root() / "missing" / "b.json", "y");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, AppErrorKind::Io);
    EXPECT_EQ(batch.size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(entries(home.root()), 1u);  // data/ alone
}

// The one reader of the data folder's files: a regular file up to its bound
// is read whole, one byte more is refused; a link (at the name, or at a
// folder on the way below the folder given), a FIFO, a device and a ".."
// part are refused as foreign without waiting, a missing file is not.
TEST(OwnFile, ReadsOnlyARegularFileOfTheFolderUpToItsBound) {
  testing::TempHome home;
  const auto folder = home.root() / "session";
  std::filesystem::create_directories(folder / "images");
  std::filesystem::create_directories(home.root() / "outside");
  // Exactly 100 bytes, to try the bound from both sides: 100 reads the file whole, 99 refuses it.
  testing::write_file(folder / "images" / "p.png", std::string(100, 'p'));
  testing::write_file(home.root() / "outside" / "p.png", "outside");
  std::filesystem::create_symlink(home.root() / "outside" / "p.png", folder / "linked.png");
  std::filesystem::create_symlink(home.root() / "outside", folder / "linked");
  std::filesystem::create_symlink("/dev/zero", folder / "zero");
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
  // waits would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);

  auto whole = read_own_file(folder / "images" / "p.png", 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(100, 'p'));
  auto over = read_own_file(folder / "images" / "p.png", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  // Too large is a failure of its own, not a foreign entry.
  EXPECT_FALSE(is_foreign_file(over.error()));
  ASSERT_TRUE(read_own_file_beneath(folder, "images/p.png", 100));
  EXPECT_FALSE(read_own_file_beneath(folder, "images/p.png", 99));
  // A "." part and a doubled slash are accepted, unlike the ".." part in the table below.
  ASSERT_TRUE(read_own_file_beneath(folder, "./images//p.png", 100));

  struct Row {
    const char* what;
    Result<std::string, std::error_code> read;
    bool foreign;
  };
  // The reads run while the table is built. The bound of 1 << 20 bytes is far above the small
  // files here, so size is not what refuses them. Two rows are used by index after the loop, so a
  // new row belongs at the end.
  const Row rows[] = {
      {"a link to a file outside", read_own_file(folder / "linked.png", 1 << 20), true},
      {"a link to /dev/zero", read_own_file(folder / "zero", 1 << 20), true},
      {"a FIFO", read_own_file(folder / "fifo", 1 << 20), true},
      {"a folder", read_own_file(folder / "images", 1 << 20), true},
      {"a link below the folder", read_own_file_beneath(folder, "linked.png", 1 << 20), true},
      {"a linked folder below the folder", read_own_file_beneath(folder, "linked/p.png", 1 << 20),
       true},
      {"a FIFO below the folder", read_own_file_beneath(folder, "fifo", 1 << 20), true},
      {"a part that climbs out", read_own_file_beneath(folder, "../outside/p.png", 1 << 20), true},
      {"a missing file", read_own_file(folder / "missing.png", 1 << 20), false},
      {"a missing file below the folder", read_own_file_beneath(folder, "images/no.png", 1 << 20),
       false},
      {"a file in a folder's place", read_own_file_beneath(folder, "images/p.png/x", 1 << 20),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Stops here on an unexpected success, before error() is asked of a result that has none.
    ASSERT_FALSE(row.read);
    EXPECT_EQ(is_foreign_file(row.read.error()), row.foreign) << row.read.error().message();
  }
  // Row 2 is the FIFO, which gets the worded reason; row 8 is the missing file, which keeps the
  // system's text.
  EXPECT_EQ(own_file_failure(rows[2].read.error(), "session.json", "the session"),
            "session.json is not a regular file of the session");
  EXPECT_EQ(own_file_failure(rows[8].read.error(), "session.json", "the session"),
            "No such file or directory");
}

}  // namespace
}  // namespace nimbrel
