/*
 * Takes out of HTML the elements and attributes that the given audience may not keep, or only
 * tells whether there are any. One pass walks the scanner's tokens and copies the stretches
 * between cuts; without an output it stops at the first cut. Cleaning repeats the pass on its own
 * result until one cuts nothing, while the check needs a single pass. Elements are dropped when
 * they count as active, whereas attributes stay only when they are listed and their value passes.
 * The search for inlined pictures is a separate scan that changes nothing.
 */
#include "html_guard.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "html_markup.hpp"
#include "html_vocabulary.hpp"

namespace brevane {
namespace {

// Attributes any element may keep: what the pipeline writes (identifiers,
// classes, the formula pictures' size) and the editor's own marks.
constexpr std::array<std::string_view, 13> kGlobalAttributes = {"class",
                                                                "data-preview-deleted",
                                                                "data-preview-deletion-label",
                                                                "data-preview-image-id",
                                                                "data-tall",
                                                                "dir",
                                                                "epub:type",
                                                                "id",
                                                                "lang",
                                                                "style",
                                                                "tabindex",
                                                                "title",
                                                                "xml:lang"};

// Seven is the length of the longest row, the one for th; shorter rows end in empty views. A
// longer row needs a larger array.
struct ElementAttributes {
  std::string_view element;
  std::array<std::string_view, 7> names;
};

// These come on top of the global attributes. The lookup stops at the first row of an element, so
// each element may have one row only, and names are in lower case because they are compared after
// lower-casing.
constexpr ElementAttributes kElementAttributes[] = {
    {"a", {"href"}},
    {"img", {"src", "alt", "width", "height"}},
    {"ol", {"start", "type", "reversed"}},
    {"li", {"value"}},
    {"td", {"colspan", "rowspan", "align", "valign", "headers"}},
    {"th", {"colspan", "rowspan", "align", "valign", "headers", "scope", "abbr"}},
    {"col", {"span", "width"}},
    {"colgroup", {"span", "width"}},
    {"time", {"datetime"}},
    {"input", {"type", "checked", "disabled"}},  // the book's task-list boxes only
};

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A code point that continues a word of a name: letters and digits of any
// script; white space and punctuation end it.
bool is_word_code_point(std::uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Ends the word at no-break space (0xA0) and the rest up to 0xBF, at the signs for times and
  // divided by, in the general and CJK punctuation blocks, and at the byte order mark. A letter
  // such as 0xE9 continues it.
  return !(c <= 0xBF || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) ||
           (c >= 0x3000 && c <= 0x303F) || c == 0xFEFF);
}

// The leading word of a tag name, lower-cased: `<script-x>` and
// `<script\u00A0x>` are taken for the script element, as the session's pages
// have always been cleaned; `<scripts>` is another name.
std::string leading_word(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    std::uint32_t c = byte;
    size_t length = 1;
    // Five bits come from the first byte and six from the second: C2 A0 gives (0x02 << 6) | 0x20 =
    // 0xA0. A byte that starts no complete sequence is judged by its own value.
    if (byte >= 0xC0 && byte < 0xE0 && i + 1 < name.size()) {
      c = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      length = 2;
    } else if (byte >= 0xE0 && byte < 0xF0 && i + 2 < name.size()) {
      c = ((byte & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
      length = 3;
    } else if (byte >= 0xF0) {
      // Four-byte sequences are not decoded: one value above the excluded ranges stands for them
      // all, so they continue the word. The minimum keeps i from passing the end of a name that is
      // cut short.
      c = 0x10000;
      length = std::min<size_t>(4, name.size() - i);
    }
    if (!is_word_code_point(c)) {
      break;
    }
    i += length;
  }
  return ascii_lowercase(name.substr(0, i));
}

bool is_url_space(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and so count as
  // spaces.
  return static_cast<unsigned char>(c) <= 0x20;
}

// A browser strips C0 controls and spaces around an address and drops tabs
// and line breaks inside it before it looks at the scheme.
bool is_safe_url(std::string_view raw, bool picture) {
  // Stays npos when the decoder knows every reference; otherwise it is used below as an offset
  // into the decoded text.
  size_t unknown = std::string::npos;
  const std::string decoded = decode_attribute_value(raw, &unknown);
  std::string url;
  url.reserve(decoded.size());
  size_t begin = 0;
  size_t end = decoded.size();
  while (begin < end && is_url_space(decoded[begin])) {
    ++begin;
  }
  while (end > begin && is_url_space(decoded[end - 1])) {
    --end;
  }
  for (size_t i = begin; i < end; ++i) {
    if (decoded[i] != '\t' && decoded[i] != '\n' && decoded[i] != '\r') {
      url.push_back(decoded[i]);
    }
  }
  // A colon belongs to a scheme only when it comes before any "/", "?" or "#": "images/a:b.png" is
  // relative, because the slash is found first.
  const size_t delimiter = url.find_first_of(":/?#");
  // A reference the decoder does not know could stand for the scheme's colon.
  if (unknown != std::string::npos &&
      decoded.substr(0, unknown).find_first_of("/?#") == std::string::npos) {
    // An unknown reference after the first "/", "?" or "#" can no longer be part of a scheme, so
    // such an address goes on to the checks below.
    return false;
  }
  if (delimiter == std::string::npos || url[delimiter] != ':') {
    return true;  // relative
  }
  const std::string scheme = ascii_lowercase(std::string_view(url).substr(0, delimiter));
  if (scheme == "http" || scheme == "https" || scheme == "mailto" ||
      (scheme == "ftp" && !picture)) {
    return true;
  }
  if (!picture || scheme != "data") {
    return false;
  }
  std::string_view type = std::string_view(url).substr(delimiter + 1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\f')) {
    type.remove_prefix(1);
  }
  // The type has to be followed by ";" or ",", so a longer name that merely begins like one of
  // these is refused, and so is image/svg+xml. The size check comes first so that the character
  // after the type exists.
  for (std::string_view image : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    if (type.size() > image.size() && ascii_lowercase(type.substr(0, image.size())) == image &&
        (type[image.size()] == ';' || type[image.size()] == ',')) {
      return true;
    }
  }
  return false;
}

// A style that can fetch nothing: no function (url(), image-set(), …) and no
// CSS escape that could spell one.
bool is_safe_style(std::string_view raw) {
  // Judges the decoded text, since a reference can spell the bracket too. "color: red" passes,
  // while "width: calc(1px)" is refused like any other function, and an unknown reference is
  // refused because it could stand for either character.
  size_t unknown = std::string::npos;
  const std::string decoded = decode_attribute_value(raw, &unknown);
  return unknown == std::string::npos && decoded.find_first_of("(\\") == std::string::npos;
}

// Good for one run: clean_ turns false at the first cut and is not set back. It holds a view of
// the text and a pointer to the output, so both have to outlive it. A null output means check
// only.
class Guard {
 public:
  Guard(std::string_view html, HtmlAudience audience, std::string* out)
      : html_(html), audience_(audience), out_(out) {}

  // False when something had to go; with no output it stops right there.
  bool run() {
    HtmlScanner scanner(html_);
    HtmlToken token;
    while (scanner.next(token)) {
      switch (token.kind) {
        case HtmlTokenKind::text:
        case HtmlTokenKind::comment:
          break;
        case HtmlTokenKind::unfinished:
          cut(token.begin, token.end);
          break;
        case HtmlTokenKind::end_tag:
          if (is_active(token)) {
            // Only the tag goes. The content of an active element is cut together with its start
            // tag, so an end tag met here stands alone.
            cut(token.begin, token.end);
          }
          break;
        case HtmlTokenKind::start_tag:
          if (is_active(token)) {
            const size_t end = active_element_end(token);
            cut(token.begin, end);
            // Goes on behind the cut. Tokens inside it would otherwise be cut again, starting
            // before copied_, and the length computed in cut() would wrap round.
            scanner = HtmlScanner(html_, end);
          } else {
            keep_attributes(token);
          }
          break;
      }
      if (!clean_ && out_ == nullptr) {
        return false;
      }
    }
    // After a clean pass the output stays empty, and the caller has to use its own input instead.
    if (out_ != nullptr && !clean_) {
      out_->append(html_.substr(copied_));
    }
    return clean_;
  }

 private:
  std::string_view name_of(const HtmlToken& token) const {
    return html_.substr(token.name_begin, token.name_end - token.name_begin);
  }
  std::string_view attribute_name(const HtmlAttribute& a) const {
    return html_.substr(a.name_begin, a.name_end - a.name_begin);
  }
  std::string_view attribute_value(const HtmlAttribute& a) const {
    return html_.substr(a.value_begin, a.value_end - a.value_begin);
  }

  // The first type attribute decides, in line with the rule for repeated names; an input without
  // one is not a checkbox.
  bool is_task_checkbox(const HtmlToken& token) const {
    for (const auto& attribute : token.attributes) {
      if (ascii_lowercase(attribute_name(attribute)) == "type") {
        return ascii_lowercase(decode_attribute_value(attribute_value(attribute))) == "checkbox";
      }
    }
    return false;
  }

  // Elements are judged by the leading word, but the book's exception asks for the whole name, so
  // <input-x> does not profit from it. End tags carry no type and pass by name alone.
  bool is_active(const HtmlToken& token) const {
    const std::string word = leading_word(name_of(token));
    if (!is_active_element(word)) {
      return false;
    }
    return !(audience_ == HtmlAudience::book && word == "input" &&
             ascii_lowercase(name_of(token)) == "input" &&
             (token.kind == HtmlTokenKind::end_tag || is_task_checkbox(token)));
  }

  // Where the cut of an active element ends: its end tag, or the start tag
  // alone when there is none.
  size_t active_element_end(const HtmlToken& start) const {
    const std::string word = leading_word(name_of(start));
    HtmlScanner scanner(html_, start.end);
    HtmlToken token;
    // Counts open elements of the same name. In <x><x></x></x> the depth goes 1, 2, 1, 0, so a
    // book's cut ends at the second end tag; for the editor the first end tag ends it, whatever
    // the depth.
    size_t depth = 1;
    while (scanner.next(token)) {
      if (token.kind != HtmlTokenKind::start_tag && token.kind != HtmlTokenKind::end_tag) {
        continue;
      }
      if (ascii_lowercase(name_of(token)) != word) {
        continue;
      }
      if (token.kind == HtmlTokenKind::end_tag) {
        if (audience_ == HtmlAudience::editor || --depth == 0) {
          return token.end;
        }
      } else if (!token.self_closing) {
        ++depth;
      }
    }
    // Also reached when nested start tags outnumber the end tags. Then only the start tag is cut,
    // and what follows it is scanned as usual.
    return start.end;
  }

  // Element and name have to be lower-cased already; the value is passed raw, because the URL and
  // style checks decode it themselves.
  bool keeps(std::string_view element, std::string_view name, std::string_view value) const {
    bool allowed = contains(kGlobalAttributes, name);
    if (!allowed) {
      for (const auto& entry : kElementAttributes) {
        if (entry.element == element) {
          allowed = contains(entry.names, name);
          break;
        }
      }
    }
    if (!allowed) {
      return false;
    }
    if (name == "href") {
      return is_safe_url(value, false);
    }
    if (name == "src") {
      return is_safe_url(value, true);
    }
    if (name == "style") {
      return is_safe_style(value);
    }
    return true;
  }

  void keep_attributes(const HtmlToken& token) {
    if (token.attributes.empty()) {
      return;
    }
    const std::string element = ascii_lowercase(name_of(token));
    std::vector<std::string> seen;
    for (const auto& attribute : token.attributes) {
      std::string name = ascii_lowercase(attribute_name(attribute));
      // A browser keeps the first of a repeated name and ignores the rest.
      const bool repeated = std::find(seen.begin(), seen.end(), name) != seen.end();
      if (repeated || !keeps(element, name, attribute_value(attribute))) {
        // Starts at the gap before the attribute, so that it goes too: <a onclick="f" href="b">
        // becomes <a href="b">.
        cut(attribute.gap_begin, attribute.end);
        if (!clean_ && out_ == nullptr) {
          return;
        }
      }
      // Refused names are remembered as well, so a second href does not take the place of a first
      // one that was cut.
      seen.push_back(std::move(name));
    }
  }

  // Cuts have to come in ascending order without overlap. For "ab<x>cd", cutting 2 to 5 appends
  // "ab" and sets copied_ to 5; run() appends "cd" at the end.
  void cut(size_t begin, size_t end) {
    clean_ = false;
    if (out_ != nullptr) {
      out_->append(html_.substr(copied_, begin - copied_));
      copied_ = end;
    }
  }

  std::string_view html_;
  HtmlAudience audience_;
  std::string* out_;
  // Everything before this offset has been either appended to the output or cut.
  size_t copied_ = 0;
  bool clean_ = true;
};

}  // namespace

std::string guard_html(std::string_view html, HtmlAudience audience) {
  std::string current(html);
  // Taking markup out can join what stood around it into new markup
  // ("<<b></b>img …>"), so the result is read again until nothing changes.
  for (;;) {
    std::string next;
    // Each pass that is not clean leaves a shorter text, so the loop ends. The result goes into a
    // string of its own because the guard still reads from current while it writes.
    if (Guard(current, audience, &next).run()) {
      return current;
    }
    current = std::move(next);
  }
}

// True exactly when guard_html would return its input unchanged, since that loop also stops at a
// clean first pass.
bool is_inert_html(std::string_view html, HtmlAudience audience) {
  return Guard(html, audience, nullptr).run();
}

bool holds_inlined_picture(std::string_view html) {
  HtmlScanner scanner(html);
  HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind != HtmlTokenKind::start_tag ||
        ascii_lowercase(html.substr(token.name_begin, token.name_end - token.name_begin)) !=
            "img") {
      continue;
    }
    for (const auto& attribute : token.attributes) {
      if (ascii_lowercase(html.substr(attribute.name_begin,
                                      attribute.name_end - attribute.name_begin)) != "src") {
        continue;
      }
      std::string url = decode_attribute_value(
          html.substr(attribute.value_begin, attribute.value_end - attribute.value_begin));
      // Drops white space and control characters everywhere, not just at the ends, so "da ta:"
      // counts as "data:" here.
      url.erase(std::remove_if(url.begin(), url.end(), [](char c) { return is_url_space(c); }),
                url.end());
      if (ascii_lowercase(std::string_view(url).substr(0, 5)) == "data:") {
        return true;
      }
      // Only the first src of a tag counts; the scan goes on with the next tag.
      break;
    }
  }
  return false;
}

}  // namespace brevane
