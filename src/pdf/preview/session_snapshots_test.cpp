#include "pdf/preview/session_snapshots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "pdf/preview/session_creation.hpp"
#include "pdf/preview/session_export.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_lists.hpp"
#include "testing/small_disk.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

constexpr const char* kId = "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5968";

PreviewPage page_of(std::uint64_t index, const std::string& text, std::size_t blocks = 1) {
  PreviewPage page;
  page.page_index = index;
  page.source_page_number = static_cast<std::uint32_t>(index + 1);
  for (std::size_t b = 0; b < blocks; ++b) {
    PreviewBlock block;
    block.id = "page-" + std::to_string(index) + "-block-" + std::to_string(b);
    block.order = b;
    block.kind = "paragraph";
    block.preview_html = block.export_html = "<p>" + text + "</p>";
    block.plain_text = text;
    page.blocks.push_back(block);
  }
  return page;
}

// A working copy whose manifest title and every page say `version`.
void write_working_copy(const std::string& version, std::uint64_t pages = 3,
                        std::size_t blocks = 1) {
  PreviewSessionManifest manifest;
  manifest.session_id = kId;
  manifest.history_id = kId;
  manifest.title = version;
  manifest.page_count = pages;
  manifest.start_page = 1;
  manifest.end_page = static_cast<std::uint32_t>(pages);
  ASSERT_TRUE(write_preview_manifest(manifest));
  for (std::uint64_t i = 0; i < pages; ++i)
    ASSERT_TRUE(write_preview_page(kId, page_of(i, version, blocks)));
}

fs::path dir() {
  return *preview_session_dir(kId);
}

std::vector<std::string> transient_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir()))
    if (entry.path().filename().string().front() == '.')
      names.push_back(entry.path().filename().string());
  return names;
}

TEST(SessionSnapshots, SnapshotAndRestoreSwapWholeFolders) {
  TempHome home;
  write_working_copy("one");
  write_file(dir() / "cover" / "cover.png", "png");
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  EXPECT_TRUE(fs::exists(dir() / "committed" / "cover" / "cover.png"));
  EXPECT_TRUE(transient_entries().empty());

  // No cover in the working copy: none in the snapshot, and a restore of
  // it removes the working cover.
  fs::remove_all(dir() / "cover");
  write_working_copy("two");
  ASSERT_TRUE(snapshot_preview_state(kId, SnapshotKind::draft));
  EXPECT_FALSE(fs::exists(dir() / "draft" / "cover"));
  ASSERT_TRUE(snapshot_preview_state(kId, SnapshotKind::draft));  // replaces the old one
  EXPECT_TRUE(transient_entries().empty());
  write_file(dir() / "cover" / "cover.jpg", "jpg");
  write_working_copy("three");
  ASSERT_TRUE(restore_preview_snapshot(kId, SnapshotKind::draft));
  EXPECT_EQ(read_preview_manifest(kId)->title, "two");
  EXPECT_EQ(load_preview_page(kId, 2)->blocks[0].plain_text, "two");
  EXPECT_FALSE(fs::exists(dir() / "cover"));
  ASSERT_TRUE(restore_preview_snapshot(kId, SnapshotKind::committed));
  EXPECT_EQ(read_preview_manifest(kId)->title, "one");
  EXPECT_EQ(read_file(dir() / "cover" / "cover.png"), "png");
  EXPECT_TRUE(transient_entries().empty());

  // A snapshot without pages is not there; nothing changes.
  fs::remove_all(dir() / "draft" / "pages");
  auto missing = restore_preview_snapshot(kId, SnapshotKind::draft);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not Found: Preview snapshot was not found");
  EXPECT_EQ(read_preview_manifest(kId)->title, "one");
  // discard_preview_working still picks that draft: no fallback to committed.
  EXPECT_EQ(discard_preview_working(kId).error().display(),
            "Not Found: Preview snapshot was not found");
}

TEST(SessionSnapshots, SessionLevelOperations) {
  TempHome home;
  write_working_copy("base");
  // Without any snapshot, discarding makes committed from the working copy.
  auto manifest = *read_preview_manifest(kId);
  manifest.status = PreviewSessionStatus::finalizing;
  manifest.updated_at = 42;
  ASSERT_TRUE(write_preview_manifest(manifest));
  ASSERT_TRUE(discard_preview_working(kId));
  auto back = read_preview_manifest(kId);
  EXPECT_EQ(back->status, PreviewSessionStatus::ready);
  EXPECT_EQ(back->updated_at, 42);

  for (auto status : {PreviewSessionStatus::finalizing, PreviewSessionStatus::exported}) {
    manifest.status = status;
    ASSERT_TRUE(write_preview_manifest(manifest));
    EXPECT_EQ(save_preview_draft(kId).error().display(),
              "Bad Request: Preview session is not editable");
  }
  manifest.status = PreviewSessionStatus::ready;
  ASSERT_TRUE(write_preview_manifest(manifest));
  write_working_copy("edited");
  auto draft = save_preview_draft(kId);
  ASSERT_TRUE(draft) << draft.error().display();
  EXPECT_EQ(draft->title, "edited");
  write_working_copy("unsaved");
  ASSERT_TRUE(discard_preview_working(kId));
  EXPECT_EQ(read_preview_manifest(kId)->title, "edited");

  auto committed = commit_exported_session(kId);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_FALSE(fs::exists(dir() / "draft"));
  EXPECT_EQ(parse_preview_manifest(read_file(dir() / "committed" / "session.json"), kId)->title,
            "edited");
  EXPECT_TRUE(commit_exported_session(kId));  // without a draft too

  auto discarded = discard_preview_session(kId);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->title, "edited");
  EXPECT_FALSE(fs::exists(dir()));
}

