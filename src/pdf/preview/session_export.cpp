#include "pdf/preview/session_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "ebook_processor.hpp"
#include "epub_generator.hpp"
#include "infrastructure/atomic_file.hpp"
#include "infrastructure/output_file.hpp"
#include "infrastructure/session_root.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/book_settings.hpp"
#include "pdf/preview/export_flow.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/html_sanitizer.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/page_reading.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;

// Far above any picture or cover a book holds.
constexpr std::size_t kMaxPictureBytes = std::size_t{256} << 20;

// The pages as read, and the bytes of every picture they show, read as the
// pages were checked.
struct LoadedPages {
  std::vector<PreviewPage> pages;
  std::map<std::string, std::string> pictures;
};

// A book takes only the session's own regular files: a page, or a picture
// it shows, that is a link or another kind of entry fails the export by
// the page's number (a picture not there at all is left out of the book).
// Each picture is read by the open that checks it, and the book is made
// from those bytes: nothing put in its place afterwards reaches the book.
AppResult<void> read_own_pictures(const fs::path& folder, const PreviewPage& page,
                                  std::map<std::string, std::string>& pictures) {
  for (const auto& block : page.blocks) {
    // What the book writer reads for the book; it reads nothing for the rest.
    for (std::string& reference : brevane::confined_picture_references(block.export_html)) {
      if (pictures.count(reference) != 0)
        continue;
      auto bytes = read_own_file_beneath(folder, reference, kMaxPictureBytes);
      if (!bytes && is_foreign_file(bytes.error()))
        return AppError::file(fmt::format(
            "Page {} of the book shows a picture that is not a regular file of the session: {}",
            page.page_index + 1, reference));
      if (bytes)
        pictures.emplace(std::move(reference), std::move(bytes).value());
    }
  }
  return {};
}

AppResult<LoadedPages> load_pages(std::string_view session_id, std::uint64_t page_count) {
  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  LoadedPages loaded;
  loaded.pages.reserve(static_cast<std::size_t>(page_count));
  const PreviewPageReader reader(session_id);
  for (std::uint64_t index = 0; index < page_count; ++index) {
    // Refuses a page that is not a regular file of the session by its number.
    auto page = reader.load(index);
    if (!page)
      return std::move(page).error();
    if (!page->excluded) {
      if (auto own = read_own_pictures(*dir, *page, loaded.pictures); !own)
        return std::move(own).error();
    }
    loaded.pages.push_back(std::move(page).value());
  }
  return loaded;
}

// Flushed and renamed like every session file, so an export that breaks off
// leaves the previous content.md whole.
AppResult<void> write_content(const fs::path& target, std::string_view text) {
  AtomicWriteOptions options;
  options.sync = true;
  options.describe_failure = [](AtomicWriteStep, const std::string& message) {
    return AppError::file(fmt::format("Failed to write preview content: {}", message));
  };
  return write_file_atomic(target, text, options);
}

