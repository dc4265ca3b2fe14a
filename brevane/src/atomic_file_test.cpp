#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "file_bytes.hpp"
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
  set_rename_hook_for_testing(&failing_rename);
  const auto written = write_file_atomic(target, "new book");
  set_rename_hook_for_testing(nullptr);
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

// Files a clean-up must remove and files it must leave, planted in a folder.
struct Strays {
  std::vector<std::string> abandoned;
  std::vector<std::string> kept;

  void plant(const fs::path& folder) const {
    for (const auto& name : abandoned) {
      write_file(folder / name, "left behind");
    }
    for (const auto& name : kept) {
      write_file(folder / name, "the user's");
    }
  }
  void expect_swept(const fs::path& folder) const {
    for (const auto& name : abandoned) {
      EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const auto& name : kept) {
      EXPECT_EQ(read_file(folder / name), "the user's") << name;
    }
  }
};

TEST(AtomicFileTest, AbandonedBookTemporariesGoButARunningWriteKeepsItsOwn) {
  TempDir dir;
  const Strays strays = {{".Book.epub.AbC123.tmp", ".Other Book.epub.z9Z9z9.tmp"},
                         {".notes.txt.AbC123.tmp", ".Book.epub.tmp", "Book.epub.AbC123.tmp",
                          ".Book.epub.AbC12.tmp", ".Book.epub.AbC1234.tmp", ".Book.epub.AbC-23.tmp",
                          ".epub.AbC123.tmp", ".Book.epub.AbC123.tmp~", ".hidden"}};
  strays.plant(dir.path());
  write_file(dir.path() / "real.epub", "linked to");
  fs::create_symlink(dir.path() / "real.epub", dir.path() / ".Link.epub.AbC123.tmp");
  fs::create_directories(dir.path() / ".Folder.epub.AbC123.tmp");

  g_swept_folder = dir.path();
  set_rename_hook_for_testing(&sweep_then_rename);
  const auto written = write_file_atomic(dir.path() / "New.epub", "new book");
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(written);
  EXPECT_TRUE(g_own_temporary_survived);
  EXPECT_EQ(read_file(dir.path() / "New.epub"), "new book");
  strays.expect_swept(dir.path());
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".Link.epub.AbC123.tmp"));
  EXPECT_EQ(read_file(dir.path() / "real.epub"), "linked to");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".Folder.epub.AbC123.tmp"));
}

// "Same.epub", "Same (2).epub", ...; nothing after the fifth.
std::string same_name(unsigned attempt) {
  if (attempt > 5) {
    return "";
  }
  return attempt == 1 ? "Same.epub" : "Same (" + std::to_string(attempt) + ").epub";
}

TEST(AtomicFileTest, ANewFileTakesTheFirstFreeNameAndReplacesOnlyItsOwn) {
  TempDir dir;
  write_file(dir.path() / "Same.epub", "first book");
  fs::create_directories(dir.path() / "Same (3).epub");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "Same (4).epub");

  auto second = write_new_file_atomic(dir.path(), "second book", same_name);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, dir.path() / "Same (2).epub");
  // A folder and a dangling link are taken names as well.
  auto third = write_new_file_atomic(dir.path(), "third book", same_name);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, dir.path() / "Same (5).epub");
  // Its own earlier file is replaced where it is, even with a free name before it.
  fs::remove(dir.path() / "Same.epub");
  auto again = write_new_file_atomic(dir.path(), "second book, again", same_name, "Same (2).epub");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, dir.path() / "Same (2).epub");
  EXPECT_EQ(read_file(dir.path() / "Same (2).epub"), "second book, again");
  // An own file that is none of the names protects nothing else.
  auto other = write_new_file_atomic(dir.path(), "fourth book", same_name, "Other.epub");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, dir.path() / "Same.epub");

  const auto full = write_new_file_atomic(dir.path(), "sixth book", same_name);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(read_file(dir.path() / "Same.epub"), "fourth book");
  EXPECT_EQ(read_file(dir.path() / "Same (5).epub"), "third book");
  EXPECT_EQ(folder_entries(dir.path()),
            (std::vector<std::string>{"Same (2).epub", "Same (3).epub", "Same (4).epub",
                                      "Same (5).epub", "Same.epub"}));
}

