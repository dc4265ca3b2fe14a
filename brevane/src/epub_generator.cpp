/*
 * Turns a Markdown text into an EPUB file on disk. generate_epub drives the work: the parsed
 * Markdown is cut into chapters, each chapter's HTML is cleaned into well-formed XHTML, the
 * pictures it refers to are collected, references to missing ones are removed, and an
 * EpubContainer is filled and written out atomically. Most other functions are single steps of
 * that path, working on strings and handing new strings on. Their order matters: pictures are
 * looked up under the references found in the HTML, so renaming comes after dropping, and chapters
 * are wrapped into documents only once their HTML is final.
 */
#include "epub_generator.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "atomic_file.hpp"
#include "book_language.hpp"
#include "book_links.hpp"
#include "epub_container.hpp"
#include "file_bytes.hpp"
#include "html_guard.hpp"
#include "html_markup.hpp"
#include "image_processor.hpp"
#include "logger.hpp"
#include "markdown_events.hpp"
#include "utf8_text.hpp"
#include "xhtml_fragment.hpp"
#include "xml_escape.hpp"

namespace brevane {
namespace {

constexpr std::string_view kLoggerName = "brevane::epub_generator";
// A single heading with this class switches the whole book from cutting at level 1 headings to
// cutting at the marked ones.
constexpr std::string_view kChapterMarkerClass = "chapter-marker";
constexpr std::string_view kGenerator = "Quorrel (brevane C++ writer)";

// The first part of every book's style sheet. Math rules and the caller's own CSS are appended
// after it, so at equal specificity a later rule overrides one from here.
constexpr std::string_view kBaseStylesheet = R"css(/* EPUB Stylesheet */
body {
    font-family: serif;
    line-height: 1.6;
    margin: 1em;
    text-align: justify;
}

h1, h2, h3, h4, h5, h6 {
    font-family: sans-serif;
    margin-top: 1.5em;
    margin-bottom: 0.5em;
    page-break-after: avoid;
}

h1 { font-size: 1.8em; }
h2 { font-size: 1.5em; }
h3 { font-size: 1.3em; }
h4 { font-size: 1.1em; }

p {
    margin: 0.8em 0;
    text-indent: 1.5em;
}

p:first-of-type {
    text-indent: 0;
}

table {
    border-collapse: collapse;
    margin: 1em auto;
    width: 100%;
}

th, td {
    border: 1px solid #ccc;
    padding: 0.5em;
    text-align: left;
}

th {
    background-color: #f5f5f5;
    font-weight: bold;
}

img {
    max-width: 100%;
    height: auto;
}

blockquote {
    margin: 1em 2em;
    padding-left: 1em;
    border-left: 3px solid #ccc;
    font-style: italic;
}

code {
    font-family: monospace;
    background-color: #f5f5f5;
    padding: 0.2em 0.4em;
    border-radius: 3px;
}

pre {
    background-color: #f5f5f5;
    padding: 1em;
    overflow-x: auto;
    border-radius: 5px;
    font-size: 0.9em;
    line-height: 1.4;
    white-space: pre-wrap;
    word-wrap: break-word;
}

pre code {
    background-color: transparent;
    padding: 0;
    font-family: 'Courier New', Consolas, Monaco, monospace;
    display: block;
}

del {
    text-decoration: line-through;
    color: #999;
}

.title-page {
    text-align: center;
    padding-top: 30%;
}

ul.task-list {
    list-style-type: none;
    padding-left: 1em;
}

li.task-list-item {
    margin: 0.3em 0;
}

input[type="checkbox"] {
    margin-right: 0.5em;
}
)css";

// Rules for formulas that appear as pictures, added only on request. Inside a numbered row the
// picture's margin is reset to 0 because the flex row already carries the 1em above and below;
// that selector is more specific than img.math-display alone and so wins.
constexpr std::string_view kMathStylesheet = R"css(
/* ---- Block-level (display) formulas ---- */
img.math-display {
    display: block;
    margin: 1em auto;
    max-width: 100%;
    height: auto;
}

/* Long formulas: stretch to fill available width */
img.math-display.fill {
    width: 100%;
    height: auto;
}

/* Short formulas: use actual rendered width, centered */
img.math-display.short {
    display: block;
    margin: 1em auto;
}

/* ---- Block formula with equation number ---- */
div.math-block-row {
    display: flex;
    align-items: center;
    justify-content: center;
    margin: 1em 0;
    gap: 0.5em;
}
div.math-block-row img.math-display {
    margin: 0;
}
span.eq-num {
    flex-shrink: 0;
    font-size: 0.9em;
    white-space: nowrap;
}

/* ---- Inline formulas ---- */
img.math-inline {
    display: inline;
    vertical-align: middle;
    margin: 0 0.1em;
    /* height is set via inline style from pdf; fallback to 1em */
    height: 1em;
}
)css";

// Compared with the name exactly as written, so case matters; data-* names are matched by rule in
// is_dropped_attribute. The array size is spelled out: when a name is removed the count must go
// down too, or an empty name is left at the end of the list.
constexpr std::array<std::string_view, 7> kDroppedAttributes = {
    "loading", "decoding", "sizes", "srcset", "crossorigin", "referrerpolicy", "fetchpriority"};
// Elements that have no content in HTML. XML still wants them closed, so their start tags end in
// "/>" and their separate end tags are removed.
constexpr std::array<std::string_view, 15> kVoidElements = {
    "img", "br",    "hr",     "input", "meta",   "link",  "area", "base",
    "col", "embed", "keygen", "param", "source", "track", "wbr"};

// A title as element text.
std::string escape_title(std::string_view text) {
  // Quotes may stay as they are because the title is placed between tags, in the title element and
  // the title page's heading, not inside an attribute.
  return xml_escape(text, XmlQuotes::none);
}

