#include "pdf/preview/session_creation.hpp"

#include <fmt/format.h>

#include <span>

#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/uuid.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/block_index.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_snapshots.hpp"

namespace nimbrel::preview {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The bytes of a data: URL (white space already taken out): base64 after
// ";base64,", else percent-encoded. None when they do not decode.
std::optional<std::string> data_url_bytes(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos)
    return std::nullopt;
  std::string header(url.substr(0, comma));
  for (auto& c : header)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string_view payload = url.substr(comma + 1);
  if (header.ends_with(";base64")) {
    std::string padded(payload);
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto bytes = base64::decode_strict(padded);
    if (!bytes)
      return std::nullopt;
    return std::move(bytes).value();
  }
  std::string bytes;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '%' && i + 2 < payload.size() && hex_value(payload[i + 1]) >= 0 &&
        hex_value(payload[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2]));
      i += 2;
    } else {
      bytes += payload[i];
    }
  }
  return bytes;
}

// Pictures the OCR text carried inline become PNG files in the session's
// images folder, where the page pictures are. The first file that cannot be
// written is kept as the creation's failure: losing the picture silently
// would be worse than a creation the recovery can run again.
class SessionPictureStore {
 public:
  explicit SessionPictureStore(std::filesystem::path session_dir)
      : images_(std::move(session_dir) / "images") {}

  std::optional<std::string> store(std::string_view url, std::string_view block_id,
                                   std::size_t number) {
    if (failure_)
      return std::nullopt;
    const auto bytes = data_url_bytes(url);
    if (!bytes)
      return std::nullopt;
    auto picture = image_rebuild::decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!picture)
      return std::nullopt;
    auto png = pdf::encode_png(*picture);
    if (!png)
      return std::nullopt;
    const std::string name = fmt::format("{}-inline-{}.png", block_id, number);
    std::error_code ec;
    std::filesystem::create_directories(images_, ec);
    if (ec) {
      failure_ = AppError::file(fmt::format("Failed to create preview images: {}", ec.message()));
      return std::nullopt;
    }
    const std::string_view data(reinterpret_cast<const char*>(png->data()), png->size());
    if (auto written = write_bytes_atomic(images_ / name, data); !written) {
      failure_ = std::move(written).error();
      return std::nullopt;
    }
    return "images/" + name;
  }

  std::optional<AppError>& failure() { return failure_; }

 private:
  std::filesystem::path images_;
  std::optional<AppError> failure_;
};

}  // namespace

AppResult<PreviewSessionSummary> create_preview_session(pdf::ResolvedConversion resolved,
                                                        const std::string& history_id) {
  const std::string session_id = resolved.conversion_id;
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  std::error_code ec;
  std::filesystem::create_directories(*dir / "pages", ec);
  if (ec)
    return AppError::file(fmt::format("Failed to create preview pages: {}", ec.message()));
  if (auto written = write_bytes_atomic(*dir / "resolved_content.md", resolved.markdown_content);
      !written)
    return std::move(written).error();

  const auto pages = split_preview_pages(resolved.markdown_content, resolved.start_page);
  SessionPictureStore picture_files(*dir);
  const InlinePictureStore pictures =
      [&picture_files](std::string_view url, std::string_view block_id, std::size_t number) {
        return picture_files.store(url, block_id, number);
      };
  std::vector<PreviewChapter> chapters;
  std::vector<std::vector<IndexedBlock>> page_blocks;
  // Every page is built and its file written in order, the flushes to disk
  // shared at the end; a page that cannot be written still leaves the pages
  // before it in place, and no manifest.
  PreviewFileBatch page_files;
  const auto stop_at = [&page_files](AppError error) -> AppError {
    if (auto written = page_files.commit(); !written)
      return std::move(written).error();
    return error;
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    PreviewPage page;
    page.page_index = i;
    page.source_page_number = pages[i].page_number;
    page.blocks = build_page_blocks(pages[i].markdown, i, pictures);
    if (auto& failure = picture_files.failure())
      return stop_at(std::move(*failure));
    for (auto& block : page.blocks)
      keep_storable_block(block);
    for (const auto& block : page.blocks) {
      if (block.plain_text.empty())
        continue;
      // A heading of nothing but characters a book cannot hold opens none.
      const auto title = storable_chapter_title(block.plain_text);
      if (title && block.heading_level && *block.heading_level >= 1 && *block.heading_level <= 3)
        chapters.push_back(
            {block.order, uuid::new_v4(), i, block.id, *title, *block.heading_level});
      break;  // only the first block with text can open a chapter
    }
    auto path = preview_page_path(session_id, page.page_index);
    if (!path)
      return stop_at(std::move(path).error());
    if (auto staged = page_files.stage_json(*path, page); !staged)
      return stop_at(std::move(staged).error());
    auto& blocks = page_blocks.emplace_back();
    for (const auto& block : page.blocks)
      blocks.push_back({block.id, block.order});
  }
  if (auto written = page_files.commit(); !written)
    return std::move(written).error();
  // The first opening then reads no page for its contents check.
  store_page_blocks(session_id, page_blocks);

  PreviewSessionManifest manifest;
  manifest.schema_version = 1;
  manifest.session_id = session_id;
  // What the editor sends back with every settings save must pass it.
  manifest.title = storable_book_title(resolved.ebook_title, resolved.source_pdf_path);
  manifest.author = storable_book_author(resolved.ebook_author);
  manifest.source_pdf_path = resolved.source_pdf_path;
  manifest.start_page = resolved.start_page;
  manifest.end_page = resolved.end_page;
  manifest.page_count = pages.size();
  manifest.created_at = unix_now();
  manifest.updated_at = manifest.created_at;
  manifest.status = PreviewSessionStatus::ready;
  manifest.chapters = std::move(chapters);
  manifest.style = PreviewStyleOptions{};
  manifest.history_id = history_id;
  if (auto written = write_preview_manifest(manifest); !written)
    return std::move(written).error();
  if (auto committed = ensure_committed_snapshot(session_id); !committed)
    return std::move(committed).error();
  // The working copy as every opening leaves it (each page paired with the
  // committed snapshot's copy of it, the snapshot's manifest put back): the
  // first opening then has nothing to put back, and the time it would take
  // goes to the preparation.
  if (auto restored = restore_preview_snapshot(session_id, SnapshotKind::committed); !restored)
    return std::move(restored).error();

  // The session now stands on its own files; leftovers of the preparation go.
  std::filesystem::remove(*dir / "pending_conversion.json", ec);
  std::filesystem::remove(*dir / "selected-pages.pdf", ec);
  return summarize_preview_session(manifest, true);
}

}  // namespace nimbrel::preview
