#include "pdf/preview/page_blocks.hpp"

#include <fmt/format.h>

#include <utility>

#include "html_markup.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/unicode_text.hpp"
#include "markdown_events.hpp"
#include "pdf/page_markers.hpp"
#include "pdf/preview/html_sanitizer.hpp"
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

std::string_view name_of(std::string_view html, const brevane::HtmlToken& token) {
  return html.substr(token.name_begin, token.name_end - token.name_begin);
}

void append_text_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
}

// The picture's source as a browser reads it when it is a data: URL, else
// none. Only the first src counts, as in a browser.
std::optional<std::string> inlined_source(std::string_view html, const brevane::HtmlToken& token,
                                          const brevane::HtmlAttribute** source) {
  for (const auto& attribute : token.attributes) {
    if (brevane::ascii_lowercase(
            html.substr(attribute.name_begin, attribute.name_end - attribute.name_begin)) != "src")
      continue;
    std::string url = brevane::decode_attribute_value(
        html.substr(attribute.value_begin, attribute.value_end - attribute.value_begin));
    std::erase_if(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
    if (brevane::ascii_lowercase(std::string_view(url).substr(0, 5)) != "data:")
      return std::nullopt;
    *source = &attribute;
    return url;
  }
  return std::nullopt;
}

std::string alternative_text(std::string_view html, const brevane::HtmlToken& token) {
  for (const auto& attribute : token.attributes) {
    if (brevane::ascii_lowercase(
            html.substr(attribute.name_begin, attribute.name_end - attribute.name_begin)) == "alt")
      return brevane::decode_attribute_value(
          html.substr(attribute.value_begin, attribute.value_end - attribute.value_begin));
  }
  return {};
}

// Every picture that carries its data inline gets a file of the session in
// its place, referenced as the page pictures are; one the store cannot take
// gives way to its alternative text. The book cannot take the data itself.
std::string store_inlined_pictures(std::string_view html, std::string_view block_id,
                                   const InlinePictureStore& pictures) {
  std::string out;
  std::size_t copied = 0;
  std::size_t number = 0;
  brevane::HtmlScanner scanner(html);
  brevane::HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != brevane::HtmlTokenKind::start_tag ||
        brevane::ascii_lowercase(name_of(html, token)) != "img")
      continue;
    const brevane::HtmlAttribute* source = nullptr;
    const auto url = inlined_source(html, token, &source);
    if (!url)
      continue;
    const auto stored = pictures ? pictures(*url, block_id, number++) : std::nullopt;
    if (stored) {
      out.append(html.substr(copied, source->value_begin - copied));
      out += *stored;
      copied = source->value_end;
    } else {
      out.append(html.substr(copied, token.begin - copied));
      append_text_escaped(out, alternative_text(html, token));
      copied = token.end;
    }
  }
  if (copied == 0)
    return std::string(html);
  out.append(html.substr(copied));
  return out;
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
    if (token.kind != brevane::HtmlTokenKind::start_tag || name_of(html, token) != "img" ||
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
                                 std::uint64_t block_index, const InlinePictureStore& pictures) {
  PreviewBlock block;
  block.id = fmt::format("page-{}-block-{}", page_index, block_index);
  block.order = block_index;
  block.kind = "other";
  std::string plain;
  bool image_seen = false;
  const auto& events = document.events();
  for (std::size_t i = begin; i < end; ++i) {
    const MarkdownEvent& event = events[i];
    if (document.is_autolink(event))
      plain += event.entering ? '<' : '>';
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
      case MarkdownNodeKind::HtmlInline:
      case MarkdownNodeKind::HtmlBlock:
        // Raw HTML that shows as words is words of the block.
        if (const auto* judged = document.raw_markup(event))
          plain += judged->text;
        if (document.is_prose_block(event) && block.kind == "other")
          block.kind = "paragraph";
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
  html = store_inlined_pictures(html, block.id, pictures);
  if (image_seen && block.kind == "paragraph") {
    const auto without_images = tp::replace_all_literal(img_tag_pattern(), html, "");
    const auto text_left = tp::replace_all_literal(any_tag_pattern(), without_images, "");
    if (unicode::trim(text_left).empty())
      block.kind = "image";
  }
  // The ids lead each picture tag, so one the source gave it already comes
  // second and the sanitiser drops it, as a browser ignores a repeated name.
  html = sanitize_preview_html(number_pictures(html, block.id));
  block.preview_html = html;
  block.export_html = std::move(html);
  block.plain_text = std::string(unicode::trim(plain));
  return block;
}

}  // namespace

void keep_storable_block(PreviewBlock& block) {
  if (stored_block_fault(block) == StoredBlockFault::none)
    return;
  logging::get("nimbrel")->warn("Preview block {} is stored as its plain text", block.id);
  std::string text = "<p>";
  append_text_escaped(text, block.plain_text);
  text += "</p>";
  block.preview_html = text;
  block.export_html = std::move(text);
}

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

std::vector<PreviewBlock> build_page_blocks(std::string_view markdown, std::uint64_t page_index,
                                            const InlinePictureStore& pictures) {
  std::vector<PreviewBlock> blocks;
  const MarkdownDocument document(markdown);
  const auto& events = document.events();
  // Each top-level element, its start to its end, is one block; so is a
  // top-level leaf such as a rule.
  std::size_t depth = 0;
  std::size_t group_start = 0;
  bool group_open = false;
  auto close_group = [&](std::size_t end) {
    blocks.push_back(
        build_preview_block(document, group_start, end, page_index, blocks.size(), pictures));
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

}  // namespace nimbrel::preview