// Leaves the body and html elements open; the caller appends the content and closes both. There is
// no space before the placeholder in the html tag, so document_voice_attributes has to bring its
// own leading space. The title is escaped here and must arrive unescaped.
std::string document_head(std::string_view title, const BookVoice& voice) {
  // The epub namespace is declared for the epub:type of chapter headings.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:epub=\"http://www.idpf.org/2007/ops\"{}>\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\"/>\n"
      "    <title>{}</title>\n"
      "    <link rel=\"stylesheet\" type=\"text/css\" href=\"stylesheet.css\"/>\n"
      "</head>\n"
      "<body>\n",
      document_voice_attributes(voice), escape_title(title));
}

// Replaces every match of `regex` by what `rewrite` makes of it (whole match, group 1).
template <typename Rewrite>
std::string replace_each(const RE2& regex, std::string_view text, Rewrite rewrite) {
  // Text between matches is copied as it is, and `rewrite` appends whatever should stand in a
  // match's place; appending nothing deletes the match. The views it receives point into `text`,
  // which lets a rewriter work out offsets by subtracting pointers.
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 2> groups;
  size_t pos = 0;
  // `pos` may equal the size, so that a pattern able to match nothing still gets its try at the
  // very end. The step after such a match sets `pos` to size + 1, which ends the loop.
  while (pos <= text.size() &&
         regex.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    // A group that took no part in the match, or that the pattern does not have, comes back with a
    // null pointer and is passed on as an empty view.
    rewrite(out, std::string_view(groups[0].data(), groups[0].size()),
            groups[1].data() == nullptr ? std::string_view()
                                        : std::string_view(groups[1].data(), groups[1].size()));
    if (end == start) {
      // An empty match cannot happen with the fixed patterns; step over it anyway.
      if (start < text.size()) {
        out.push_back(text[start]);
      }
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) {
    out.append(text.substr(pos));
  }
  return out;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The text after the last "." of the file name; none for ".name" or no dot.
std::string file_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // "img/a.tar.gz" gives "gz" and "a." gives an empty text. The last dot of ".." is at position 1,
  // not 0, so that name needs its own test. Case is kept: "a.PNG" gives "PNG".
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    return {};
  }
  return std::string(name.substr(dot + 1));
}

// Expects the extension in lower case and without its dot. An unknown one is no error but gets the
// general binary type.
std::string media_type_for(std::string_view extension) {
  if (extension == "png") {
    return "image/png";
  }
  if (extension == "jpg" || extension == "jpeg") {
    return "image/jpeg";
  }
  if (extension == "gif") {
    return "image/gif";
  }
  if (extension == "svg") {
    return "image/svg+xml";
  }
  if (extension == "webp") {
    return "image/webp";
  }
  return "application/octet-stream";
}

// A picture reference stays inside the markdown's folder: no root, no drive,
// no "..". Anything else is treated as a missing file.
bool is_confined_reference(std::string_view reference) {
  if (reference.empty() || reference.front() == '/' || reference.front() == '\\') {
    return false;
  }
  if (reference.size() >= 2 && reference[1] == ':') {
    return false;  // a drive ("C:") or a URL scheme, neither is a file below the folder
  }
  size_t pos = 0;
  // Both kinds of slash part the segments on every platform, and only a segment that is exactly
  // ".." is refused: "a/../b.png" fails while "a..b/c.png" passes. This judges the text alone;
  // links in the file system are dealt with when the file is opened.
  while (pos <= reference.size()) {
    size_t end = reference.find_first_of("/\\", pos);
    if (end == std::string_view::npos) {
      end = reference.size();
    }
    if (reference.substr(pos, end - pos) == "..") {
      return false;
    }
    pos = end + 1;
  }
  // The platform's own path rules have the last word, catching any form of root that the character
  // tests above did not.
  return !std::filesystem::path(std::string(reference)).has_root_path();
}

// A picture reference in the chapters' HTML; group 1 is the reference text.
const RE2& picture_reference_pattern() {
  // The value must be quoted, hold no quote of either kind and end in one of the listed lower-case
  // extensions, so "a.png?x=1" is passed over. Collecting and renaming share this pattern and
  // therefore agree on what a reference is. Both read the path from group 1, so a further
  // capturing group must not be put before it.
  static const RE2 pattern(R"re((?:src|href)=["']([^"']+\.(?:png|jpg|jpeg|gif|svg|webp))["'])re");
  return pattern;
}

// Where a picture lies in the book. A WebP re-encoded as JPEG gets a ".jpg"
// name: reading systems and validators judge a picture by its file name too,
// and JPEG data under a ".webp" name counts as a corrupt image.
std::string book_path_for(const std::string& reference, const ImageResource& resource) {
  if (resource.media_type == "image/jpeg" && file_extension(reference) == "webp") {
    // "a.webp" becomes "a.webp.jpg" rather than "a.jpg", which keeps it apart from a separate
    // "a.jpg" used by the same book.
    return reference + ".jpg";
  }
  return reference;
}

// Points every picture reference of `html` that `renamed` lists at its new
// path, in one pass.
std::string rename_picture_references(std::string_view html,
                                      const std::map<std::string, std::string>& renamed) {
  // Replacing the names one after another could rename a reference twice, when the new path of one
  // picture is the old reference of another. A single pass looks each reference up once, as it
  // stood in the input.
  return replace_each(picture_reference_pattern(), html,
                      [&](std::string& out, std::string_view whole, std::string_view reference) {
                        const auto it = renamed.find(std::string(reference));
                        if (it == renamed.end()) {
                          out.append(whole);
                          return;
                        }
                        // `reference` is a view into `whole`, so the difference of the pointers is
                        // its offset. The attribute name and both quotes are copied around the new
                        // path unchanged.
                        const size_t start = static_cast<size_t>(reference.data() - whole.data());
                        out.append(whole.substr(0, start));
                        out.append(it->second);
                        out.append(whole.substr(start + reference.size()));
                      });
}

const RE2& image_tag_pattern() {
  // After "img" there must be white space or the closing ">", so a longer element name that merely
  // starts with these letters does not match.
  static const RE2 pattern(R"re(<img(?:\s[^>]*)?>)re");
  return pattern;
}

