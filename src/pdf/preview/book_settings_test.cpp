#include "pdf/preview/book_settings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "infrastructure/atomic_file.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_root.hpp"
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
    manifest.cover_file = "cover/cover.png";
    ASSERT_TRUE(write_preview_manifest(manifest));
    PreviewPage page;
    ASSERT_TRUE(write_preview_page(kId, page));
    const fs::path dir = *preview_session_dir(kId);
    write_file(dir / "cover" / "cover.png", "old cover");
    pdf::RgbaImage picture{2, 2, std::vector<std::uint8_t>(16, 255)};
    const auto png = pdf::encode_png(picture).value();
    write_file(home.root() / "new.png", std::string(png.begin(), png.end()));
    const std::string manifest_before = read_file(dir / "session.json");

    UpdatePreviewSettingsRequest request;
    request.session_id = kId;
    request.title = "Renamed";
    request.cover_path = (home.root() / "new.png").string();
    request.remove_cover = row.remove_cover;
    set_rename_hook_for_testing([&](const char* from, const char* to) {
      if (fs::path(to).filename() == row.failing_target) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    const auto result = update_preview_settings(request);
    set_rename_hook_for_testing(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display().rfind(row.error_start, 0), 0u) << result.error().display();
    EXPECT_EQ(read_file(dir / "cover" / "cover.png"), "old cover");
    EXPECT_EQ(read_file(dir / "session.json"), manifest_before);
  }
}

}  // namespace
}  // namespace nimbrel::preview
