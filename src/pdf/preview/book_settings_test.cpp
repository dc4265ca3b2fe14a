/*
 * Checks that a settings update which fails or is refused leaves the session on disk as it was.
 * Each test builds a one-page session in a temporary home, keeps the text of session.json, runs
 * the update and compares afterwards. One makes a chosen rename fail, the other offers a FIFO as
 * the cover.
 */
#include "pdf/preview/book_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

constexpr const char* kId = "3f2e1d0c-9b8a-4765-8432-10fedcba9876";

// A cover import or removal whose next write cannot be completed leaves the
// cover file and session.json exactly as they were.
TEST(BookSettings, AFailedWriteLeavesTheCoverAndManifestAsTheyWere) {
  struct Row {
    const char* what;
    bool remove_cover;
    // The file whose replacement fails.
    const char* failing_target;
    const char* error_start;
  };
  // Both rows send the same cover_path; they differ in remove_cover and in the rename that fails.
  const Row rows[] = {
      {"import, cover write fails", false, "cover.png",
       "File operation error: Failed to save cover image: "},
      {"removal, manifest write fails", true, "session.json", "File operation error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempHome home;
    PreviewSessionManifest manifest;
    manifest.session_id = manifest.history_id = kId;
    manifest.title = "Book";
    manifest.page_count = 1;
    // The manifest names a cover that is written below, so the removal row has something to
    // remove.
    manifest.cover_file = "cover/cover.png";
    ASSERT_TRUE(write_preview_manifest(manifest));
    PreviewPage page;
    ASSERT_TRUE(write_preview_page(kId, page));
    const fs::path dir = *preview_session_dir(kId);
    write_file(dir / "cover" / "cover.png", "old cover");
    // 2 x 2 pixels of 4 channels make the 16 bytes, all 255: opaque white. It is encoded as a real
    // PNG so that the import can get as far as replacing the cover.
    pdf::RgbaImage picture{2, 2, std::vector<std::uint8_t>(16, 255)};
    const auto png = pdf::encode_png(picture).value();
    write_file(home.root() / "new.png", std::string(png.begin(), png.end()));
    const std::string manifest_before = read_file(dir / "session.json");

    UpdatePreviewSettingsRequest request;
    request.session_id = kId;
    request.title = "Renamed";
    request.cover_path = (home.root() / "new.png").string();
    request.remove_cover = row.remove_cover;
    // Stands in for rename: the chosen target fails as a disk error would, with -1 and errno set,
    // while other files are really renamed.
    set_rename_hook_for_testing([&](const char* from, const char* to) {
      if (fs::path(to).filename() == row.failing_target) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    const auto result = update_preview_settings(request);
    // Cleared before the first ASSERT, which leaves the test on failure: the hook refers to this
    // loop's row and must not outlive it.
    set_rename_hook_for_testing(nullptr);
    ASSERT_FALSE(result);
    // rfind from position 0 can match only at the start, so this compares the beginning of the
    // message.
    EXPECT_EQ(result.error().display().rfind(row.error_start, 0), 0u) << result.error().display();
    EXPECT_EQ(read_file(dir / "cover" / "cover.png"), "old cover");
    EXPECT_EQ(read_file(dir / "session.json"), manifest_before);
  }
}

// A FIFO as the cover would hang the window's thread, which runs this
// command; it is refused at once with the cover's own text, and nothing
// changes. A call that still hangs is let go through the FIFO's other end.
TEST(BookSettings, AFifoAsTheCoverIsRefusedAtOnce) {
  TempHome home;
  PreviewSessionManifest manifest;
  manifest.session_id = manifest.history_id = kId;
  manifest.title = "Book";
  manifest.page_count = 1;
  ASSERT_TRUE(write_preview_manifest(manifest));
  ASSERT_TRUE(write_preview_page(kId, PreviewPage{}));
  const fs::path dir = *preview_session_dir(kId);
  const std::string manifest_before = read_file(dir / "session.json");
  const fs::path fifo = home.root() / "cover.png";
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  UpdatePreviewSettingsRequest request;
  request.session_id = kId;
  request.title = "Renamed";
  request.cover_path = fifo.string();
  // Runs on its own thread so that the test can stop waiting after a second and report it.
  auto answer =
      std::async(std::launch::async, [&] { return update_pdf_preview_settings(request); });
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the FIFO after a second";
    // With O_NONBLOCK this open succeeds only if a reader is there, else it fails at once instead
    // of hanging the test too. Opening and closing the end lets a waiting reader go on to end of
    // file, so get() below can return.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
      ::close(writer);
  }
  const auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File operation error: Failed to open cover image: not a regular file");
  EXPECT_EQ(read_file(dir / "session.json"), manifest_before);
  // The refusal must come before the cover folder is made.
  EXPECT_FALSE(fs::exists(dir / "cover"));
}

}  // namespace
}  // namespace nimbrel::preview
