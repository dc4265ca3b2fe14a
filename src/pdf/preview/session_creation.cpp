#include "pdf/preview/session_creation.hpp"

#include <fmt/format.h>

#include "html_markup.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"
#include "markdown_events.hpp"
#include "pdf/page_markers.hpp"
#include "pdf/preview/html_sanitizer.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_files.hpp"
#include "pdf/preview/session_root.hpp"
#include "pdf/preview/session_snapshots.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::preview {
namespace {

namespace tp = pdf::text_pattern;
using brevane::MarkdownDocument;
using brevane::MarkdownEvent;
using brevane::MarkdownNodeKind;

// "<img" then no word character: its end, white space, "/" or an attribute.
const RE2& img_tag_pattern() {
  static const RE2 re("(?is)<img(?:[^\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}>][^>]*)?>",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

const RE2& any_tag_pattern() {
  static const RE2 re("(?is)<[^>]+>", tp::pattern_options());
  return tp::compile_constant(re);
}

// Gives every picture tag "<img" and a white-space character its image id
// and makes it focusable. Only real tags count: "<img " inside a comment or
// an attribute value is text, and writing quotes into it would turn the rest
// of that value into attributes.
std::string number_pictures(std::string_view html, std::string_view block_id) {
  std::string out;
  std::size_t copied = 0;
  std::size_t image_number = 0;
  brevane::HtmlScanner scanner(html);
  brevane::HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != brevane::HtmlTokenKind::start_tag ||
        html.substr(token.name_begin, token.name_end - token.name_begin) != "img" ||
        token.name_end >= token.end || html[token.name_end] == '/' || html[token.name_end] == '>')
      continue;
    out.append(html.substr(copied, token.begin - copied));
    out += fmt::format("<img data-preview-image-id=\"{}-image-{}\" tabindex=\"0\" ", block_id,
                       image_number++);
    copied = token.name_end + 1;
  }
  if (copied == 0)
    return std::string(html);
  out.append(html.substr(copied));
  return out;
}

PreviewBlock build_preview_block(const MarkdownDocument& document, std::size_t begin,
                                 std::size_t end, std::uint64_t page_index,
                                 std::uint64_t block_index) {
  PreviewBlock block;
  block.id = fmt::format("page-{}-block-{}", page_index, block_index);
  block.order = block_index;
  block.kind = "other";
  std::string plain;
  bool image_seen = false;
  const auto& events = document.events();
  for (std::size_t i = begin; i < end; ++i) {
    const MarkdownEvent& event = events[i];
    if (!event.entering)
      continue;
    switch (event.kind) {
      case MarkdownNodeKind::Text:
      case MarkdownNodeKind::Code:
      case MarkdownNodeKind::CodeBlock:
        plain += MarkdownDocument::text(event);
        break;
      case MarkdownNodeKind::SoftBreak:
      case MarkdownNodeKind::LineBreak:
        plain += '\n';
        break;
      case MarkdownNodeKind::Paragraph:
        if (block.kind == "other")
          block.kind = "paragraph";
        break;
      case MarkdownNodeKind::Heading:
        block.kind = "heading";
        block.heading_level = static_cast<std::uint8_t>(MarkdownDocument::heading_level(event));
        break;
      case MarkdownNodeKind::List:
        block.kind = "list";
        break;
      case MarkdownNodeKind::Table:
        block.kind = "table";
        break;
      case MarkdownNodeKind::Image:
        image_seen = true;
        break;
      default:
        break;
    }
  }

  std::string html = sanitize_preview_html(document.render(begin, end));
  if (image_seen && block.kind == "paragraph") {
    const auto without_images = tp::replace_all_literal(img_tag_pattern(), html, "");
    const auto text_left = tp::replace_all_literal(any_tag_pattern(), without_images, "");
    if (unicode::trim(text_left).empty())
      block.kind = "image";
  }
  html = number_pictures(html, block.id);
  block.preview_html = html;
  block.export_html = std::move(html);
  block.plain_text = std::string(unicode::trim(plain));
  return block;
}

}  // namespace

std::vector<PreviewPageText> split_preview_pages(std::string_view markdown,
                                                 std::uint32_t start_page) {
  pdf::PageSplitRules rules;
  rules.unreadable_marker_ends_page = true;
  rules.trim_pages = true;
  rules.unmarked_page_number = start_page;
  std::vector<PreviewPageText> pages;
  for (auto& page : pdf::split_page_markers(markdown, rules))
    pages.push_back({page.page_number, std::move(page.markdown)});
  return pages;
}

std::vector<PreviewBlock> build_page_blocks(std::string_view markdown, std::uint64_t page_index) {
  std::vector<PreviewBlock> blocks;
  const MarkdownDocument document(markdown);
  const auto& events = document.events();
  // Each top-level element, its start to its end, is one block; so is a
  // top-level leaf such as a rule.
  std::size_t depth = 0;
  std::size_t group_start = 0;
  bool group_open = false;
  auto close_group = [&](std::size_t end) {
    blocks.push_back(build_preview_block(document, group_start, end, page_index, blocks.size()));
    group_open = false;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    const bool leaf = MarkdownDocument::is_leaf_event(event);
    if (event.entering && !leaf) {
      if (depth == 0 && group_open)
        close_group(i);
      if (!group_open) {
        group_start = i;
        group_open = true;
      }
      ++depth;
    } else if (!event.entering) {
      if (depth > 1) {
        --depth;
      } else {
        depth = 0;
        close_group(i + 1);
      }
    } else {
      if (!group_open) {
        group_start = i;
        group_open = true;
      }
      if (depth == 0)
        close_group(i + 1);
    }
  }
  if (group_open)
    close_group(events.size());
  return blocks;
}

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
  std::vector<PreviewChapter> chapters;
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
    page.blocks = build_page_blocks(pages[i].markdown, i);
    for (const auto& block : page.blocks) {
      if (block.plain_text.empty())
        continue;
      if (block.heading_level && *block.heading_level >= 1 && *block.heading_level <= 3) {
        chapters.push_back(
            {block.order, uuid::new_v4(), i, block.id, block.plain_text, *block.heading_level});
      }
      break;  // only the first block with text can open a chapter
    }
    auto path = preview_page_path(session_id, page.page_index);
    if (!path)
      return stop_at(std::move(path).error());
    if (auto staged = page_files.stage_json(*path, page); !staged)
      return stop_at(std::move(staged).error());
  }
  if (auto written = page_files.commit(); !written)
    return std::move(written).error();

  PreviewSessionManifest manifest;
  manifest.schema_version = 1;
  manifest.session_id = session_id;
  manifest.title = resolved.ebook_title;
  manifest.author = resolved.ebook_author;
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

  // The session now stands on its own files; leftovers of the preparation go.
  std::filesystem::remove(*dir / "pending_conversion.json", ec);
  std::filesystem::remove(*dir / "selected-pages.pdf", ec);
  return summarize_preview_session(manifest, true);
}

}  // namespace nimbrel::preview