// The value of attribute `name` in one start tag, quoted or not.
std::optional<std::string_view> attribute_value(std::string_view tag, const RE2& attribute) {
  // Expects a pattern with three alternatives, as in source_attribute: double-quoted,
  // single-quoted and bare. At most one of groups 1 to 3 takes part, and only that one has a
  // non-null pointer. An empty value such as alt="" thus gives an empty view, while a missing
  // attribute gives nullopt. The view points into `tag`.
  std::array<re2::StringPiece, 4> groups;
  if (!attribute.Match(re2::StringPiece(tag.data(), tag.size()), 0, tag.size(), RE2::UNANCHORED,
                       groups.data(), static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  for (size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].data() != nullptr) {
      return std::string_view(groups[g].data(), groups[g].size());
    }
  }
  return std::nullopt;
}

const RE2& source_attribute() {
  // The white space demanded before the name keeps "data-src" from being read as "src". The alt
  // and href patterns are built the same way.
  static const RE2 pattern(R"re(\ssrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return pattern;
}

const RE2& alt_attribute() {
  static const RE2 pattern(R"re(\salt\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return pattern;
}

// Expects `rest` to begin at the "&". True for the five names XML predefines and for a complete
// numeric reference: "&#38;" and "&#x26;" count, while "&#;", "&#x;" and an unfinished "&#38" do
// not. HTML's other names, such as "&nbsp;", do not count either, as plain XML does not know them.
bool starts_entity(std::string_view rest) {
  for (std::string_view name : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (rest.starts_with(name)) {
      return true;
    }
  }
  if (!rest.starts_with("&#")) {
    return false;
  }
  size_t i = 2;
  const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
  if (hex) {
    ++i;
  }
  const size_t digits_start = i;
  while (i < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[i])) != 0
                                 : (rest[i] >= '0' && rest[i] <= '9'))) {
    ++i;
  }
  return i > digits_start && i < rest.size() && rest[i] == ';';
}

// An attribute value as element text: entities the parser wrote stay, a bare
// "&", "<" or ">" from raw HTML is escaped.
std::string attribute_as_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Only the "&" needs a decision; the rest of a recognised entity then passes through as
    // ordinary characters. "a & b &lt; <c" becomes "a &amp; b &lt; &lt;c".
    if (c == '&' && !starts_entity(value.substr(i))) {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kTitlePageFile = "title.xhtml";

// The file of the chapter at `index` (from 0) in the book.
// The book's language and direction, from its chapters' words. `mixed`: some
// block may read against the book (a left-to-right book with right-to-left
// letters; a right-to-left one, whose code and formulas read left to right).
BookVoice book_voice(const std::vector<EpubChapter>& chapters, bool& mixed) {
  // The words of all chapters are pooled before anything is decided, so the book gets one language
  // and one direction instead of one per chapter.
  BodyText body;
  for (const auto& chapter : chapters) {
    gather_body_text(chapter.html, body);
  }
  BookVoice voice;
  voice.direction = book_direction(body);
  voice.language = identify_book_language(body.text);
  // `mixed` is an output. When it is false, generate_epub leaves out the marking of block
  // directions for the chapters.
  mixed = voice.direction == TextDirection::right_to_left || body.right_to_left > 0;
  return voice;
}

std::string chapter_file_name(size_t index) {
  // Index 0 gives "chapter_001.xhtml". Three digits are only the least width, so index 999 gives
  // "chapter_1000.xhtml". Link targets, link clean-up and the container all take the name from
  // here, and they must agree or links between chapters would be dropped.
  return fmt::format("chapter_{:03}.xhtml", index + 1);
}

// Gathers finished chapters for the two splitting functions, so both send their HTML through the
// same clean-up. It keeps only a reference to the document, which must outlive it, and take()
// empties the list, so that call comes last.
class ChapterCollector {
 public:
  explicit ChapterCollector(const MarkdownDocument& document) : document_(document) {}

  // `begin` and `end` are event indexes with `end` excluded. A chapter can therefore be closed at
  // the heading that starts the next one without that heading appearing in both.
  void close(size_t begin, size_t end, std::string title, uint8_t level) {
    // The clean-up leaves raw HTML of the markdown as it was; the chapter
    // documents are XML, so what is not well-formed goes out as text.
    // What is left active after that (a script, a frame, an event handler, an
    // unsafe link) is taken out; the task lists' disabled boxes stay.
    chapters_.push_back(
        {std::move(title),
         guard_html(make_well_formed_xhtml(clean_chapter_html(document_.render(begin, end))),
                    HtmlAudience::book),
         level});
  }
  size_t count() const { return chapters_.size(); }
  std::vector<EpubChapter> take() { return std::move(chapters_); }

 private:
  const MarkdownDocument& document_;
  std::vector<EpubChapter> chapters_;
};

// What a piece of a heading adds to its title: its text, and raw HTML that
// shows as words (a heading on "<title> elements" is titled so).
std::string_view title_words(const MarkdownDocument& document, const MarkdownEvent& event) {
  if (event.kind == MarkdownNodeKind::Text)
    return MarkdownDocument::text(event);
  if (event.kind == MarkdownNodeKind::HtmlInline) {
    // Without a judgement for the raw HTML, the piece adds nothing to the title, just like the
    // other kinds of event.
    if (const JudgedMarkup* judged = document.raw_markup(event))
      return judged->text;
  }
  return {};
}

bool has_marked_heading(const MarkdownDocument& document) {
  for (const auto& event : document.events()) {
    // A heading yields one event on entering and one on leaving; looking at the first is enough.
    if (event.entering && event.kind == MarkdownNodeKind::Heading &&
        document.heading_has_class(event, kChapterMarkerClass)) {
      return true;
    }
  }
  return false;
}

std::vector<EpubChapter> split_at_markers(const MarkdownDocument& document) {
  // One walk over the flat event list, cutting before each marked heading. Whatever comes before
  // the first of them becomes a chapter with an empty title and level 1, the starting values
  // below. Unmarked headings stay inside the running chapter and add nothing to its title.
  ChapterCollector collector(document);
  const auto& events = document.events();
  size_t begin = 0;
  std::string title;
  uint8_t level = 1;
  bool in_heading = false;
  bool in_marked = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const MarkdownEvent& event = events[i];
    if (event.kind == MarkdownNodeKind::Heading && event.entering) {
      if (document.heading_has_class(event, kChapterMarkerClass)) {
        // When the marked heading stands at `begin` itself nothing has been gathered yet, and
        // closing would add an empty chapter.
        if (i > begin) {
          collector.close(begin, i, std::move(title), level);
        }
        begin = i;
        // The title may just have been moved into the closed chapter; clear() brings it back to a
        // known empty state before new words are appended.
        title.clear();
        level = static_cast<uint8_t>(MarkdownDocument::heading_level(event));
        in_marked = true;
      } else {
        in_marked = false;
      }
      in_heading = true;
    } else if (event.kind == MarkdownNodeKind::Heading) {
      in_heading = false;
      in_marked = false;
    } else if (in_heading && in_marked) {
      // Heading text arrives in pieces, for instance when part of it is emphasised, so the words
      // are appended until the heading is left.
      title.append(title_words(document, event));
    }
  }
  if (events.size() > begin) {
    collector.close(begin, events.size(), std::move(title), level);
  }
  return collector.take();
}