// A page damaged in the working copy and in the committed copy that opening
// restores it from: the opening names the page and quotes none of its text;
// the session stays listed.
TEST(SessionSnapshots, ADamagedPageThatNoCopyRestoresFailsTheOpeningByItsNumber) {
  TempHome home;
  write_working_copy("whole", 3);
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  // A paragraph cut off inside its text, with a line break a JSON text
  // cannot hold.
  const std::string paragraph(400, 'w');
  const std::string damaged = R"({"page_index": 1, "source_page_number": 2, "excluded": false,
"blocks": [{"id": "page-1-block-0", "order": 0, "kind": "paragraph", "preview_html": "<p>)" +
                              paragraph + "\n" + paragraph;
  for (const fs::path& file :
       {dir() / "pages" / "page_00001.json", dir() / "committed" / "pages" / "page_00001.json"})
    write_file(file, damaged);
  auto opened = open_preview_session(kId);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "Parse Error: Invalid preview page: page 2 of the book is damaged");
  auto listed = list_preview_sessions();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "whole");
  EXPECT_EQ((*listed)[0].status, PreviewSessionStatus::ready);
}

// A page file's content replaced in place by as many other bytes, its time
// put back: a change that the file's size and time do not show.
void damage_unseen(const fs::path& file) {
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  write_file(file, std::string(static_cast<std::size_t>(info.st_size), '{'));
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

fs::path page_file(const fs::path& folder, std::uint64_t index) {
  return folder / "pages" / fmt::format("page_{:05}.json", index);
}

// Opening checks the contents against the block index beside the manifest,
// which vouches for a page file while its size and time are those it was
// read with: such a page is not read again, through a draft's copy and its
// restore too; a page whose file changed is read, and named when damaged.
TEST(SessionSnapshots, OpeningReadsOnlyThePagesTheBlockIndexCannotVouchFor) {
  TempHome home;
  write_working_copy("whole", 30);
  auto manifest = *read_preview_manifest(kId);
  manifest.chapters = {{0, "c1", 3, "page-3-block-0", "Three", 1},
                       {0, "c2", 29, "page-29-block-0", "Last", 2}};
  ASSERT_TRUE(write_preview_manifest(manifest));
  // A session from before the index has none: the first opening builds it.
  ASSERT_TRUE(open_preview_session(kId));
  ASSERT_TRUE(fs::is_regular_file(dir() / "block_index.txt"));

  // Rows: the page changed, where, and what the next opening says.
  damage_unseen(page_file(dir() / "committed", 7));
  ASSERT_TRUE(open_preview_session(kId)) << "page 8 was read";
  ASSERT_TRUE(save_preview_draft(kId));
  damage_unseen(page_file(dir() / "draft", 9));
  auto through_draft = open_preview_session(kId);
  ASSERT_TRUE(through_draft) << through_draft.error().display();
  EXPECT_EQ(through_draft->chapters.size(), 2u);

  // A saved page is read again (it passes); a damaged one is named.
  ASSERT_TRUE(write_preview_page(kId, page_of(3, "saved")));
  ASSERT_TRUE(snapshot_preview_state(kId, SnapshotKind::draft));
  ASSERT_TRUE(open_preview_session(kId));
  write_file(page_file(dir() / "draft", 12), "{\"page_index\": 12, \"blo");
  auto damaged = open_preview_session(kId);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(),
            "Parse Error: Invalid preview page: page 13 of the book is damaged");
  // An index that does not parse is built again from every page: now the
  // page damaged unseen is found.
  write_file(page_file(dir() / "draft", 12), read_file(page_file(dir() / "committed", 12)));
  write_file(dir() / "block_index.txt", "{damaged");
  EXPECT_EQ(open_preview_session(kId).error().display(),
            "Parse Error: Invalid preview page: page 8 of the book is damaged");
}

