#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "test_support.hpp"

namespace brevane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int failing_rename(const char* /*from*/, const char* /*to*/) {
  errno = EIO;
  return -1;
}

TEST(AtomicFileTest, CreatesAndReplaces) {
  TempDir dir;
  const fs::path target = dir.path() / "book.epub";
  EXPECT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"book.epub"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST(AtomicFileTest, FailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "book.epub";
  write_file(target, "old book");
  const auto written = write_file_atomic(target, "new book", &failing_rename);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), std::error_code(EIO, std::system_category()).message());
  EXPECT_EQ(read_file(target), "old book");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"book.epub"});
}

TEST(AtomicFileTest, TargetThatIsAFolderFailsCleanly) {
  TempDir dir;
  const fs::path target = dir.path() / "book.epub";
  write_file(target / "inside", "kept");
  EXPECT_FALSE(write_file_atomic(target, "data"));
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"book.epub"});
}

TEST(AtomicFileTest, NameAtTheFileSystemLimitIsWritten) {
  TempDir dir;
  // 250 bytes of title and ".epub": 255 bytes, the usual file-name limit.
  std::string name;
  for (int i = 0; i < 125; ++i) {
    name += "\xC3\xA9";
  }
  name += ".epub";
  const fs::path target = dir.path() / name;
  EXPECT_TRUE(write_file_atomic(target, "data"));
  EXPECT_EQ(read_file(target), "data");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{name});
}

TEST(AtomicFileTest, MissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(write_file_atomic(dir.path() / "no" / "book.epub", "data"));
}

// The temporaries of books whose writes were cut off go; the user's files
// and names that only look alike stay, and so does the temporary of a write
// that still runs (checked from inside that write, just before its rename).
fs::path g_swept_folder;
bool g_own_temporary_survived = false;

int sweep_then_rename(const char* from, const char* to) {
  remove_abandoned_book_temporaries(g_swept_folder);
  g_own_temporary_survived = fs::exists(from);
  return std::rename(from, to);
}

TEST(AtomicFileTest, AbandonedBookTemporariesGoButARunningWriteKeepsItsOwn) {
  TempDir dir;
  const std::vector<std::string> abandoned = {".Book.epub.AbC123.tmp",
                                              ".Other Book.epub.z9Z9z9.tmp"};
  const std::vector<std::string> kept = {
      ".notes.txt.AbC123.tmp", ".Book.epub.tmp",         "Book.epub.AbC123.tmp",
      ".Book.epub.AbC12.tmp",  ".Book.epub.AbC1234.tmp", ".Book.epub.AbC-23.tmp",
      ".epub.AbC123.tmp",      ".Book.epub.AbC123.tmp~", ".hidden"};
  for (const auto& name : abandoned) {
    write_file(dir.path() / name, "left behind");
  }
  for (const auto& name : kept) {
    write_file(dir.path() / name, "the user's");
  }
  write_file(dir.path() / "real.epub", "linked to");
  fs::create_symlink(dir.path() / "real.epub", dir.path() / ".Link.epub.AbC123.tmp");
  fs::create_directories(dir.path() / ".Folder.epub.AbC123.tmp");

  g_swept_folder = dir.path();
  ASSERT_TRUE(write_file_atomic(dir.path() / "New.epub", "new book", &sweep_then_rename));
  EXPECT_TRUE(g_own_temporary_survived);
  EXPECT_EQ(read_file(dir.path() / "New.epub"), "new book");
  for (const auto& name : abandoned) {
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_EQ(read_file(dir.path() / name), "the user's") << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".Link.epub.AbC123.tmp"));
  EXPECT_EQ(read_file(dir.path() / "real.epub"), "linked to");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".Folder.epub.AbC123.tmp"));
}

}  // namespace
}  // namespace brevane