std::vector<EpubChapter> split_by_h1(const MarkdownDocument& document) {
  // Like split_at_markers, but each level 1 heading starts a chapter and all chapters get level 1.
  // Here no title stays empty and the result holds at least one chapter, so this is the split that
  // can be relied on as a fallback.
  ChapterCollector collector(document);
  const auto& events = document.events();
  size_t begin = 0;
  std::string title;
  bool in_h1 = false;
  auto close = [&](size_t end) {
    // The count is read before this chapter is added and includes titled chapters: when the second
    // chapter has no title it is named "Chapter 2", whatever the first is called.
    std::string name =
        title.empty() ? fmt::format("Chapter {}", collector.count() + 1) : std::move(title);
    collector.close(begin, end, std::move(name), 1);
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const MarkdownEvent& event = events[i];
    const bool h1 =
        event.kind == MarkdownNodeKind::Heading && MarkdownDocument::heading_level(event) == 1;
    if (h1 && event.entering) {
      if (i > begin || !title.empty()) {
        close(i);
      }
      begin = i;
      title.clear();
      in_h1 = true;
    } else if (h1) {
      in_h1 = false;
    } else if (in_h1) {
      title.append(title_words(document, event));
    }
  }
  if (events.size() > begin) {
    close(events.size());
  }
  if (collector.count() == 0) {
    collector.close(0, events.size(), "Content", 1);
  }
  return collector.take();
}

}  // namespace

std::string_view base_stylesheet() {
  return kBaseStylesheet;
}
std::string_view math_stylesheet() {
  return kMathStylesheet;
}

std::string assemble_stylesheet(bool include_math_css,
                                const std::optional<std::string>& additional_css) {
  // The order is the cascade: the caller's CSS comes last, so at equal specificity it overrides
  // the built-in rules. The math rules follow the base rules for the same reason.
  std::string css(kBaseStylesheet);
  if (include_math_css) {
    css += "\n\n/* Math formula styles */\n";
    css += kMathStylesheet;
  }
  if (additional_css) {
    css += "\n\n/* Additional styles */\n";
    css += *additional_css;
  }
  return css;
}

std::string render_chapter_document(std::string_view title, std::string_view html,
                                    const BookVoice& voice) {
  // The title is escaped by document_head, but `html` goes in as it is and must already be
  // well-formed XHTML, or the whole document becomes unreadable to an XML parser.
  std::string out = document_head(title, voice);
  out.append(html);
  out.append("\n</body>\n</html>");
  return out;
}

std::string render_title_page(std::string_view title, const BookVoice& voice) {
  // Only the heading below uses the escaped title. document_head escapes by itself, so handing it
  // this string would show "A & B" as "A &amp; B".
  const std::string escaped = escape_title(title);
  // The book's title may be in a language of its own; the generator line is
  // the writer's English.
  return document_head(title, voice) +
         "    <div class=\"title-page\" style=\"text-align: center; padding-top: 30%;\">\n" +
         mark_block_directions(
             fmt::format("        <h1 style=\"font-size: 2em; margin-bottom: 1em;\">{}</h1>\n",
                         escaped),
             voice.direction) +
         fmt::format("        <p{} style=\"margin-top: 3em; font-size: 0.85em; color: #666;\">\n",
                     english_words_attributes(voice)) +
         "            Converted by Quorrel<br/>\n"
         "            \n"
         "        </p>\n"
         "    </div>\n"
         "</body>\n"
         "</html>";
}