// A page damaged in place with its size kept and a new time: the index
// knows it by its time, so the opening reads it and names it.
TEST(SessionSnapshots, APageDamagedWithItsSizeKeptIsSeenByItsTime) {
  TempHome home;
  write_working_copy("whole", 3);
  ASSERT_TRUE(open_preview_session(kId));
  const fs::path page = page_file(dir() / "committed", 1);
  struct stat before {};
  ASSERT_EQ(::stat(page.c_str(), &before), 0);
  // A time a second past the old one: no clock tick can hide it.
  write_file(page, std::string(static_cast<std::size_t>(before.st_size), '{'));
  const struct timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
  auto opened = open_preview_session(kId);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "Parse Error: Invalid preview page: page 2 of the book is damaged");
}

// The index's last line of defence: read only as the session's own regular
// file of bounded size (a link to an index that lies, or to a device, and
// one past the bound are built again from the pages), and, where the export
// reads a page whose blocks are not those of its line, the line replaced.
TEST(SessionSnapshots, TheBlockIndexIsNeverBelievedOverItsPages) {
  TempHome home;
  write_working_copy("whole", 3, 2);
  auto manifest = *read_preview_manifest(kId);
  manifest.chapters = {{0, "c1", 1, "page-1-block-1", "One", 1}};
  ASSERT_TRUE(write_preview_manifest(manifest));
  ASSERT_TRUE(open_preview_session(kId));
  // An index whose stamps are the pages' own and whose blocks are not.
  std::string forged = "nimbrel block index 1\n";
  for (std::uint64_t i = 0; i < 3; ++i) {
    struct stat info {};
    ASSERT_EQ(::stat(page_file(dir(), i).c_str(), &info), 0);
    forged += fmt::format(
        "{} {} other-{} 0\n", info.st_size,
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, i);
  }
  write_file(home.root() / "forged.txt", forged);
  const fs::path index = dir() / "block_index.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to an index outside",
       [&] {
         fs::remove(index);
         fs::create_symlink(home.root() / "forged.txt", index);
       }},
      {"a link to a device that never ends",
       [&] {
         fs::remove(index);
         fs::create_symlink("/dev/zero", index);
       }},
      {"a file past the bound",
       [&] {
         fs::remove(index);
         write_file(index, forged);
         fs::resize_file(index, (64u << 20) + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto opened = open_preview_session(kId);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->chapters.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index)));
    EXPECT_LT(fs::file_size(index), 1000u);
  }
  // Just under the bound the same file is an index, and believed.
  write_file(index, forged);
  fs::resize_file(index, 64u << 20);
  auto believed = open_preview_session(kId);
  ASSERT_FALSE(believed);
  EXPECT_EQ(believed.error().display(), "Bad Request: Invalid chapter target");
  fs::remove(index);
  ASSERT_TRUE(open_preview_session(kId));

  // Page 2 replaced whole by a page without the chapter's block, of the same
  // size, its time put back: the index vouches for it, the export reads it.
  const fs::path two = page_file(dir(), 1);
  struct stat before {};
  ASSERT_EQ(::stat(two.c_str(), &before), 0);
  PreviewPage other = page_of(1, "whole", 2);
  other.blocks[1].id = "page-1-block-7";
  ASSERT_TRUE(write_preview_page(kId, other));
  ASSERT_EQ(fs::file_size(two), static_cast<std::uintmax_t>(before.st_size));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, two.c_str(), times, 0), 0);
  ASSERT_TRUE(validate_preview_chapters(kId, 3, manifest.chapters)) << "the index was not believed";
  const fs::path out = home.root() / "books";
  auto exported = finalize_preview_export(kId, out.string(), std::nullopt);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().display(), "Bad Request: Invalid chapter target");
  EXPECT_FALSE(fs::exists(out / "whole.epub"));
  // The line now says what the page holds.
  EXPECT_FALSE(validate_preview_chapters(kId, 3, manifest.chapters));
}

// A new session's index is written with its pages: its first opening reads
// none of them.
TEST(SessionSnapshots, ANewSessionOpensWithoutReadingItsPages) {
  TempHome home;
  pdf::ResolvedConversion resolved;
  resolved.conversion_id = kId;
  resolved.ebook_title = "Made";
  resolved.start_page = 1;
  resolved.end_page = 4;
  for (int p = 1; p <= 4; ++p)
    resolved.markdown_content +=
        fmt::format("<!--NIMBREL_PAGE:{}-->\n## Part {}\n\nText.\n\n", p, p);
  ASSERT_TRUE(create_preview_session(resolved, kId));
  damage_unseen(page_file(dir() / "committed", 2));
  auto opened = open_preview_session(kId);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->chapters.size(), 4u);
}