// Another process renames its book into the free name between the check and
// the rename: this book moves on, and the other one stays whole.
int appear_then_rename(const char* from, const char* to) {
  if (fs::path(to).filename() == "Same.epub") {
    write_file(to, "the other process's book");
  }
  return rename_no_replace(from, to);
}

TEST(AtomicFileTest, AFileThatAppearsBeforeTheRenameMovesTheBookOn) {
  TempDir dir;
  set_rename_hook_for_testing(&appear_then_rename);
  auto written = write_new_file_atomic(dir.path(), "this book", same_name);
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, dir.path() / "Same (2).epub");
  EXPECT_EQ(read_file(dir.path() / "Same.epub"), "the other process's book");
  EXPECT_EQ(read_file(dir.path() / "Same (2).epub"), "this book");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"Same (2).epub", "Same.epub"}));
}

// The hook sees the complete temporary and the name it is about to take, for
// each name the rename tries (here the other process's book moves it on);
// a hook that fails stops the write with its error and leaves no file.
TEST(AtomicFileTest, BeforeEachRenameTheHookSeesTheWholeBookAndItsTarget) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> seen;  // target name, temporary's bytes
  const BeforeRename note = [&](const fs::path& temporary, const fs::path& target) -> Result<void> {
    seen.emplace_back(target.filename().string(), read_file(temporary));
    return {};
  };
  set_rename_hook_for_testing(&appear_then_rename);
  auto written = write_new_file_atomic(dir.path(), "this book", same_name, {}, note);
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"Same.epub", "this book"}, {"Same (2).epub", "this book"}}));
  // Its own file, replaced in place: the hook runs before that rename too.
  seen.clear();
  ASSERT_TRUE(write_new_file_atomic(dir.path(), "again", same_name, "Same (2).epub", note));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Same (2).epub", "again"}}));
  EXPECT_EQ(read_file(dir.path() / "Same (2).epub"), "again");

  const BeforeRename refuse = [](const fs::path&, const fs::path&) -> Result<void> {
    return BookBuilderError::file("no note");
  };
  auto refused = write_new_file_atomic(dir.path(), "refused", same_name, {}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no note");
  auto own_refused =
      write_new_file_atomic(dir.path(), "refused", same_name, "Same (2).epub", refuse);
  ASSERT_FALSE(own_refused);
  EXPECT_EQ(read_file(dir.path() / "Same (2).epub"), "again");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"Same (2).epub", "Same.epub"}));
}

TEST(AtomicFileTest, RenameNoReplaceRefusesATakenName) {
  TempDir dir;
  write_file(dir.path() / "a", "a");
  write_file(dir.path() / "b", "b");
  EXPECT_EQ(rename_no_replace((dir.path() / "a").c_str(), (dir.path() / "b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir.path() / "b"), "b");
  EXPECT_EQ(rename_no_replace((dir.path() / "a").c_str(), (dir.path() / "c").c_str()), 0);
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"b", "c"}));
}

// The temporary of a book of a long name keeps ".epub", so that a write cut
// off there is still told as a book's and swept.
std::string g_temporary_name;

int note_then_rename(const char* from, const char* to) {
  g_temporary_name = fs::path(from).filename().string();
  return std::rename(from, to);
}

TEST(AtomicFileTest, ALongNamesTemporaryIsStillSweptAsABooks) {
  TempDir dir;
  const std::string name = std::string(240, 'a') + ".epub";
  set_rename_hook_for_testing(&note_then_rename);
  const auto written = write_file_atomic(dir.path() / name, "data");
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(written);
  ASSERT_FALSE(g_temporary_name.empty());
  EXPECT_LE(g_temporary_name.size(), 255u);
  write_file(dir.path() / g_temporary_name, "left behind");
  remove_abandoned_book_temporaries(dir.path());
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{name});
}

