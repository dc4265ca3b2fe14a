/*
 * Judges the links of a chapter's HTML and cuts the href attributes that lead nowhere. The scanner
 * reports byte offsets into the caller's text, so what is kept can be copied unchanged. A link may
 * point forward to a later chapter, so BookTargets must already hold the book's documents and ids
 * when drop_dead_links runs.
 */
#include "book_links.hpp"

#include <array>

#include "html_markup.hpp"

namespace brevane {
namespace {

constexpr std::array<std::string_view, 4> kOutwardSchemes = {"https", "http", "ftp", "mailto"};

std::string_view attribute_text(std::string_view html, size_t begin, size_t end) {
  return html.substr(begin, end - begin);
}

std::string_view trim_url_space(std::string_view url) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xD9 would compare as negative and
  // be trimmed as if it were a space.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
    url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
    url.remove_suffix(1);
  return url;
}

bool holds_id(const BookTargets& targets, std::string_view document, std::string_view id) {
  const auto found = targets.documents.find(document);
  // An empty id is refused even for a known document, so "#" alone leads nowhere.
  return found != targets.documents.end() && !id.empty() && found->second.contains(id);
}

}  // namespace

ElementIds element_ids(std::string_view html) {
  ElementIds ids;
  HtmlScanner scanner(html);
  HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != HtmlTokenKind::start_tag)
      continue;
    for (const auto& attribute : token.attributes) {
      if (ascii_lowercase(attribute_text(html, attribute.name_begin, attribute.name_end)) == "id")
        ids.insert(decode_attribute_value(
            attribute_text(html, attribute.value_begin, attribute.value_end)));
    }
  }
  return ids;
}

bool leads_somewhere(std::string_view href, std::string_view document, const BookTargets& targets) {
  const std::string decoded = decode_attribute_value(href);
  const std::string_view url = trim_url_space(decoded);
  // Whichever of the four comes first decides. In "tel:123" it is the colon, so "tel" is a scheme;
  // in "#a:b" it is the hash, so the colon belongs to the fragment.
  const size_t delimiter = url.find_first_of(":/?#");
  if (delimiter != std::string_view::npos && url[delimiter] == ':') {
    const std::string scheme = ascii_lowercase(url.substr(0, delimiter));
    for (std::string_view outward : kOutwardSchemes) {
      // A bare scheme is refused: "https:" has its colon at 5 and a size of 6, so nothing follows.
      if (scheme == outward)
        return delimiter + 1 < url.size();
    }
    return false;
  }
  if (url.empty() || url.starts_with("//") || url.find('?') != std::string_view::npos)
    return false;
  const size_t hash = url.find('#');
  // Without a hash the position is npos, and substr then yields the whole address.
  const std::string_view path = url.substr(0, hash);
  if (hash != std::string_view::npos)
    return holds_id(targets, path.empty() ? document : path, url.substr(hash + 1));
  return targets.documents.contains(path);
}

std::string drop_dead_links(std::string_view html, std::string_view document,
                            const BookTargets& targets) {
  std::string out;
  size_t copied = 0;
  HtmlScanner scanner(html);
  HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != HtmlTokenKind::start_tag ||
        ascii_lowercase(attribute_text(html, token.name_begin, token.name_end)) != "a")
      continue;
    for (const auto& attribute : token.attributes) {
      if (ascii_lowercase(attribute_text(html, attribute.name_begin, attribute.name_end)) != "href")
        continue;
      if (!leads_somewhere(attribute_text(html, attribute.value_begin, attribute.value_end),
                           document, targets)) {
        // The cut starts at the gap before the attribute, so the white space goes with it and no
        // double space stays in the tag.
        out.append(html.substr(copied, attribute.gap_begin - copied));
        copied = attribute.end;
      }
      break;  // a reading system follows the first href only
    }
  }
  // Zero means nothing was cut, since an attribute inside a tag cannot end at offset 0.
  if (copied == 0)
    return std::string(html);
  out.append(html.substr(copied));
  return out;
}

}  // namespace brevane