// A restore puts back only what was saved since: a page the last restore put
// back stays the same file, a saved one comes back from the snapshot, which
// the save never touched, and what the snapshot lacks goes.
TEST(SessionSnapshots, ARestoreReplacesOnlyWhatWasSavedSince) {
  TempHome home;
  write_working_copy("one", 4);
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  ASSERT_TRUE(restore_preview_snapshot(kId, SnapshotKind::committed));
  const auto inode = [](const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto kept = inode(page_file(dir(), 0));
  ASSERT_TRUE(write_preview_page(kId, page_of(2, "saved")));
  write_file(dir() / "pages" / "stray.json", "{}");
  EXPECT_EQ(load_preview_page(kId, 2)->blocks[0].plain_text, "saved");
  EXPECT_EQ(json::from_text<PreviewPage>(read_file(page_file(dir() / "committed", 2)))
                ->blocks[0]
                .plain_text,
            "one");
  ASSERT_TRUE(restore_preview_snapshot(kId, SnapshotKind::committed));
  EXPECT_EQ(load_preview_page(kId, 2)->blocks[0].plain_text, "one");
  EXPECT_EQ(inode(page_file(dir(), 0)), kept);
  EXPECT_FALSE(fs::exists(dir() / "pages" / "stray.json"));
  EXPECT_TRUE(transient_entries().empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir() / "pages"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page_00000.json", "page_00001.json",
                                             "page_00002.json", "page_00003.json"}));
}

// An entry of the working copy that is not a regular file or a folder fails
// the snapshot, which names it, and the old snapshot stays; the opening
// puts the snapshot's page back in place of a planted link.
TEST(SessionSnapshots, ASnapshotRefusesAnEntryThatIsNotAFileOfTheSession) {
  struct Case {
    const char* what;
    const char* entry;  // inside the session folder
    bool fifo;
    std::string error;
  };
  const std::string head = "File operation error: Failed to copy preview file: ";
  const Case cases[] = {
      {"a page linked to a file outside", "pages/page_00001.json", false,
       head + "page 2 of the book is not a regular file of the session"},
      {"a link of another name among the pages", "pages/link.json", false,
       head + "pages/link.json is not a regular file of the session"},
      {"a FIFO as the cover", "cover/cover.png", true,
       head + "cover/cover.png is not a regular file of the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    write_working_copy("kept", 3);
    fs::create_directories(dir() / "cover");
    ASSERT_TRUE(ensure_committed_snapshot(kId));
    const std::string committed_page = read_file(page_file(dir() / "committed", 1));
    write_file(home.root() / "outside.json", "{}");
    const fs::path entry = dir() / c.entry;
    fs::remove(entry);
    if (c.fifo)
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    else
      fs::create_symlink(home.root() / "outside.json", entry);
    auto taken = save_preview_draft(kId);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(), c.error);
    EXPECT_FALSE(fs::exists(dir() / "draft"));
    remove_session_leftovers(kId);

    auto opened = open_preview_session(kId);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)) &&
                 !fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(read_file(page_file(dir(), 1)), committed_page);
    EXPECT_EQ(read_file(home.root() / "outside.json"), "{}");
  }
}

// The inodes of the regular files in a snapshot's folders.
std::set<ino_t> inodes_under(const fs::path& folder) {
  std::set<ino_t> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      found.insert(info.st_ino);
  }
  return found;
}

// Every working page a file of its own: one name, and none of a snapshot's.
void expect_working_pages_apart() {
  const auto drafted = inodes_under(dir() / "draft");
  const auto committed = inodes_under(dir() / "committed");
  for (const auto& entry : fs::directory_iterator(dir() / "pages")) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << entry.path();
    EXPECT_FALSE(drafted.contains(info.st_ino)) << entry.path();
    EXPECT_FALSE(committed.contains(info.st_ino)) << entry.path();
  }
}

