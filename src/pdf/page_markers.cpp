/*
 * Writes OCR pages as one markdown text with a marker line before each page, and reads such a text
 * back into numbered pages. On the way out the marker comes from the start page plus the page's
 * index, and picture links are looked up in the stored images and pointed at their files. On the
 * way back a single pass over the markers opens and closes pages. Writer and reader share the
 * marker's form, so page_marker_line and marker_pattern must change together.
 */
#include "pdf/page_markers.hpp"

#include <charconv>

#include "infrastructure/unicode_text.hpp"
#include "pdf/text_pattern.hpp"

namespace nimbrel::pdf {
namespace {

namespace tp = text_pattern;

const RE2& marker_pattern() {
  // A marker counts at the start of a line only. The match takes the white space and line feed
  // behind it along, so they do not end up in the page's text.
  static const RE2 re("(?m)^<!--NIMBREL_PAGE:(" NIMBREL_DIGIT "+)-->" NIMBREL_WS "*\\n?",
                      tp::pattern_options());
  return tp::compile_constant(re);
}

}  // namespace

std::string page_marker_line(std::uint64_t page_number) {
  return "<!--NIMBREL_PAGE:" + std::to_string(page_number) + "-->";
}

std::string rewire_page_images(const MistralPage& page, const ImageAssets& images,
                               std::uint32_t start_page) {
  // The sum is made in 64 bits: start page 2 and index 4294967295 give 4294967297 instead of
  // wrapping to 1.
  std::string out = page_marker_line(std::uint64_t{start_page} + page.index);
  out.push_back('\n');
  if (images.empty() || page.markdown.find("![") == std::string::npos) {
    out.append(page.markdown);
    return out;
  }
  // The page index is part of the key, so an equal image id on another page is no hit.
  ImageAssetKey key{{}, page.index};
  out.append(tp::replace_each<2>(
      tp::image_link_pattern(), page.markdown, [&](const tp::Match<2>& m, std::string& text) {
        key.image_id.assign(m.group(2));
        const auto hit = images.find(key);
        if (hit == images.end()) {
          text.append(m.group(0));
          return;
        }
        // A file name that is no valid Unicode text keeps the destination.
        std::string name = hit->second.path.filename().string();
        if (name.empty() || !unicode::is_valid_utf8(name))
          name.assign(m.group(2));
        text.append("![").append(m.group(1)).append("](images/").append(name).append(")");
      }));
  return out;
}

std::string assemble_page_markdown(const std::vector<MistralPage>& pages, const ImageAssets& images,
                                   std::uint32_t start_page) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0)
      out.append("\n\n");
    out.append(rewire_page_images(pages[i], images, start_page));
  }
  return out;
}

std::vector<MarkedPage> split_page_markers(std::string_view text, const PageSplitRules& rules) {
  std::vector<MarkedPage> pages;
  bool any_marker = false;
  std::size_t body_start = std::string_view::npos;
  // npos means that no page is open. Closing then does nothing, which is how text before the first
  // marker gets lost.
  auto close_page = [&](std::size_t end) {
    if (body_start == std::string_view::npos)
      return;
    const auto body = text.substr(body_start, end - body_start);
    pages.back().markdown.assign(rules.trim_pages ? unicode::trim(body) : body);
    body_start = std::string_view::npos;
  };
  tp::for_each_match<1>(marker_pattern(), text, [&](const tp::Match<1>& m) {
    any_marker = true;
    std::uint32_t number = 0;
    const auto digits = m.group(1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // 4294967296 overflows and fails here. Unless the rules end the page, it stays open and keeps
    // the marker in its text.
    if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size()) {
      if (rules.unreadable_marker_ends_page)
        close_page(m.start);
      return;
    }
    close_page(m.start);
    pages.push_back(MarkedPage{number, {}});
    body_start = m.end;
  });
  close_page(text.size());
  // An unreadable marker counts as a marker too, so a text with no other kind yields no page at
  // all.
  if (!any_marker && rules.unmarked_page_number)
    pages.push_back(MarkedPage{*rules.unmarked_page_number, std::string(text)});
  return pages;
}

}  // namespace nimbrel::pdf
