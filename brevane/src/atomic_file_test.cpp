#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace brevane