// Writes `bytes` at the start of the file, in place, as the user `uid`
// (this process's own: as it is) in a child process; true when the write
// went through.
bool write_in_place_as(const fs::path& file, const std::string& bytes, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(2);
    const int fd = ::open(file.c_str(), O_WRONLY);
    const bool wrote =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::_exit(wrote && ::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A working page changed from outside the application, in place: by the
// user who runs it, by another user who owns the file, cut to nothing. The
// draft and the committed copy stay as they were, discarding the working
// copy and the next opening both bring the draft's page back, and the book
// still opens. Only the change as another user needs root; without it the
// other cases still run.
TEST(SessionSnapshots, APageChangedInPlaceFromOutsideLeavesTheSnapshotsAsTheyWere) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"written in place by the user who runs the application",
       [](const fs::path& file) {
         ASSERT_TRUE(write_in_place_as(file, "{\"damaged\"", ::geteuid()));
       }},
      {"written in place by its owner, another user",
       [](const fs::path& file) {
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
         ASSERT_TRUE(write_in_place_as(file, "{\"damaged\"", kNobody));
       },
       true},
      {"truncated", [](const fs::path& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
      // Size and time as they were: only the change time tells.
      {"written in place with its time put back",
       [](const fs::path& file) { damage_unseen(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << c.what << ": changing a file as another user needs root\n";
      continue;
    }
    TempHome home;
    write_working_copy("committed", 3);
    ASSERT_TRUE(ensure_committed_snapshot(kId));
    ASSERT_TRUE(open_preview_session(kId));
    ASSERT_TRUE(write_preview_page(kId, page_of(1, "drafted")));
    ASSERT_TRUE(save_preview_draft(kId));
    ASSERT_TRUE(open_preview_session(kId));
    expect_working_pages_apart();
    const std::string drafted = read_file(page_file(dir() / "draft", 1));
    const std::string committed_one = read_file(page_file(dir() / "committed", 1));
    const std::string committed_two = read_file(page_file(dir() / "committed", 2));
    ASSERT_EQ(read_file(page_file(dir(), 1)), drafted);

    // A page the draft changed, and one both snapshots hold as it was.
    for (const std::uint64_t page : {1u, 2u}) {
      c.change(page_file(dir(), page));
      EXPECT_NE(read_file(page_file(dir(), page)), read_file(page_file(dir() / "draft", page)));
    }
    EXPECT_EQ(read_file(page_file(dir() / "draft", 1)), drafted);
    EXPECT_EQ(read_file(page_file(dir() / "committed", 1)), committed_one);
    EXPECT_EQ(read_file(page_file(dir() / "committed", 2)), committed_two);
    EXPECT_EQ(read_file(page_file(dir() / "draft", 2)), committed_two);

    ASSERT_TRUE(discard_preview_working(kId));
    EXPECT_EQ(read_file(page_file(dir(), 1)), drafted);
    EXPECT_EQ(read_file(page_file(dir(), 2)), committed_two);
    for (const std::uint64_t page : {1u, 2u})
      c.change(page_file(dir(), page));
    auto opened = open_preview_session(kId);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(load_preview_page(kId, 1)->blocks[0].plain_text, "drafted");
    EXPECT_EQ(load_preview_page(kId, 2)->blocks[0].plain_text, "committed");
    expect_working_pages_apart();
  }
}

// A session stored while its working pages were second names of the
// committed snapshot's files, with no record of copies: the first opening
// copies every page, the next copies none.
TEST(SessionSnapshots, AStoredSessionWhosePagesShareTheSnapshotsFilesIsCopiedOnce) {
  TempHome home;
  write_working_copy("shared", 5);
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  for (std::uint64_t page = 0; page < 5; ++page) {
    fs::remove(page_file(dir(), page));
    fs::create_hard_link(page_file(dir() / "committed", page), page_file(dir(), page));
  }
  fs::remove(dir() / "working_copies.txt");
  ASSERT_TRUE(open_preview_session(kId));
  expect_working_pages_apart();
  const auto inode = [](const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  std::vector<ino_t> first;
  for (std::uint64_t page = 0; page < 5; ++page)
    first.push_back(inode(page_file(dir(), page)));
  ASSERT_TRUE(open_preview_session(kId));
  for (std::uint64_t page = 0; page < 5; ++page)
    EXPECT_EQ(inode(page_file(dir(), page)), first[page]) << page;
}

// The opening writes the manifest once, with its own changes; where it fails
// after the restore, the working copy is what a restore leaves, the
// snapshot's manifest byte for byte, as before it wrote its own.
TEST(SessionSnapshots, AnOpeningThatFailsLeavesTheSnapshotsManifest) {
  struct Row {
    const char* what;
    std::function<void()> damage;  // applied to the committed snapshot
    const char* error;
  };
  const std::vector<Row> rows = {
      {"a contents entry on no block",
       [] {
         auto manifest = json::from_text<PreviewSessionManifest>(
                             read_file(dir() / "committed" / "session.json"))
                             .value();
         manifest.chapters = {{0, "c1", 1, "page-1-block-9", "Nowhere", 1}};
         write_file(dir() / "committed" / "session.json", json::to_pretty_text(manifest));
       },
       "Bad Request: Invalid chapter target"},
      {"a manifest that does not read",
       [] { write_file(dir() / "committed" / "session.json", R"({"schema_version": 1})"); },
       "Parse Error: Invalid preview session: missing field `session_id` at line 1 column 21"},
      {"a damaged page",
       [] { write_file(page_file(dir() / "committed", 2), "{\"page_index\": 2"); },
       "Parse Error: Invalid preview page: page 3 of the book is damaged"},
  };
  for (const auto& row : rows) {
    TempHome home;
    write_working_copy("committed", 3);
    ASSERT_TRUE(ensure_committed_snapshot(kId));
    row.damage();
    const std::string snapshot = read_file(dir() / "committed" / "session.json");
    // The working copy says something else before the opening.
    write_working_copy("working", 3);
    auto opened = open_preview_session(kId);
    ASSERT_FALSE(opened) << row.what;
    EXPECT_EQ(opened.error().display(), row.error) << row.what;
    EXPECT_EQ(read_file(dir() / "session.json"), snapshot) << row.what;
    EXPECT_EQ(read_file(dir() / "committed" / "session.json"), snapshot) << row.what;
    EXPECT_EQ(load_preview_page(kId, 0)->blocks[0].plain_text, "committed") << row.what;
  }
  // An opening that succeeds writes its own: ready, its time, the checked
  // contents; the snapshot keeps its own.
  TempHome home;
  write_working_copy("committed", 3);
  auto manifest = *read_preview_manifest(kId);
  manifest.status = PreviewSessionStatus::exported;
  manifest.updated_at = 5;
  manifest.chapters = {{7, "c1", 1, "page-1-block-0", "One", 1}};
  ASSERT_TRUE(write_preview_manifest(manifest));
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  const std::string snapshot = read_file(dir() / "committed" / "session.json");
  const auto before = unix_now();
  ASSERT_TRUE(open_preview_session(kId));
  const auto written = *read_preview_manifest(kId);
  EXPECT_EQ(written.status, PreviewSessionStatus::ready);
  EXPECT_GE(written.updated_at, before);
  ASSERT_EQ(written.chapters.size(), 1u);
  EXPECT_EQ(written.chapters[0].block_order, 0u);
  EXPECT_EQ(read_file(dir() / "committed" / "session.json"), snapshot);
}

// The page files of a folder, by name, with their text; temporaries left out.
std::map<std::string, std::string> page_texts(const fs::path& folder) {
  std::map<std::string, std::string> texts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".tmp"))
      texts[name] = read_file(entry.path());
  }
  return texts;
}

// A restore that runs out of room part-way: the committed snapshot lies on
// a file system of its own, so that every page is put back as a copy, and
// the working pages on a small one that holds only some of the copies. The
// working pages are then none or the snapshot's, never a mix of both, the
// error names the copy, and with room again the next opening puts the
// snapshot back whole.
TEST(SessionSnapshots, ARestoreThatRunsOutOfRoomLeavesNoMixOfPages) {
  if (!testing::SmallDisk::available()) {
    if (testing::rerun_with_own_mounts())
      return;
    GTEST_SKIP() << "a tmpfs cannot be mounted here (no root, no user namespace)";
  }
  struct Row {
    const char* what;
    std::function<AppResult<void>()> restore;
  };
  const Row rows[] = {
      {"opening",
       []() -> AppResult<void> {
         if (auto opened = open_preview_session(kId); !opened)
           return std::move(opened).error();
         return {};
       }},
      {"discarding the working copy", [] { return discard_preview_working(kId); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempHome home;
    constexpr std::uint64_t kPages = 8;
    write_working_copy("committed", kPages);
    ASSERT_TRUE(ensure_committed_snapshot(kId));
    const auto snapshot_pages = page_texts(dir() / "committed" / "pages");
    ASSERT_EQ(snapshot_pages.size(), kPages);
    const fs::path kept = home.root() / "kept";
    fs::copy(dir() / "committed", kept, fs::copy_options::recursive);
    testing::SmallDisk committed(dir() / "committed", "1M");
    ASSERT_TRUE(committed.mounted());
    fs::copy(kept, dir() / "committed", fs::copy_options::recursive);
    // A shorter working copy on a disk with room for fewer pages than the
    // snapshot has (each file takes a block; a copy renamed over a working
    // page frees that page's block): some copies fit, the last ones do not.
    fs::remove_all(dir() / "pages");
    testing::SmallDisk pages(dir() / "pages", std::to_string((kPages - 2) * 4096));
    ASSERT_TRUE(pages.mounted());
    write_working_copy("working", kPages / 2);
    ASSERT_EQ(page_texts(dir() / "pages").size(), kPages / 2);

    auto restored = row.restore();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(),
              "File operation error: Failed to copy preview file: No space left on device");
    const auto left = page_texts(dir() / "pages");
    EXPECT_TRUE(left.empty() || left == snapshot_pages) << left.size() << " pages left";

    ASSERT_TRUE(pages.resize("1M"));
    ASSERT_TRUE(open_preview_session(kId));
    EXPECT_EQ(page_texts(dir() / "pages"), snapshot_pages);
  }
}

// The temporaries of writes cut off in the working pages never come back
// from a snapshot that copied them, and the working ones go with the rest
// of what the snapshot lacks; the start's sweep removes the snapshot's.
TEST(SessionSnapshots, AnOpeningPutsBackNoTemporary) {
  TempHome home;
  write_working_copy("one", 2);
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  write_file(dir() / "committed" / "pages" / ".tmpAbC123", "half a page");
  write_file(dir() / "pages" / ".tmpXyZ789", "half another");
  auto opened = open_preview_session(kId);
  ASSERT_TRUE(opened) << opened.error().display();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir() / "pages"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page_00000.json", "page_00001.json"}));
  remove_session_leftovers(kId);
  EXPECT_FALSE(fs::exists(dir() / "committed" / "pages" / ".tmpAbC123"));
}

// Every page a restore puts back is an atomic write's, its temporary locked
// until its rename: a clean-up of abandoned temporaries run just before each
// rename (while the other pages are being copied) leaves them all, and the
// restore puts every page back.
TEST(SessionSnapshots, ARestoresTemporariesOutliveACleanUpOfTheirFolder) {
  TempHome home;
  constexpr int kPages = 6;
  write_working_copy("committed", kPages);
  ASSERT_TRUE(ensure_committed_snapshot(kId));
  write_working_copy("working", kPages);
  std::atomic<int> placed{0};
  std::atomic<int> lost{0};
  set_rename_hook_for_testing([&](const char* from, const char* to) {
    const fs::path temporary(from);
    if (temporary.parent_path() == dir() / "pages") {
      remove_abandoned_temporary_files(temporary.parent_path());
      ++placed;
      if (!fs::exists(temporary))
        ++lost;
    }
    return std::rename(from, to);
  });
  const auto restored = discard_preview_working(kId);
  set_rename_hook_for_testing(nullptr);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(placed, kPages);
  EXPECT_EQ(lost, 0);
  for (std::uint64_t i = 0; i < kPages; ++i)
    EXPECT_EQ(load_preview_page(kId, i)->blocks[0].plain_text, "committed") << i;
}

TEST(SessionSnapshots, DiscardingASessionFallsBackToItsCheckpoint) {
  TempHome home;
  write_file(dir() / "session.json", "{damaged");
  auto kept = discard_preview_session(kId);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().display().rfind("File operation error: Failed to read OCR checkpoint", 0),
            0u);
  EXPECT_EQ(read_file(dir() / "session.json"), "{damaged");

  pdf::PendingConversion pending;
  pending.conversion_id = kId;
  pending.temp_path = dir();
  pending.ebook_title = "Pending";
  pending.start_page = 5;
  pending.end_page = 9;
  ASSERT_TRUE(store_ocr_checkpoint(pending, {}, "history-1", false));
  auto made = discard_preview_session(kId);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->status, PreviewSessionStatus::preparing);
  EXPECT_EQ(made->page_count, 5u);
  EXPECT_EQ(made->history_id, "history-1");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(discard_preview_session("../x").error().display(),
            "Bad Request: Invalid preview session ID");
}