// The one clean-up rule, for temporaries named ".tmp" and six characters: a
// temporary no write holds locked goes (one an older version left unlocked
// included), the running write's own stays, and nothing else is touched.
TEST(AtomicFileTest, AbandonedRandomTemporariesGoButARunningWriteKeepsItsOwn) {
  TempDir dir;
  const Strays strays = {{".tmpAbC123", ".tmp000000"},
                         {".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", "tmpAbC123", ".TMPAbC123",
                          ".Book.epub.AbC123.tmp"}};
  strays.plant(dir.path());
  fs::create_symlink(dir.path() / "nowhere", dir.path() / ".tmpLink00");

  AtomicWriteOptions options;
  options.temporary = TemporaryName::random;
  std::string own;
  set_rename_hook_for_testing([&](const char* from, const char* to) {
    own = fs::path(from).filename().string();
    remove_abandoned_temporaries(dir.path(), TemporaryName::random);
    const bool survived = fs::exists(from);
    return survived ? std::rename(from, to) : -1;
  });
  const auto failure = replace_file(dir.path() / "settings.json", "{}", options);
  set_rename_hook_for_testing(nullptr);
  ASSERT_FALSE(failure) << failure->error.message();
  EXPECT_TRUE(is_random_temporary_name(own)) << own;
  EXPECT_EQ(read_file(dir.path() / "settings.json"), "{}");
  strays.expect_swept(dir.path());
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".tmpLink00"));
}

// A write whose caller fills the temporary (a copy of another file, say):
// a fill that fails is the write step's failure with the fill's error, and
// leaves the old file and no temporary; one that succeeds lands whole, its
// temporary locked against a clean-up while it is being filled.
TEST(AtomicFileTest, AWriteItsCallerFillsFailsAndLandsAsAWriteOfBytes) {
  TempDir dir;
  const fs::path target = dir.path() / "page.json";
  write_file(target, "old page");
  AtomicWriteOptions options;
  options.temporary = TemporaryName::random;
  const auto failed = replace_file_with(
      target,
      [](int fd) {
        EXPECT_EQ(write_all(fd, "half a pa"), 0);
        return ENOSPC;
      },
      options);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, AtomicWriteStep::write);
  EXPECT_EQ(failed->error.value(), ENOSPC);
  EXPECT_EQ(read_file(target), "old page");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"page.json"});

  bool survived = false;
  const auto written = replace_file_with(
      target,
      [&](int fd) {
        const fs::path temporary = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
        remove_abandoned_temporaries(dir.path(), TemporaryName::random);
        survived = fs::exists(temporary);
        return write_all(fd, "new page");
      },
      options);
  ASSERT_FALSE(written) << written->error.message();
  EXPECT_TRUE(survived);
  EXPECT_EQ(read_file(target), "new page");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"page.json"});
}

// A picture's temporary is "{name}.tmp": created or taken over, flushed, and
// left behind by a failed write (the bytes stay to be looked at); a later
// write of the same target takes it over and ends with no temporary.
TEST(AtomicFileTest, ATargetsOwnTemporaryIsTakenOverAndKeptOnFailure) {
  TempDir dir;
  const fs::path target = dir.path() / "page.png";
  const fs::path temporary = dir.path() / "page.png.tmp";
  write_file(temporary, "a much longer leftover of an earlier write");
  AtomicWriteOptions options;
  options.temporary = TemporaryName::target_tmp;
  options.keep_temporary_on_failure = true;

  set_rename_hook_for_testing(&failing_rename);
  const auto failed = replace_file(target, "picture", options);
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, AtomicWriteStep::rename);
  EXPECT_EQ(failed->temporary, temporary);
  EXPECT_EQ(read_file(temporary), "picture");
  EXPECT_FALSE(fs::exists(target));

  ASSERT_FALSE(replace_file(target, "picture", options));
  EXPECT_EQ(read_file(target), "picture");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"page.png"});
}

}  // namespace
}  // namespace brevane