namespace {

bool is_dropped_attribute(std::string_view name) {
  if (std::find(kDroppedAttributes.begin(), kDroppedAttributes.end(), name) !=
      kDroppedAttributes.end()) {
    return true;
  }
  // "data-" alone has 5 characters and names nothing, so it is kept. "data-id" is dropped, while
  // "data-a.b" stays because of its dot.
  if (!name.starts_with("data-") || name.size() == 5) {
    return false;
  }
  return std::all_of(name.begin() + 5, name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

bool is_void_element(std::string_view name) {
  return std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
}

// "</br>", "</ br >": the end tag of a void element, which XML cannot pair.
bool is_void_end_tag(std::string_view tag) {
  if (!tag.starts_with("</") || !tag.ends_with(">")) {
    return false;
  }
  // The two tests above guarantee at least three characters, so the subtraction cannot wrap
  // around; "</>" gives an empty name, which is no void element.
  const std::string_view name = trim_unicode(tag.substr(2, tag.size() - 3));
  return is_void_element(name);
}

// One start tag: the listed attributes out (each with the white space before
// it, and only when written name=value), a void element closed with " />".
void append_clean_start_tag(std::string& out, std::string_view html, const HtmlToken& tag) {
  // `copied` marks how far the tag's source has been taken over. For a dropped attribute the
  // source up to its leading white space is copied and the mark jumps past its end; everything
  // else keeps its exact bytes. <img src="a.png" loading="lazy"> first becomes <img src="a.png">
  // and then, being a void element, <img src="a.png" />.
  std::string text;
  size_t copied = tag.begin;
  for (const HtmlAttribute& attribute : tag.attributes) {
    std::string_view name =
        html.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
    size_t space_begin = attribute.name_begin;
    // A no-break space or another Unicode space reads as part of the name to
    // a browser, but sets the attribute apart all the same.
    while (size_t n = leading_space_length(name)) {
      name.remove_prefix(n);
    }
    // Walks back over the white space before the name but not beyond `gap_begin`, so it cannot eat
    // into the previous attribute or the element's name.
    while (space_begin > attribute.gap_begin &&
           leading_space_length(html.substr(space_begin - 1, 1)) == 1) {
      --space_begin;
    }
    // Set apart either by ordinary white space before the name or by a Unicode space just stripped
    // from the name's front. An attribute joined directly to what precedes it is left alone.
    const bool spaced = space_begin < attribute.name_begin ||
                        name.size() < attribute.name_end - attribute.name_begin;
    // The "=" must follow the name at once. A bare "loading" and the spaced form "loading = ..."
    // are therefore both kept.
    if (!spaced || !attribute.has_value || attribute.name_end >= html.size() ||
        html[attribute.name_end] != '=' || !is_dropped_attribute(name)) {
      continue;
    }
    text.append(html.substr(copied, space_begin - copied));
    copied = attribute.end;
  }
  text.append(html.substr(copied, tag.end - copied));

  const std::string_view name = html.substr(tag.name_begin, tag.name_end - tag.name_begin);
  if (!is_void_element(name)) {
    out.append(text);
    return;
  }
  // Between the name and the closing ">".
  const std::string_view attributes =
      std::string_view(text).substr(1 + name.size(), text.size() - 2 - name.size());
  std::string_view end_trimmed = attributes;
  for (size_t n; (n = trailing_space_length(end_trimmed)) > 0;) {
    end_trimmed.remove_suffix(n);
  }
  // Already closed the XML way, so adding another slash would spoil it; white space between the
  // slash and ">" does not hide it.
  if (!end_trimmed.empty() && end_trimmed.back() == '/') {
    out.append(text);
    return;
  }
  const std::string_view trimmed = trim_unicode(attributes);
  out.push_back('<');
  out.append(name);
  out.push_back(' ');
  if (!trimmed.empty()) {
    out.append(trimmed);
    out.push_back(' ');
  }
  out.append("/>");
}

}  // namespace

std::string clean_chapter_html(std::string_view html) {
  if (html.find('<') == std::string_view::npos) {
    return std::string(html);
  }
  // Tags only: text that says "sizes=large" or "<br>" in a code span is text.
  std::string out;
  // A guess at the room needed for the " /" added to void elements; the string still grows when it
  // falls short.
  out.reserve(html.size() + html.size() / 32);
  HtmlScanner scanner(html);
  HtmlToken token;
  while (scanner.next(token)) {
    const std::string_view whole = html.substr(token.begin, token.end - token.begin);
    switch (token.kind) {
      case HtmlTokenKind::start_tag:
        append_clean_start_tag(out, html, token);
        break;
      case HtmlTokenKind::end_tag:
      // HTML reads "</" followed by a space as the start of a comment, not as an end tag. "</ br
      // >" can therefore arrive as a comment token, and comments need the same test.
      case HtmlTokenKind::comment:
        if (!is_void_end_tag(whole)) {
          out.append(whole);
        }
        break;
      default:
        out.append(whole);
        break;
    }
  }
  return out;
}

std::vector<EpubChapter> split_chapters_at_markers(std::string_view markdown) {
  // The document is a temporary that lives until the call has returned. That is long enough,
  // because the chapters own their text and keep nothing of it.
  return split_at_markers(MarkdownDocument(markdown));
}

std::vector<EpubChapter> split_chapters_by_h1(std::string_view markdown) {
  return split_by_h1(MarkdownDocument(markdown));
}

std::vector<EpubChapter> split_markdown_into_chapters(std::string_view markdown) {
  const MarkdownDocument document(markdown);
  if (has_marked_heading(document)) {
    // The document is parsed once and serves both ways of splitting. Should the markers yield no
    // chapter, the level 1 split takes over and supplies at least one.
    auto chapters = split_at_markers(document);
    if (!chapters.empty()) {
      return chapters;
    }
  }
  return split_by_h1(document);
}

std::vector<std::string> confined_picture_references(std::string_view html) {
  std::vector<std::string> references;
  re2::StringPiece input(html.data(), html.size());
  std::string reference;
  // Each call moves `input` past the match and stores group 1 in `reference`. References come in
  // order of appearance, and one used twice is listed twice.
  while (RE2::FindAndConsume(&input, picture_reference_pattern(), &reference)) {
    if (is_confined_reference(reference)) {
      references.push_back(reference);
    }
  }
  return references;
}

namespace {

// Far above any picture a book holds.
constexpr size_t kMaxPictureBytes = size_t{256} << 20;

// Each distinct reference of `html` once, with the bytes `read` finds for it
// (none: left out, `read` having said why).
template <typename Read>
ImageResources collect_pictures(std::string_view html, Read read) {
  ImageResources resources;
  auto log = logger(kLoggerName);
  re2::StringPiece input(html.data(), html.size());
  std::string reference;
  while (RE2::FindAndConsume(&input, picture_reference_pattern(), &reference)) {
    if (resources.count(reference) != 0) {
      continue;  // the same file again: neither read nor re-encoded a second time
    }
    std::optional<std::string> bytes = read(reference, *log);
    // Nothing is noted for a picture that could not be had, so a second mention of it calls `read`
    // again and logs again.
    if (!bytes) {
      continue;
    }
    const std::string extension = file_extension(reference);
    ImageResource resource{std::move(*bytes), media_type_for(extension)};
    if (extension == "webp") {
      WebpConversion conversion = convert_webp_to_jpeg(resource.bytes);
      // When the conversion does not succeed, the WebP bytes are kept with their own media type,
      // and book_path_for then leaves the name as it is.
      if (conversion.converted) {
        resource = {std::move(conversion.bytes), "image/jpeg"};
      }
    }
    resources[reference] = std::move(resource);
    log->debug("Collected image resource: {}", reference);
  }
  return resources;
}

}  // namespace

ImageResources collect_image_resources(const std::filesystem::path& markdown_dir,
                                       std::string_view html) {
  // The key stays the reference as written in the HTML, not the resolved path, since later steps
  // look pictures up by that text.
  return collect_pictures(
      html, [&](const std::string& reference, auto& log) -> std::optional<std::string> {
        const std::filesystem::path resolved = markdown_dir / reference;
        std::string bytes;
        // Checked and read by one open: a link at any part leaves the folder
        // as ".." would, and a FIFO or a device would never end.
        const std::error_code error =
            is_confined_reference(reference)
                ? read_regular_file_beneath(markdown_dir, reference, kMaxPictureBytes, bytes)
                : std::make_error_code(std::errc::no_such_file_or_directory);
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
            is_foreign_entry(error)) {
          log.warn("Image file not found: {}", resolved.string());
          return std::nullopt;
        }
        if (error) {
          log.warn("Failed to read image file: {}", resolved.string());
          return std::nullopt;
        }
        return bytes;
      });
}

ImageResources collect_image_resources(std::map<std::string, std::string> given,
                                       std::string_view html) {
  return collect_pictures(
      html, [&](const std::string& reference, auto& log) -> std::optional<std::string> {
        // The caller's keys must equal the reference as it stands in the HTML; nothing is
        // normalised, so "./a.png" does not find "a.png".
        const auto found = given.find(reference);
        if (found == given.end()) {
          log.warn("Image file not found: {}", reference);
          return std::nullopt;
        }
        return std::move(found->second);  // each reference is collected once
      });
}

const RE2& link_tag_pattern() {
  // White space is required after the "a", which keeps "<abbr>" and "<article>" out. There is no
  // capturing group, so the rewriter's last argument is always empty.
  static const RE2 pattern(R"re(<a\s[^>]*>)re");
  return pattern;
}

const RE2& href_attribute() {
  static const RE2 pattern(R"re(\shref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return pattern;
}

bool is_picture_name(std::string_view reference) {
  const std::string extension = file_extension(reference);
  return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" ||
         extension == "svg" || extension == "webp";
}

// A link to a local picture the book does not hold keeps its text but loses
// its target.
std::string drop_missing_link_targets(std::string_view html, const ImageResources& in_book) {
  return replace_each(link_tag_pattern(), html,
                      [&](std::string& out, std::string_view tag, std::string_view) {
                        std::array<re2::StringPiece, 4> groups;
                        if (!href_attribute().Match(re2::StringPiece(tag.data(), tag.size()), 0,
                                                    tag.size(), RE2::UNANCHORED, groups.data(),
                                                    static_cast<int>(groups.size()))) {
                          out.append(tag);
                          return;
                        }
                        std::string_view target;
                        for (size_t g = 1; g < groups.size(); ++g) {
                          if (groups[g].data() != nullptr) {
                            target = std::string_view(groups[g].data(), groups[g].size());
                          }
                        }
                        // Three kinds of link keep their target here: those with a colon, which
                        // have a scheme or a drive and do not mean a file beside the book's text;
                        // those not named like a picture; and those to a picture the book holds.
                        if (contains(target, ":") || !is_picture_name(target) ||
                            in_book.count(std::string(target)) != 0) {
                          out.append(tag);
                          return;
                        }
                        // The match includes the white space before href, so cutting it out leaves
                        // the rest well spaced: <a href="gone.png" class="x"> becomes <a
                        // class="x">. The element itself stays, and with it the closing tag still
                        // has its partner.
                        const size_t start = static_cast<size_t>(groups[0].data() - tag.data());
                        out.append(tag.substr(0, start));
                        out.append(tag.substr(start + groups[0].size()));
                      });
}

std::string drop_missing_pictures(std::string_view html, const ImageResources& in_book) {
  std::string text(html);
  // The plain searches here and below spare chapters without links or pictures the slower pass
  // with a regular expression.
  if (contains(text, "<a ")) {
    text = drop_missing_link_targets(text, in_book);
  }
  if (!contains(text, "<img")) {
    return text;
  }
  return replace_each(
      image_tag_pattern(), text, [&](std::string& out, std::string_view tag, std::string_view) {
        const auto source = attribute_value(tag, source_attribute());
        // `in_book` is keyed by the references as first written, so this must run before
        // rename_picture_references changes them. Pictures embedded as "data:" need no file and
        // stay.
        if (source && (source->starts_with("data:") || in_book.count(std::string(*source)) != 0)) {
          out.append(tag);
          return;
        }
        // The alternative text takes the picture's place as ordinary text. Without an alt
        // attribute the tag disappears and leaves nothing behind.
        if (const auto alt = attribute_value(tag, alt_attribute())) {
          out.append(attribute_as_text(*alt));
        }
      });
}

namespace {

// The cover's kind by its name's extension: the media type and the
// extension of its name in the book.
Result<std::pair<std::string, std::string>> cover_kind(const std::string& cover_path) {
  std::string extension = file_extension(cover_path);
  // Only ASCII letters are lowered, independent of the locale. "Front.JPEG" thus ends as
  // "image/jpeg" with the extension "jpg", so both JPEG spellings share one name in the book.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string media_type;
  if (extension == "jpg" || extension == "jpeg") {
    media_type = "image/jpeg";
    extension = "jpg";
  } else if (extension == "png") {
    media_type = "image/png";
  } else if (extension == "gif") {
    media_type = "image/gif";
  } else if (extension == "webp") {
    media_type = "image/webp";
  } else {
    return BookBuilderError::file("Unsupported EPUB cover image format");
  }
  return std::pair{std::move(media_type), std::move(extension)};
}

Result<void> add_opened_cover(EpubContainer& container, const std::string& extension,
                              std::istream& file, const std::string& media_type) {
  // The name inside the book is always "cover." and the extension; the user's file name is not
  // carried over.
  if (auto added = container.add_cover_image("cover." + extension, file, media_type); !added) {
    return BookBuilderError::generation(
        fmt::format("Failed to add cover image: {}", added.error().message()));
  }
  return {};
}

}  // namespace

Result<void> add_epub_cover(EpubContainer& container, const std::string& cover_path,
                            const std::string& cover_bytes) {
  // The path serves only to tell the picture's kind from its extension; it is not opened, and the
  // content comes from `cover_bytes`.
  auto kind = cover_kind(cover_path);
  if (!kind) {
    return std::move(kind).error();
  }
  std::istringstream file(cover_bytes);
  return add_opened_cover(container, kind->second, file, kind->first);
}

Result<void> add_epub_cover(EpubContainer& container, const std::string& cover_path) {
  auto kind = cover_kind(cover_path);
  if (!kind) {
    return std::move(kind).error();
  }
  std::error_code error;
  // On some systems a directory opens as a stream and fails only on reading, so it is ruled out
  // first. The overload with an error code does not throw: a path that does not exist gives false
  // here and is reported by the open below.
  if (std::filesystem::is_directory(cover_path, error)) {
    return BookBuilderError::file(
        fmt::format("Failed to open cover image: {}",
                    std::make_error_code(std::errc::is_a_directory).message()));
  }
  // Cleared so that a value left by some earlier call is not reported as the reason. If the open
  // fails without setting errno, ENOENT takes its place.
  errno = 0;
  // Plain read: the cover a caller outside the application names; the
  // application hands the bytes it read (cover_image_bytes).
  std::ifstream file(cover_path, std::ios::binary);
  if (!file) {
    const int code = errno != 0 ? errno : ENOENT;
    return BookBuilderError::file(fmt::format(
        "Failed to open cover image: {}", std::error_code(code, std::system_category()).message()));
  }
  return add_opened_cover(container, kind->second, file, kind->first);
}

// The whole book is built in memory before the output file is touched, so an error in the input, a
// picture or the container leaves no half-written EPUB, at most a newly created output folder.
// Unusable input and trouble on disk are reported as File errors, failing container steps as
// Generation errors. `options` is taken by value because its text and picture bytes are moved out
// of it.
Result<std::string> generate_epub(const std::string& markdown_path, const std::string& book_title,
                                  const std::string& output_filename, bool include_math_css,
                                  const EpubOutputSettings& settings, EpubOptions options) {
  auto log = logger(kLoggerName);
  // The title comes from the user or a file name; what XML cannot hold would
  // leave the package, the navigation and every chapter unreadable.
  const std::string title = xml_safe_text(book_title);
  std::string markdown;
  if (options.markdown_text) {
    markdown = std::move(*options.markdown_text);
    // Plain read: the markdown a caller outside the application names; the
    // application hands its text (markdown_text).
  } else if (const std::error_code error = read_file_bytes(markdown_path, markdown)) {
    return BookBuilderError::file(fmt::format("Failed to read markdown file: {}", error.message()));
  }
  // The parser would quietly replace broken bytes; a file in another encoding
  // is refused instead of turned into a book of replacement characters.
  if (!is_valid_utf8(markdown)) {
    return BookBuilderError::file(
        "Failed to read markdown file: stream did not contain valid UTF-8");
  }
  log->info("Input markdown file size: {} bytes ({} KB)", markdown.size(), markdown.size() / 1024);

  const std::filesystem::path source(markdown_path);
  // Checked even when the text came with the options, so `markdown_path` has to name something in
  // either case.
  if (source.empty() || source == source.root_path()) {
    return BookBuilderError::file("Could not get markdown file directory");
  }
  const std::filesystem::path markdown_dir = source.parent_path();

  std::vector<EpubChapter> chapters = split_markdown_into_chapters(markdown);
  // Titles come from the Markdown's words and go into the navigation as well as the chapter
  // documents, so they are cleaned once here, before either uses them.
  for (auto& chapter : chapters) {
    chapter.title = xml_safe_text(chapter.title);
  }
  log->info("Split content into {} chapters", chapters.size());
  bool marks_blocks = false;
  const BookVoice voice = book_voice(chapters, marks_blocks);
  log->info("Book language: {}, read {}", voice.language,
            voice.direction == TextDirection::right_to_left ? "right to left" : "left to right");

  std::error_code dir_error;
  std::filesystem::create_directories(settings.output_dir, dir_error);
  if (dir_error) {
    return BookBuilderError::file(
        fmt::format("Failed to create output directory: {}", dir_error.message()));
  }
  const std::filesystem::path output_path =
      std::filesystem::path(settings.output_dir) / output_filename;

  std::string stylesheet = assemble_stylesheet(include_math_css, options.additional_css);

  EpubContainer container;
  container.set_epub_version(3);
  if (auto status = container.set_metadata("title", title); !status) {
    return BookBuilderError::generation(
        fmt::format("Failed to set title: {}", status.error().message()));
  }
  if (auto status = container.set_metadata("generator", std::string(kGenerator)); !status) {
    return BookBuilderError::generation(
        fmt::format("Failed to set generator: {}", status.error().message()));
  }
  if (options.author) {
    const std::string safe_author = xml_safe_text(*options.author);
    // The trimmed view points into `safe_author`, which must stay alive beside it. An author of
    // nothing but white space is left out instead of being written as an empty entry.
    const std::string_view author = trim_unicode(safe_author);
    if (!author.empty()) {
      if (auto status = container.set_metadata("author", std::string(author)); !status) {
        return BookBuilderError::generation(
            fmt::format("Failed to set author: {}", status.error().message()));
      }
    }
  }
  container.set_language(voice.language);
  container.set_direction(voice.direction);

  // The cover and the style sheet go in before any picture. is_reserved_path can then recognise
  // their names when the pictures are placed further down.
  if (options.cover_image_path) {
    auto added = options.cover_image_bytes ? add_epub_cover(container, *options.cover_image_path,
                                                            *options.cover_image_bytes)
                                           : add_epub_cover(container, *options.cover_image_path);
    if (!added) {
      return std::move(added).error();
    }
  }
  if (auto status = container.set_stylesheet(std::move(stylesheet)); !status) {
    return BookBuilderError::generation(
        fmt::format("Failed to add stylesheet: {}", status.error().message()));
  }

  // Collecting from all chapters at once means that a picture used in several of them is read and
  // converted a single time.
  std::string joined;
  for (const auto& chapter : chapters) {
    joined += chapter.html;
  }
  ImageResources resources =
      options.picture_bytes ? collect_image_resources(std::move(*options.picture_bytes), joined)
                            : collect_image_resources(markdown_dir, joined);
  joined.clear();
  log->info("Collected {} image resources", resources.size());
  for (auto& chapter : chapters) {
    chapter.html = drop_missing_pictures(chapter.html, resources);
  }
  // Where each link leads is known only now that the chapters' files are: a
  // book must not point at what it does not hold.
  BookTargets targets;
  if (options.include_title_page) {
    // Listed as a document without any ids, so the page itself is a known target but no place
    // inside it is.
    targets.documents.try_emplace(std::string(kTitlePageFile));
  }
  for (size_t i = 0; i < chapters.size(); ++i) {
    targets.documents.emplace(chapter_file_name(i), element_ids(chapters[i].html));
  }
  // A second loop, because a chapter may link to a later one: the ids of all chapters must be
  // known before the first link is judged.
  for (size_t i = 0; i < chapters.size(); ++i) {
    chapters[i].html = drop_dead_links(chapters[i].html, chapter_file_name(i), targets);
  }
  std::map<std::string, std::string> renamed;  // reference -> its path in the book
  for (auto& [reference, resource] : resources) {
    std::string path = book_path_for(reference, resource);
    // A picture named like one of the book's own files (say "cover.png" beside
    // a cover) moves aside instead of failing the book.
    while (container.is_reserved_path(path)) {
      path.insert(0, "pictures/");
    }
    if (auto status = container.add_resource(path, std::move(resource.bytes), resource.media_type);
        !status) {
      return BookBuilderError::generation(
          fmt::format("Failed to add resource {}: {}", reference, status.error().message()));
    }
    if (path != reference) {
      renamed.emplace(reference, std::move(path));
    }
  }
  // Must happen before the chapters are rendered below, since rendering copies their HTML into the
  // finished documents.
  if (!renamed.empty()) {
    for (auto& chapter : chapters) {
      chapter.html = rename_picture_references(chapter.html, renamed);
    }
  }

  if (options.include_title_page) {
    if (auto status =
            container.add_content({std::string(kTitlePageFile), render_title_page(title, voice),
                                   std::string("Title Page"), 1, true, true});
        !status) {
      return BookBuilderError::generation(
          fmt::format("Failed to add title page: {}", status.error().message()));
    }
  }
  for (size_t i = 0; i < chapters.size(); ++i) {
    const EpubChapter& chapter = chapters[i];
    // A document's title may not be empty; an untitled chapter is titled
    // after the book (it still gets no table-of-contents entry).
    ContentDocument document{
        chapter_file_name(i),
        render_chapter_document(
            chapter.title.empty() ? title : chapter.title,
            marks_blocks ? mark_block_directions(chapter.html, voice.direction) : chapter.html,
            voice),
        std::nullopt, chapter.level, false};
    // Tests the chapter's own title, not the substitute used above, so the book's title does not
    // turn up as the entry of an untitled chapter.
    if (!chapter.title.empty()) {
      document.toc_title = chapter.title;
    }
    if (auto status = container.add_content(std::move(document)); !status) {
      return BookBuilderError::generation(
          fmt::format("Failed to add chapter {}: {}", i + 1, status.error().message()));
    }
  }

  std::string book;
  if (auto status = container.generate(book); !status) {
    return BookBuilderError::generation(
        fmt::format("Failed to generate EPUB: {}", status.error().message()));
  }
  // Books whose writes were cut off left their temporaries here; a write
  // that still runs keeps its own.
  const std::filesystem::path output_folder =
      output_path.has_parent_path() ? output_path.parent_path() : std::filesystem::path(".");
  remove_abandoned_book_temporaries(output_folder);
  std::filesystem::path written_path = output_path;
  // With `next_name` the book goes to a new file and a further name is asked for on each later
  // attempt: attempt 1 uses `output_filename`, attempt 2 calls next_name(2). The file may
  // therefore end up under another name, which is why the path is taken from the result and
  // returned. Without it, the book is written to `output_path` itself.
  if (settings.next_name) {
    const auto name_for = [&](unsigned attempt) {
      return attempt == 1 ? output_filename : settings.next_name(attempt);
    };
    auto written = write_new_file_atomic(output_folder, book, name_for, settings.own_file,
                                         settings.before_publish, settings.keep_refused_temporary);
    if (!written) {
      return BookBuilderError::file(
          fmt::format("Failed to write EPUB file: {}", written.error().message()));
    }
    written_path = std::move(written).value();
  } else if (auto written = write_file_atomic(output_path, book); !written) {
    return BookBuilderError::file(
        fmt::format("Failed to write EPUB file: {}", written.error().message()));
  }
  std::error_code size_error;
  const auto size = std::filesystem::file_size(written_path, size_error);
  // The book is already written, so a size that cannot be read is no failure; the log then shows 0
  // bytes.
  const uintmax_t bytes = size_error ? 0 : size;
  log->info("EPUB file created successfully: {} (size: {} bytes, {} KB)", written_path.string(),
            bytes, bytes / 1024);
  return written_path.string();
}

}  // namespace brevane