bool has_math_images(const fs::path& session_dir) {
  std::error_code ec;
  return fs::is_directory(session_dir / "math_images", ec);
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string keep_one_html_block(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool glue = false;  // the line break before this line was written as a reference
  std::size_t start = 0;
  for (bool first = true; start <= html.size(); first = false) {
    const std::size_t end = std::min(html.find('\n', start), html.size());
    const std::string_view line = html.substr(start, end - start);
    if (!first && !glue)
      out += '\n';
    glue = false;
    if (!first && is_blank_line(line) && end < html.size()) {
      if (line.empty()) {
        // The line break that ends this empty line, as a reference.
        out += "&#10;";
        glue = true;
      } else {
        out += fmt::format("&#{};", static_cast<int>(line.front()));
        out += line.substr(1);
      }
    } else {
      out += line;
    }
    start = end + 1;
  }
  return out;
}

std::string escape_chapter_title(std::string_view title) {
  const std::string_view trimmed = unicode::trim(title);
  std::string doubled;
  for (const char c : trimmed) {
    if (c == '\\')
      doubled += '\\';
    doubled += c;
  }
  // Beside emphasis, links and headings, code spans, inline HTML, entities
  // and strikethrough are escaped too: the contents take only the heading's
  // text, so a code span or a tag typed in a title would vanish from it.
  std::string escaped;
  for (const char c : doubled) {
    if (c == '*' || c == '_' || c == '[' || c == ']' || c == '#' || c == '`' || c == '<' ||
        c == '&' || c == '~')
      escaped += '\\';
    escaped += c == '\n' ? ' ' : c;
  }
  return escaped;
}

std::string preview_stylesheet(const PreviewStyleOptions& style) {
  return fmt::format(
      "body {{ font-family: {}; font-size: {}%; line-height: {:.1f}; }}\n"
      "h1, h2, h3, h4, h5, h6 {{ font-family: inherit; }}\n"
      "p {{ margin: 0; text-indent: 1.5em; }}\n"
      "h1 + p, h2 + p, h3 + p, h4 + p, h5 + p, h6 + p, li p, blockquote p {{ text-indent: 0; }}\n"
      ".preview-toc-anchor {{ display: none !important; }}",
      style.font_family, style.font_size, style.line_height);
}

AppResult<std::string> build_export_markdown(std::vector<PreviewPage> pages,
                                             const std::vector<PreviewChapter>& chapters) {
  std::map<std::pair<std::uint64_t, std::string_view>, const PreviewChapter*> chapter_at;
  for (const auto& chapter : chapters)
    chapter_at.emplace(std::pair{chapter.page_index, std::string_view(chapter.block_id)}, &chapter);

  std::stable_sort(pages.begin(), pages.end(),
                   [](const auto& a, const auto& b) { return a.page_index < b.page_index; });
  std::vector<ExportedBlock> exported;
  for (auto& page : pages) {
    if (page.excluded)
      continue;
    std::stable_sort(page.blocks.begin(), page.blocks.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    for (const auto& block : page.blocks) {
      const std::string_view html = unicode::trim(block.export_html);
      if (html.empty())
        continue;
      // The rule the page save and session creation keep; of its faults only
      // a picture inlined as data stops the book, whose own guard takes out
      // any markup that a hand-edited page file let in.
      if (stored_block_fault(block) == StoredBlockFault::inlined_picture)
        return AppError::bad_request("Preview image data was not normalized before export");
      ExportedBlock entry{page.page_index, block.kind, std::string(html), {}};
      if (const auto found = chapter_at.find({page.page_index, block.id});
          found != chapter_at.end()) {
        const PreviewChapter& chapter = *found->second;
        entry.chapter_line = fmt::format("{} {} {}\n\n", std::string(chapter.level, '#'),
                                         escape_chapter_title(chapter.title), kTocAnchorAttributes);
      }
      exported.push_back(std::move(entry));
    }
  }
  const std::size_t counted = exported.size();
  // The book runs on where the page turn cut a paragraph, a listing or a table.
  flow_exported_blocks(exported);
  std::string text = fmt::format("# {}\n\n", kTocAnchorAttributes);
  for (const auto& entry : exported) {
    text += entry.chapter_line;
    text += keep_one_html_block(entry.html);
    text += "\n\n";
  }
  if (counted == 0)
    return AppError::bad_request("Keep at least one page of content before exporting");
  return text;
}

AppResult<ExportedBook> export_preview_book(const PreviewSessionManifest& manifest,
                                            std::string_view session_id,
                                            const std::optional<std::string>& output_directory,
                                            const std::optional<std::string>& own_file,
                                            const brevane::BeforeRename& before_publish,
                                            const brevane::KeepRefusedTemporary& keep_refused) {
  auto loaded = load_pages(session_id, manifest.page_count);
  if (!loaded)
    return std::move(loaded).error();
  auto& pages = loaded->pages;
  // The chapters were checked against the block index; a page whose blocks
  // are not those of its index line is checked again as read, so that no
  // chapter is left out of the contents without a word.
  auto chapters = manifest.chapters;
  if (correct_page_blocks(session_id, pages)) {
    auto checked = validate_preview_chapters(session_id, manifest.page_count, manifest.chapters);
    if (!checked)
      return std::move(checked).error();
    chapters = std::move(checked).value();
  }
  auto text = build_export_markdown(std::move(pages), chapters);
  if (!text)
    return std::move(text).error();

  auto dir = preview_session_dir(session_id);
  if (!dir)
    return std::move(dir).error();
  const fs::path content = *dir / "content.md";
  if (auto written = write_content(content, *text); !written)
    return std::move(written).error();

  ExportedBook book;
  const std::string stem = book_file_stem(manifest.title);
  brevane::EpubOptions options;
  options.author = manifest.author;
  options.additional_css = preview_stylesheet(manifest.style);
  if (manifest.cover_file) {
    // Read by the open that checks it, as the pictures are.
    auto cover = read_own_file_beneath(*dir, *manifest.cover_file, kMaxPictureBytes);
    if (!cover && is_foreign_file(cover.error()))
      return AppError::file(
          fmt::format("The cover is not a regular file of the session: {}", *manifest.cover_file));
    if (!cover && cover.error() != std::errc::no_such_file_or_directory &&
        cover.error() != std::errc::not_a_directory)
      return AppError::file(fmt::format("Failed to open cover image: {}", cover.error().message()));
    if (auto path = resolve_session_file(*dir, *manifest.cover_file); path && cover) {
      options.cover_image_path = path->string();
      options.cover_image_bytes = std::move(cover).value();
    }
  }
  options.picture_bytes = std::move(loaded->pictures);
  options.markdown_text = *text;
  options.include_title_page = !options.cover_image_path.has_value();
  brevane::EpubOutputSettings output =
      book_output_settings(export_folder(output_directory), stem, own_file);
  output.before_publish = before_publish;
  output.keep_refused_temporary = keep_refused;

  auto written =
      brevane::convert_markdown_to_epub(content.string(), manifest.title, book_file_name(stem, 1),
                                        has_math_images(*dir), output, options);
  if (!written)
    return from_book_builder_error(written.error());
  book.file_path = std::move(written).value();
  book.filename = fs::path(book.file_path).filename().string();
  return book;
}

AppResult<FinalizedExport> finalize_preview_export(
    std::string_view session_id, const std::optional<std::string>& output_directory,
    const std::optional<std::string>& own_file, const ExportSeam& go_on, const FileBook& file) {
  bool stopped = false;
  const auto goes_on = [&](ExportStep step) {
    stopped = go_on && !go_on(step);
    return !stopped;
  };
  auto manifest = read_preview_manifest(session_id);
  if (!manifest)
    return std::move(manifest).error();
  if (manifest->status != PreviewSessionStatus::ready)
    return AppError::bad_request("Preview session is not ready to export");
  // A blank title would name the book ".epub" and leave the book untitled.
  if (unicode::trim(manifest->title).empty())
    return AppError::bad_request("Book title is required");
  if (auto style = validate_preview_style(manifest->style); !style)
    return std::move(style).error();
  auto chapters = validate_preview_chapters(session_id, manifest->page_count, manifest->chapters);
  if (!chapters)
    return std::move(chapters).error();
  manifest->chapters = std::move(chapters).value();

  manifest->status = PreviewSessionStatus::finalizing;
  manifest->updated_at = unix_now();
  if (auto written = write_preview_manifest(*manifest); !written)
    return std::move(written).error();

  // What stopped the book before it took its name, as it is to be told.
  std::optional<AppError> refusal;
  const auto refuse = [&](AppError error) -> brevane::Result<void> {
    if (error.message == kExportStopped)
      stopped = true;
    std::string text = error.display();
    refusal = std::move(error);
    return brevane::BookBuilderError::file(std::move(text));
  };
  // The made book waits under its temporary name while the note names it,
  // the session says "exported" and `file` commits the session and writes
  // the rows; it takes its name (and the earlier book's place) only once
  // all of them hold, so a failure leaves the earlier book as it was. A
  // process killed meanwhile leaves the temporary to the note: the next
  // opening or start publishes it when the session was committed, and the
  // sweep of the export folder removes it otherwise.
  const auto note_book = [&](const fs::path& temporary,
                             const fs::path& target) -> brevane::Result<void> {
    auto identity = identity_of_file(temporary);
    if (!identity)
      return brevane::BookBuilderError::io(
          std::make_error_code(std::errc::no_such_file_or_directory));
    identity->path = target.string();
    ExportedBookNote note = read_exported_book_note(session_id).value_or(ExportedBookNote{});
    note.publishing = PublishingBook{std::move(identity).value(), manifest->history_id,
                                     manifest->title, temporary.string()};
    if (auto written = write_exported_book_note(session_id, note); !written)
      return brevane::BookBuilderError::file(written.error().display());
    if (!goes_on(ExportStep::book_noted))
      return brevane::BookBuilderError::file(std::string(kExportStopped));
    if (manifest->status != PreviewSessionStatus::exported) {
      manifest->status = PreviewSessionStatus::exported;
      manifest->updated_at = unix_now();
      if (auto written = write_preview_manifest(*manifest); !written)
        return refuse(std::move(written).error());
      if (!goes_on(ExportStep::session_exported))
        return brevane::BookBuilderError::file(std::string(kExportStopped));
    }
    if (file) {
      if (auto filed = file(*manifest, ExportedBook{target.string(), target.filename().string()},
                            temporary.string());
          !filed)
        return refuse(std::move(filed).error());
    }
    return {};
  };
  auto book = export_preview_book(*manifest, session_id, output_directory, own_file, note_book,
                                  [&] { return stopped; });
  if (stopped || (book && !goes_on(ExportStep::book_published)))
    return AppError::internal(std::string(kExportStopped));
  if (!book) {
    manifest->status = PreviewSessionStatus::ready;
    manifest->updated_at = unix_now();
    (void)write_preview_manifest(*manifest);
    if (refusal)
      return std::move(refusal).value();
    return std::move(book).error();
  }
  return FinalizedExport{std::move(manifest).value(), std::move(book).value()};
}

}  // namespace nimbrel::preview