// Removing a session folder takes every file and folder in it, however deep,
// and only the links themselves, never what they point at.
TEST(SessionSnapshots, DiscardingRemovesTheWholeFolderButNothingALinkPointsAt) {
  TempHome home;
  write_working_copy("v1", 30);
  ASSERT_TRUE(save_preview_draft(kId));
  write_file(dir() / "images" / "deeper" / "p.png", "png");
  const auto outside = home.root() / "outside";
  write_file(outside / "keep.txt", "keep");
  fs::create_symlink(outside, dir() / "pages" / "folder-link");
  fs::create_symlink(outside / "keep.txt", dir() / "draft" / "pages" / "file-link");
  ASSERT_TRUE(discard_preview_session(kId));
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

// Runs `work` in a child that is killed at a random moment, `rounds` times,
// and checks what it left each time.
// The delays spread over a few rounds of the work.
void kill_at_random(int rounds, int max_delay_us, const std::function<void(int round)>& work,
                    const std::function<void()>& check) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, max_delay_us);
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i)
        work(round * 100000 + i);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    SCOPED_TRACE("round " + std::to_string(round));
    check();
    if (::testing::Test::HasFailure())
      return;
  }
}

// The temporaries and snapshot copies that cut-off writes leave, wherever
// the session's writes land.
std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  for (const char* sub :
       {"", "pages", "cover", "draft/pages", "draft/cover", "committed/pages", "committed/cover"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir() / sub, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp") || name.find("-next-") != std::string::npos ||
          name.find("-previous-") != std::string::npos)
        found.push_back(fs::path(sub) / name);
    }
  }
  return found;
}

// After a kill, one opening of the session leaves nothing of the cut-off
// write behind; counts the rounds in which there was something to remove.
void expect_opening_removes_leftovers(int& rounds_with_leftovers) {
  if (!leftovers().empty())
    ++rounds_with_leftovers;
  auto opened = open_preview_session(kId);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto left = leftovers();
  ASSERT_TRUE(left.empty()) << left.front();
}

// A write cut off before the session's first snapshot, or before a draft,
// leaves its temporary among the working pages: the snapshot taken then
// holds no copy of it, and the opening leaves none anywhere.
TEST(SessionSnapshots, ASnapshotTakesNoTemporaryOfACutOffWrite) {
  TempHome home;
  write_working_copy("v0", 3);
  ASSERT_FALSE(fs::exists(dir() / "committed"));
  const std::string cut_off = ".tmpAbC123";
  write_file(dir() / "pages" / cut_off, "{\"page_index\": 1, \"blo");
  auto opened = open_preview_session(kId);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(fs::is_regular_file(page_file(dir() / "committed", 1)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  write_file(dir() / "pages" / cut_off, "{\"page_index\": 2, \"blo");
  ASSERT_TRUE(save_preview_draft(kId));
  EXPECT_FALSE(fs::exists(dir() / "draft" / "pages" / cut_off));
  ASSERT_TRUE(open_preview_session(kId));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(SessionSnapshots, AKilledWriterLeavesCompleteOldOrNewFiles) {
  TempHome home;
  write_working_copy("v0", 3, 40);
  const std::string big(20000, 'x');
  int page_leftovers = 0, manifest_leftovers = 0, cover_leftovers = 0, draft_leftovers = 0;

  kill_at_random(
      200, 20000,
      [&](int i) { (void)write_preview_page(kId, page_of(1, (i % 2 ? "odd" : "even") + big, 40)); },
      [&] {
        auto page = load_preview_page(kId, 1);
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_EQ(page->blocks.size(), 40u);
        expect_opening_removes_leftovers(page_leftovers);
      });

  kill_at_random(
      200, 20000,
      [&](int i) {
        auto manifest = *read_preview_manifest(kId);
        manifest.title = (i % 2 ? "odd" : "even") + big;
        (void)write_preview_manifest(manifest);
      },
      [&] {
        ASSERT_TRUE(read_preview_manifest(kId));
        expect_opening_removes_leftovers(manifest_leftovers);
      });

  // The settings with a new cover: the cover file and session.json, each
  // replaced whole.
  const fs::path picture = home.root() / "cover.png";
  {
    pdf::RgbaImage image{400, 600, std::vector<std::uint8_t>(400 * 600 * 4)};
    std::mt19937 noise(3);
    for (auto& byte : image.pixels)
      byte = static_cast<std::uint8_t>(noise());
    const auto png = pdf::encode_png(image).value();
    write_file(picture, std::string(png.begin(), png.end()));
  }
  kill_at_random(
      60, 300000,
      [&](int i) {
        UpdatePreviewSettingsRequest request;
        request.session_id = kId;
        request.title = i % 2 ? "odd" : "even";
        request.cover_path = picture.string();
        (void)update_preview_settings(request);
      },
      [&] {
        auto manifest = read_preview_manifest(kId);
        ASSERT_TRUE(manifest) << manifest.error().display();
        if (manifest->cover_file) {
          const std::string stored = read_file(dir() / *manifest->cover_file);
          ASSERT_TRUE(image_rebuild::decode_picture(
              std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())));
        }
        expect_opening_removes_leftovers(cover_leftovers);
      });

  // A draft, once taken, is always there and complete. The child only
  // snapshots, and on a memory file system, so the kills land inside the swap
  // rather than in the flush to disk.
  const fs::path memory_root =
      fs::path("/dev/shm") / ("nimbrel-kill-" + std::to_string(::getpid()));
  if (fs::is_directory("/dev/shm"))
    ::setenv("XDG_DATA_HOME", memory_root.c_str(), 1);
  write_working_copy("w0", 20, 5);
  ASSERT_TRUE(snapshot_preview_state(kId, SnapshotKind::draft));
  kill_at_random(
      200, 3000, [&](int) { (void)snapshot_preview_state(kId, SnapshotKind::draft); },
      [&] {
        auto manifest = parse_preview_manifest(read_file(dir() / "draft" / "session.json"), kId);
        ASSERT_TRUE(manifest) << manifest.error().display();
        for (std::uint64_t p = 0; p < 20; ++p) {
          auto page = json::from_text<PreviewPage>(
              read_file(dir() / "draft" / "pages" / fmt::format("page_{:05}.json", p)));
          ASSERT_TRUE(page) << p;
          ASSERT_EQ(page->blocks[0].plain_text, manifest->title) << p;
        }
        expect_opening_removes_leftovers(draft_leftovers);
      });
  std::error_code ec;
  fs::remove_all(memory_root, ec);
  // The kills did land inside writes: there was something to remove.
  EXPECT_GT(page_leftovers + manifest_leftovers + cover_leftovers + draft_leftovers, 0);
  std::cout << "rounds with leftovers: pages " << page_leftovers << ", manifest "
            << manifest_leftovers << ", cover " << cover_leftovers << ", draft " << draft_leftovers
            << "\n";
}

}  // namespace
}  // namespace nimbrel::preview
