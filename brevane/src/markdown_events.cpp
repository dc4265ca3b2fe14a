/*
 * Parses Markdown with cmark-gfm into a flat list of enter and exit events and renders ranges of
 * it as XHTML. The constructor works in a fixed order: parse, join text nodes, take attributes off
 * the headings, list the events, then judge the raw HTML found among them. Results are kept in
 * maps keyed by node pointer, so nodes must not be freed once the events are listed. Rendering
 * sends a range through a writer that keeps a stack of open nodes and closes what the range leaves
 * open.
 */
#include "markdown_events.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace brevane {
namespace {

// Spelled out rather than using isspace, which depends on the locale and is undefined for negative
// char values such as UTF-8 bytes.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result points into the argument's memory and lives no longer than it.
std::string_view trim_end_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Copies plain runs in one go; `start` is the first byte not yet copied. For "a<b" the "<" at 1
// appends "a" and "&lt;" and moves start to 2, and the last line appends "b".
void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* replacement = nullptr;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      default:
        // Goes on with the for loop, so a plain character only lengthens the current run.
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(replacement);
    start = i + 1;
  }
  out.append(text.substr(start));
}

// URLs keep their reserved characters; characters that may not stand in an
// attribute or a URL are percent-encoded. Non-ASCII bytes stay as written.
void append_escaped_href(std::string& out, std::string_view url) {
  // "%" is not in the list, so a URL that already has "%20" is not encoded a second time; a raw
  // space becomes "%20".
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  for (char c : url) {
    // char may be signed; without the cast a UTF-8 byte would be negative, count as below 0x20 and
    // be encoded.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&') {
      out.append("&amp;");
    } else if (byte < 0x20 || byte == 0x7f || kUnsafe.find(c) != std::string_view::npos) {
      out.append(fmt::format("%{:02X}", byte));
    } else {
      out.push_back(c);
    }
  }
}

// Takes the ASCII part of XML's names only. Colons pass here; is_declared_attribute_name decides
// which prefixes may stand before them.
bool is_xml_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  auto start_ok = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  if (!start_ok(name.front())) {
    return false;
  }
  for (char c : name) {
    if (!start_ok(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A chapter document declares only the xml and epub prefixes, and namespace
// declarations of its own would move the heading out of XHTML.
bool is_declared_attribute_name(std::string_view name) {
  // "epub:type" passes. "xlink:href" and "xmlns:x" fail on the prefix, "epub:" on the empty local
  // part, and "xml:a:b" on its second colon.
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    return name != "xmlns";
  }
  const std::string_view prefix = name.substr(0, colon);
  const std::string_view local = name.substr(colon + 1);
  return (prefix == "epub" || prefix == "xml") && !local.empty() &&
         local.find(':') == std::string_view::npos;
}

// Only a matching pair is taken off. The length check keeps a lone quote from counting as both
// ends.
std::string_view strip_quotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The registration is global to the process, and documents may be built on several threads;
// call_once lets one do it while the others wait.
void ensure_extensions_registered() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// Core types are matched by number. Extension types reach the default branch and are matched by
// name below.
MarkdownNodeKind classify(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
      return MarkdownNodeKind::Document;
    case CMARK_NODE_PARAGRAPH:
      return MarkdownNodeKind::Paragraph;
    case CMARK_NODE_HEADING:
      return MarkdownNodeKind::Heading;
    case CMARK_NODE_BLOCK_QUOTE:
      return MarkdownNodeKind::BlockQuote;
    case CMARK_NODE_LIST:
      return MarkdownNodeKind::List;
    case CMARK_NODE_ITEM:
      return MarkdownNodeKind::Item;
    case CMARK_NODE_CODE_BLOCK:
      return MarkdownNodeKind::CodeBlock;
    case CMARK_NODE_HTML_BLOCK:
      return MarkdownNodeKind::HtmlBlock;
    case CMARK_NODE_THEMATIC_BREAK:
      return MarkdownNodeKind::ThematicBreak;
    case CMARK_NODE_TEXT:
      return MarkdownNodeKind::Text;
    case CMARK_NODE_SOFTBREAK:
      return MarkdownNodeKind::SoftBreak;
    case CMARK_NODE_LINEBREAK:
      return MarkdownNodeKind::LineBreak;
    case CMARK_NODE_CODE:
      return MarkdownNodeKind::Code;
    case CMARK_NODE_HTML_INLINE:
      return MarkdownNodeKind::HtmlInline;
    case CMARK_NODE_EMPH:
      return MarkdownNodeKind::Emphasis;
    case CMARK_NODE_STRONG:
      return MarkdownNodeKind::Strong;
    case CMARK_NODE_LINK:
      return MarkdownNodeKind::Link;
    case CMARK_NODE_IMAGE:
      return MarkdownNodeKind::Image;
    default:
      break;
  }
  // Extension node types are assigned at registration; their names are fixed.
  const char* name = cmark_node_get_type_string(node);
  if (name == nullptr) {
    return MarkdownNodeKind::Other;
  }
  if (std::strcmp(name, "table") == 0) {
    return MarkdownNodeKind::Table;
  }
  // Header and body rows share one kind; is_header_row tells them apart when tags are written.
  if (std::strcmp(name, "table_row") == 0 || std::strcmp(name, "table_header") == 0) {
    return MarkdownNodeKind::TableRow;
  }
  if (std::strcmp(name, "table_cell") == 0) {
    return MarkdownNodeKind::TableCell;
  }
  if (std::strcmp(name, "strikethrough") == 0) {
    return MarkdownNodeKind::Strikethrough;
  }
  return MarkdownNodeKind::Other;
}

// cmark sends no exit event for these nodes. The writer must not put them on its stack, as nothing
// would take them off again.
bool is_leaf(MarkdownNodeKind kind) {
  switch (kind) {
    case MarkdownNodeKind::Text:
    case MarkdownNodeKind::SoftBreak:
    case MarkdownNodeKind::LineBreak:
    case MarkdownNodeKind::Code:
    case MarkdownNodeKind::HtmlInline:
    case MarkdownNodeKind::CodeBlock:
    case MarkdownNodeKind::HtmlBlock:
    case MarkdownNodeKind::ThematicBreak:
      return true;
    default:
      return false;
  }
}

// Paragraph is not in the list: in a tight list its text follows "<li>" directly, and a line break
// would come between them.
bool starts_block(MarkdownNodeKind kind) {
  switch (kind) {
    case MarkdownNodeKind::Heading:
    case MarkdownNodeKind::BlockQuote:
    case MarkdownNodeKind::List:
    case MarkdownNodeKind::CodeBlock:
    case MarkdownNodeKind::ThematicBreak:
    case MarkdownNodeKind::Table:
      return true;
    default:
      return false;
  }
}

// A task item has the ordinary item type, so classify gives Item; only the type name, which the
// extension supplies, shows the difference.
bool is_task_item(cmark_node* item) {
  const char* name = cmark_node_get_type_string(item);
  return name != nullptr && std::strcmp(name, "tasklist") == 0;
}

// Only a paragraph directly in an item counts. One in a block quote inside that item has the quote
// as its parent and keeps its "<p>".
bool in_tight_list(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) {
    return false;
  }
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

// Accepts null, so callers can pass the previous sibling of a first row.
bool is_header_row(cmark_node* row) {
  return row != nullptr && cmark_gfm_extensions_get_table_row_is_header(row) != 0;
}

}  // namespace

// Splits the text between the braces at blanks: "#a .b k=v" gives the id "a", the class "b" and
// the pair k, v. A later id replaces an earlier one, while classes add up. Names are not checked
// here; enter_heading does that when it writes them.
HeadingAttributes parse_heading_attributes(std::string_view block) {
  HeadingAttributes result;
  size_t pos = 0;
  while (pos < block.size()) {
    while (pos < block.size() && is_ascii_space(block[pos])) {
      ++pos;
    }
    size_t end = pos;
    while (end < block.size() && !is_ascii_space(block[end])) {
      ++end;
    }
    std::string_view token = block.substr(pos, end - pos);
    pos = end;
    // Drops a lone "#" or "." and the empty token that trailing blanks leave. pos has already
    // moved to the end of the token, so the loop still advances.
    if (token.size() < 2) {
      continue;
    }
    if (token.front() == '#') {
      result.id = std::string(token.substr(1));
    } else if (token.front() == '.') {
      result.classes.emplace_back(token.substr(1));
    } else {
      const size_t equals = token.find('=');
      if (equals == std::string_view::npos) {
        // A bare name gets an empty value, since XML has no attribute without one.
        result.attributes.emplace_back(std::string(token), std::string());
      } else {
        // Splits at the first "=", so "k=a=b" gives the value "a=b".
        result.attributes.emplace_back(std::string(token.substr(0, equals)),
                                       std::string(strip_quotes(token.substr(equals + 1))));
      }
    }
  }
  return result;
}

// Owns the syntax tree and what was worked out about its nodes. The node pointers in the maps, and
// those in the events, are valid only while root lives.
struct MarkdownDocument::Impl {
  cmark_node* root = nullptr;
  std::string source;
  std::vector<size_t> line_starts;  // byte offset of each source line
  std::unordered_map<const cmark_node*, HeadingAttributes> heading_attributes;
  std::unordered_map<const cmark_node*, JudgedMarkup> raw_markup;
  // heading_attributes returns a reference to this for headings without an entry, so it has to
  // live as long as the document.
  HeadingAttributes empty;

  ~Impl() {
    if (root != nullptr) {
      // Freeing the root frees the whole tree.
      cmark_node_free(root);
    }
  }

  // cmark-gfm has no heading attributes: take a trailing "{...}" off the
  // heading's last text piece.
  void extract_heading_attributes() {
    cmark_iter* iter = cmark_iter_new(root);
    // Headings are collected first and changed afterwards, since the changes free nodes and would
    // leave a running iterator on freed memory.
    std::vector<cmark_node*> headings;
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter);
      // A heading is met on enter and on exit; taking only the enter lists it once.
      if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING) {
        headings.push_back(node);
      }
    }
    cmark_iter_free(iter);
    for (cmark_node* heading : headings) {
      cmark_node* last = cmark_node_last_child(heading);
      // Attributes count only when plain text ends the heading; braces inside a final code span or
      // link are left alone.
      if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) {
        continue;
      }
      const char* literal = cmark_node_get_literal(last);
      std::string_view text = trim_end_ascii(literal == nullptr ? "" : literal);
      if (text.empty() || text.back() != '}') {
        continue;
      }
      // Takes the last "{", so earlier braces stay in the heading. For "Intro {#a .b}", open is 6
      // and the size 13, so the block is the 5 bytes "#a .b" and the head is "Intro".
      const size_t open = text.rfind('{');
      if (open == std::string_view::npos) {
        continue;
      }
      heading_attributes[heading] =
          parse_heading_attributes(text.substr(open + 1, text.size() - open - 2));
      // A copy, because `text` points into the node's own string, which the calls below free or
      // replace.
      const std::string head(trim_end_ascii(text.substr(0, open)));
      // Nothing is left of this piece, as in "*Intro* {#a}", where the last text is only a blank
      // and the block. The node goes, so that no empty text remains.
      if (head.empty()) {
        cmark_node_free(last);  // also unlinks it
        // Blanks before the block belong to it, also across pieces.
        cmark_node* previous = cmark_node_last_child(heading);
        if (previous != nullptr && cmark_node_get_type(previous) == CMARK_NODE_TEXT) {
          const char* prev_literal = cmark_node_get_literal(previous);
          const std::string trimmed(trim_end_ascii(prev_literal == nullptr ? "" : prev_literal));
          if (trimmed.empty()) {
            cmark_node_free(previous);
          } else {
            cmark_node_set_literal(previous, trimmed.c_str());
          }
        }
      } else {
        cmark_node_set_literal(last, head.c_str());
      }
    }
  }
};

MarkdownDocument::MarkdownDocument(std::string_view markdown) : impl_(std::make_unique<Impl>()) {
  ensure_extensions_registered();
  // With this option only "~~" strikes text out; a single "~" stays as it is.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, extension);
    }
  }
  // Kept because is_autolink looks at the source long after the caller's view may be gone.
  impl_->source.assign(markdown);
  impl_->line_starts.push_back(0);
  for (size_t i = 0; i < markdown.size(); ++i) {
    // A line ends at "\n", or at a "\r" that no "\n" follows, so "\r\n" counts once: "a\r\nb"
    // gives the starts 0 and 3. The count has to agree with cmark's line numbers, which index this
    // list.
    if (markdown[i] == '\n' ||
        (markdown[i] == '\r' && (i + 1 == markdown.size() || markdown[i + 1] != '\n')))
      impl_->line_starts.push_back(i + 1);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  impl_->root = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  // The parser can split running text into several nodes; joined, a heading's "{...}" lies in one
  // piece, where the next step looks for it.
  cmark_consolidate_text_nodes(impl_->root);
  // Must run before the events are listed: it frees nodes, and an event would keep a pointer to
  // them.
  impl_->extract_heading_attributes();

  cmark_iter* iter = cmark_iter_new(impl_->root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const MarkdownNodeKind kind = classify(node);
    // The document node gets no event, so index 0 is the start of the first block.
    if (kind == MarkdownNodeKind::Document) {
      continue;
    }
    events_.push_back({node, kind, ev == CMARK_EVENT_ENTER});
  }
  cmark_iter_free(iter);
  // Reads events_, so it comes last.
  judge_raw_html();
}

// Inline HTML pairs among the pieces of one parent (a paragraph, a heading,
// a cell, an emphasis), so an element stays within what holds it; an HTML
// block is judged alone.
void MarkdownDocument::judge_raw_html() {
  // A vector keeps the groups in document order. group_of holds indices rather than pointers,
  // since the vector moves its elements as it grows.
  std::vector<std::pair<const cmark_node*, std::vector<cmark_node*>>> inline_groups;
  std::unordered_map<const cmark_node*, size_t> group_of;
  for (const MarkdownEvent& event : events_) {
    if (event.kind == MarkdownNodeKind::HtmlBlock) {
      const std::string_view piece = text(event);
      // One piece goes in, so the one verdict is at the front.
      impl_->raw_markup[event.node] =
          std::move(judge_raw_markup(std::span(&piece, 1), RawMarkupScope::block).front());
    } else if (event.kind == MarkdownNodeKind::HtmlInline) {
      const cmark_node* parent = cmark_node_parent(event.node);
      // The size is read before the push below, so a new parent gets the index its group is about
      // to have.
      const auto [at, added] = group_of.try_emplace(parent, inline_groups.size());
      if (added)
        inline_groups.push_back({parent, {}});
      inline_groups[at->second].second.push_back(event.node);
    }
  }
  for (const auto& [parent, nodes] : inline_groups) {
    std::vector<std::string_view> pieces;
    pieces.reserve(nodes.size());
    for (cmark_node* node : nodes) {
      const char* literal = cmark_node_get_literal(node);
      // A missing literal still gives an empty piece, which keeps pieces and nodes at the same
      // index for the loop that stores the verdicts.
      pieces.emplace_back(literal == nullptr ? "" : literal);
    }
    // The pieces of one parent are judged together, so that an opening tag can find its end tag in
    // a later piece.
    auto judged = judge_raw_markup(pieces, RawMarkupScope::paragraph);
    for (size_t i = 0; i < nodes.size(); ++i)
      impl_->raw_markup[nodes[i]] = std::move(judged[i]);
  }
}

// The parser keeps no mark of an autolink: an autolink is a link whose one
// text is its address (an e-mail address's with "mailto:" before it) and
// which the source writes in angle brackets at the link's own place. The
// parser's lines are right, but its columns fall behind on a paragraph's
// later lines (it drops their indentation) and never run ahead, so the link's
// words are the first of them on its line at or after the text's column.
bool MarkdownDocument::is_autolink(const MarkdownEvent& event) const {
  if (event.kind != MarkdownNodeKind::Link)
    return false;
  cmark_node* child = cmark_node_first_child(event.node);
  // First and last child being the same node means exactly one child.
  if (child == nullptr || child != cmark_node_last_child(event.node) ||
      cmark_node_get_type(child) != CMARK_NODE_TEXT)
    return false;
  const char* title = cmark_node_get_title(event.node);
  // An autolink cannot carry a title, so a link with one was written in the long form.
  if (title != nullptr && *title != '\0')
    return false;
  const std::string_view words = text({child, MarkdownNodeKind::Text, true});
  const char* url_text = cmark_node_get_url(event.node);
  const std::string_view url = url_text == nullptr ? std::string_view() : url_text;
  // "mailto:" has 7 characters; what follows it must equal the text exactly.
  if (words.empty() || (url != words && !(url.starts_with("mailto:") && url.substr(7) == words)))
    return false;
  const int line = cmark_node_get_start_line(child);
  const int column = cmark_node_get_start_column(child);
  // cmark counts lines and columns from 1, so a 0 means that no place is known. The upper bound
  // protects the index into line_starts.
  if (line < 1 || column < 1 || static_cast<size_t>(line) > impl_->line_starts.size())
    return false;
  const std::string_view source = impl_->source;
  const size_t line_start = impl_->line_starts[static_cast<size_t>(line) - 1];
  // The end is the start of the next line, or the end of the source for the last one.
  const size_t line_end = static_cast<size_t>(line) < impl_->line_starts.size()
                              ? impl_->line_starts[static_cast<size_t>(line)]
                              : source.size();
  // Cutting the source at line_end keeps the search on this line while offsets still count from
  // the start of the source. min keeps the starting point within the line.
  const size_t at =
      source.substr(0, line_end)
          .find(words, std::min(line_start + static_cast<size_t>(column) - 1, line_end));
  // Both brackets must touch the words on the same line. A link written as [u](u) has "[" before
  // its text and fails here.
  return at != std::string_view::npos && at > line_start && source[at - 1] == '<' &&
         at + words.size() < line_end && source[at + words.size()] == '>';
}

// Null for events that are not raw HTML. The pointer leads into the map and stays valid as long as
// the document.
const JudgedMarkup* MarkdownDocument::raw_markup(const MarkdownEvent& event) const {
  auto it = impl_->raw_markup.find(event.node);
  return it == impl_->raw_markup.end() ? nullptr : &it->second;
}

// True for an HTML block of phrasing content with some text in it, which needs a paragraph around
// it. A block whose text is blank is left out, so it makes no empty paragraph.
bool MarkdownDocument::is_prose_block(const MarkdownEvent& event) const {
  if (event.kind != MarkdownNodeKind::HtmlBlock)
    return false;
  const JudgedMarkup* judged = raw_markup(event);
  return judged != nullptr && judged->phrasing_only && !trim_end_ascii(judged->text).empty();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
MarkdownDocument::~MarkdownDocument() = default;

bool MarkdownDocument::is_leaf_event(const MarkdownEvent& event) {
  return is_leaf(event.kind);
}

// cmark gives 0 for a node that is not a heading.
int MarkdownDocument::heading_level(const MarkdownEvent& event) {
  return cmark_node_get_heading_level(event.node);
}

// Points into the tree, so the view is valid as long as the document. Kinds without a literal give
// an empty view.
std::string_view MarkdownDocument::text(const MarkdownEvent& event) {
  const char* literal = cmark_node_get_literal(event.node);
  return literal == nullptr ? std::string_view() : std::string_view(literal);
}

const HeadingAttributes& MarkdownDocument::heading_attributes(const MarkdownEvent& event) const {
  auto it = impl_->heading_attributes.find(event.node);
  return it == impl_->heading_attributes.end() ? impl_->empty : it->second;
}

bool MarkdownDocument::heading_has_class(const MarkdownEvent& event, std::string_view name) const {
  for (const auto& cls : heading_attributes(event).classes) {
    if (cls == name) {
      return true;
    }
  }
  return false;
}

namespace {

// Builds the markup for one range. enter writes a start tag and puts the node on open_; exit and
// finish both take nodes off and write the end through close. While image_depth_ is above zero the
// output stands inside an alt attribute, so no tags may be written.
class HtmlWriter {
 public:
  explicit HtmlWriter(const MarkdownDocument& document) : document_(document) {}

  void enter(const MarkdownEvent& event) {
    // Comes before everything else: even the line break for blocks would land in the attribute.
    if (image_depth_ > 0) {
      enter_alt_text(event);
      return;
    }
    cmark_node* node = event.node;
    if (starts_block(event.kind)) {
      // Blocks begin on a line of their own, also after a tight list item's text.
      if (!out_.empty() && out_.back() != '\n') {
        out_.push_back('\n');
      }
    }
    switch (event.kind) {
      case MarkdownNodeKind::Paragraph:
        if (!in_tight_list(node)) {
          out_.append("<p>");
        }
        break;
      case MarkdownNodeKind::Heading:
        enter_heading(event);
        break;
      case MarkdownNodeKind::BlockQuote:
        out_.append("<blockquote>\n");
        break;
      case MarkdownNodeKind::List:
        enter_list(node);
        break;
      case MarkdownNodeKind::Item:
        if (is_task_item(node)) {
          // XML needs a value for each attribute, hence disabled="disabled" rather than the bare
          // word.
          out_.append(cmark_gfm_extensions_get_tasklist_item_checked(node)
                          ? "<li class=\"task-list-item\"><input type=\"checkbox\" "
                            "disabled=\"disabled\" checked=\"checked\" />"
                          : "<li class=\"task-list-item\"><input type=\"checkbox\" "
                            "disabled=\"disabled\" />");
        } else {
          out_.append("<li>");
        }
        break;
      case MarkdownNodeKind::CodeBlock:
        write_code_block(node);
        break;
      case MarkdownNodeKind::HtmlBlock:
        write_html_block(event);
        break;
      case MarkdownNodeKind::HtmlInline:
        // The judged form is written, not the source text; without a verdict the piece is dropped.
        if (const JudgedMarkup* judged = document_.raw_markup(event))
          out_.append(judged->html);
        break;
      case MarkdownNodeKind::ThematicBreak:
        out_.append("<hr />\n");
        break;
      case MarkdownNodeKind::Table:
        out_.append("<table>\n");
        break;
      case MarkdownNodeKind::TableRow:
        if (is_header_row(node)) {
          out_.append("<thead>\n");
        } else if (!is_header_row(cmark_node_previous(node)) && cmark_node_previous(node)) {
          // a later body row
        } else {
          out_.append("<tbody>\n");
        }
        out_.append("<tr>");
        break;
      case MarkdownNodeKind::TableCell:
        enter_cell(node);
        break;
      case MarkdownNodeKind::Text:
        append_escaped(out_, MarkdownDocument::text(event));
        break;
      case MarkdownNodeKind::SoftBreak:
        out_.push_back('\n');
        break;
      case MarkdownNodeKind::LineBreak:
        out_.append("<br />\n");
        break;
      case MarkdownNodeKind::Code:
        out_.append("<code>");
        append_escaped(out_, MarkdownDocument::text(event));
        out_.append("</code>");
        break;
      case MarkdownNodeKind::Emphasis:
        out_.append("<em>");
        break;
      case MarkdownNodeKind::Strong:
        out_.append("<strong>");
        break;
      case MarkdownNodeKind::Strikethrough:
        out_.append("<del>");
        break;
      case MarkdownNodeKind::Link: {
        // The page printed the address in its angle brackets: they stay.
        if (document_.is_autolink(event))
          out_.append("&lt;");
        // The href is left without its closing quote; the title part or the final "\">" brings it.
        out_.append("<a href=\"");
        append_escaped_href(out_, nonnull(cmark_node_get_url(node)));
        const std::string_view title = nonnull(cmark_node_get_title(node));
        if (!title.empty()) {
          out_.append("\" title=\"");
          append_escaped(out_, title);
        }
        out_.append("\">");
        break;
      }
      case MarkdownNodeKind::Image:
        out_.append("<img src=\"");
        append_escaped_href(out_, nonnull(cmark_node_get_url(node)));
        // The tag stays open inside alt. The image's children fill in the text, and close adds the
        // quote, the title and " />".
        out_.append("\" alt=\"");
        break;
      default:
        break;
    }
    if (!is_leaf(event.kind)) {
      // Kinds that write no tag go on the stack too, since their exit event will come and must
      // match the top.
      open_.push_back(node);
      if (event.kind == MarkdownNodeKind::Image) {
        // Raised after the image's own tag is written, so that only what lies inside it counts as
        // alt text.
        ++image_depth_;
      }
    }
  }

  void exit(const MarkdownEvent& event) {
    if (open_.empty() || open_.back() != event.node) {
      return;  // its start lies before the slice
    }
    open_.pop_back();
    close(event.node, event.kind);
  }

  // Closes from the innermost node outwards, so the result is balanced even when the range ends in
  // mid-paragraph. The text is moved out, so the writer is not to be used afterwards.
  std::string finish() {
    while (!open_.empty()) {
      cmark_node* node = open_.back();
      open_.pop_back();
      // The stack holds only nodes, so the kind is worked out again.
      close(node, classify(node));
    }
    return std::move(out_);
  }

 private:
  // Building a string_view from a null pointer is undefined, and cmark may return null for a
  // missing string.
  static std::string_view nonnull(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
  }

  // Keeps only the words: code comes without its tags, line ends become blanks, and raw HTML is
  // left out. "![a *b*](x)" gives the alt text "a b".
  void enter_alt_text(const MarkdownEvent& event) {
    switch (event.kind) {
      case MarkdownNodeKind::Text:
      case MarkdownNodeKind::Code:
        append_escaped(out_, MarkdownDocument::text(event));
        break;
      case MarkdownNodeKind::SoftBreak:
      case MarkdownNodeKind::LineBreak:
        out_.push_back(' ');
        break;
      default:
        break;
    }
    if (!is_leaf(event.kind)) {
      open_.push_back(event.node);
      if (event.kind == MarkdownNodeKind::Image) {
        // An image inside an image's text writes no tag but is counted, so that its exit does not
        // end the outer alt.
        ++image_depth_;
      }
    }
  }

  void write_html_block(const MarkdownEvent& event) {
    const JudgedMarkup* judged = document_.raw_markup(event);
    if (judged == nullptr)
      return;
    if (!document_.is_prose_block(event)) {
      out_.append(judged->html);
      return;
    }
    out_.append("<p>");
    // The block's own line end is cut off, so that "</p>" follows the text directly.
    out_.append(trim_end_ascii(judged->html));
    out_.append("</p>\n");
  }

  void enter_heading(const MarkdownEvent& event) {
    const int level = MarkdownDocument::heading_level(event);
    out_.append(fmt::format("<h{}", level));
    const HeadingAttributes& attributes = document_.heading_attributes(event);
    if (!attributes.id.empty()) {
      out_.append(" id=\"");
      append_escaped(out_, attributes.id);
      out_.push_back('"');
    }
    if (!attributes.classes.empty()) {
      out_.append(" class=\"");
      for (size_t i = 0; i < attributes.classes.size(); ++i) {
        if (i > 0) {
          out_.push_back(' ');
        }
        append_escaped(out_, attributes.classes[i]);
      }
      out_.push_back('"');
    }
    // An attribute may stand once in a tag: the first of a repeated name wins.
    std::vector<std::string_view> written;
    for (const auto& [key, value] : attributes.attributes) {
      // Markdown cannot write a namespaced name; "epub-type" stands for
      // the EPUB structural attribute.
      const std::string_view name = key == "epub-type" ? std::string_view("epub:type") : key;
      // id and class were written above from "#" and ".", so "id=b" is dropped even when no "#"
      // was given. "{#a epub-type=x k=1 k=2}" comes out as id="a" epub:type="x" k="1".
      if (!is_xml_name(name) || !is_declared_attribute_name(name) || name == "id" ||
          name == "class" || std::find(written.begin(), written.end(), name) != written.end()) {
        continue;
      }
      written.push_back(name);
      out_.push_back(' ');
      out_.append(name);
      out_.append("=\"");
      append_escaped(out_, value);
      out_.push_back('"');
    }
    out_.push_back('>');
  }

  void enter_list(cmark_node* list) {
    if (cmark_node_get_list_type(list) == CMARK_ORDERED_LIST) {
      const int start = cmark_node_get_list_start(list);
      out_.append(start == 1 ? std::string("<ol>\n") : fmt::format("<ol start=\"{}\">\n", start));
      return;
    }
    // An empty list starts as false and gets a plain "<ul>". In a mixed list the items keep their
    // own task class, but the list does not get one.
    bool all_tasks = cmark_node_first_child(list) != nullptr;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr;
         item = cmark_node_next(item)) {
      all_tasks = all_tasks && is_task_item(item);
    }
    out_.append(all_tasks ? "<ul class=\"task-list\">\n" : "<ul>\n");
  }

  void write_code_block(cmark_node* node) {
    const std::string_view info = nonnull(cmark_node_get_fence_info(node));
    // Only the first word of the info string names the language: "cpp title" gives language-cpp.
    // An indented block has no info and gets a bare "<code>".
    size_t word_end = 0;
    while (word_end < info.size() && !is_ascii_space(info[word_end])) {
      ++word_end;
    }
    if (word_end > 0) {
      out_.append("<pre><code class=\"language-");
      append_escaped(out_, info.substr(0, word_end));
      out_.append("\">");
    } else {
      out_.append("<pre><code>");
    }
    append_escaped(out_, nonnull(cmark_node_get_literal(node)));
    // No line break before the end tags: the literal brings its own.
    out_.append("</code></pre>\n");
  }

  void enter_cell(cmark_node* cell) {
    cmark_node* row = cmark_node_parent(cell);
    cmark_node* table = row != nullptr ? cmark_node_parent(row) : nullptr;
    const bool header = is_header_row(row);
    // A cell's column is the number of cells before it in its row, the index the table's
    // alignments are stored under.
    size_t column = 0;
    for (cmark_node* prev = cmark_node_previous(cell); prev != nullptr;
         prev = cmark_node_previous(prev)) {
      ++column;
    }
    char alignment = 0;
    // Guards the read below: the array has one entry for each column of the table.
    if (table != nullptr && column < cmark_gfm_extensions_get_table_columns(table)) {
      if (const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(table)) {
        alignment = static_cast<char>(alignments[column]);
      }
    }
    out_.append(header ? "<th" : "<td");
    switch (alignment) {
      case 'l':
        out_.append(" style=\"text-align: left\"");
        break;
      case 'c':
        out_.append(" style=\"text-align: center\"");
        break;
      case 'r':
        out_.append(" style=\"text-align: right\"");
        break;
      default:
        break;
    }
    out_.push_back('>');
  }

  // Takes the kind as well as the node, so exit can pass on the one it has.
  void close(cmark_node* node, MarkdownNodeKind kind) {
    if (image_depth_ > 0) {
      if (kind != MarkdownNodeKind::Image) {
        return;
      }
      // Only the outermost image ends the tag. For "![a ![b](x) c](y)" the depth goes 1, 2, 1, 0,
      // and one img with the alt text "a b c" results.
      if (--image_depth_ > 0) {
        return;
      }
      out_.push_back('"');
      const std::string_view title = nonnull(cmark_node_get_title(node));
      if (!title.empty()) {
        out_.append(" title=\"");
        append_escaped(out_, title);
        out_.push_back('"');
      }
      out_.append(" />");
      return;
    }
    switch (kind) {
      case MarkdownNodeKind::Paragraph:
        if (!in_tight_list(node)) {
          out_.append("</p>\n");
        }
        break;
      case MarkdownNodeKind::Heading:
        out_.append(fmt::format("</h{}>\n", cmark_node_get_heading_level(node)));
        break;
      case MarkdownNodeKind::BlockQuote:
        out_.append("</blockquote>\n");
        break;
      case MarkdownNodeKind::List:
        out_.append(cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n");
        break;
      case MarkdownNodeKind::Item:
        out_.append("</li>\n");
        break;
      case MarkdownNodeKind::Table:
        // "</tbody>" is due only if a body row opened one; a table with nothing but a header has
        // its header as the last row.
        if (cmark_node* last = cmark_node_last_child(node); last && !is_header_row(last)) {
          out_.append("</tbody>\n");
        }
        out_.append("</table>\n");
        break;
      case MarkdownNodeKind::TableRow:
        out_.append("</tr>\n");
        if (is_header_row(node)) {
          out_.append("</thead>\n");
        }
        break;
      case MarkdownNodeKind::TableCell:
        out_.append(is_header_row(cmark_node_parent(node)) ? "</th>" : "</td>");
        break;
      case MarkdownNodeKind::Emphasis:
        out_.append("</em>");
        break;
      case MarkdownNodeKind::Strong:
        out_.append("</strong>");
        break;
      case MarkdownNodeKind::Strikethrough:
        out_.append("</del>");
        break;
      case MarkdownNodeKind::Link:
        out_.append("</a>");
        // Asks the same question as enter did, so the two brackets come as a pair, both outside
        // the link.
        if (document_.is_autolink({node, kind, true}))
          out_.append("&gt;");
        break;
      default:
        break;
    }
  }

  const MarkdownDocument& document_;
  std::string out_;
  std::vector<cmark_node*> open_;
  int image_depth_ = 0;
};

}  // namespace

// Each call has its own writer, so ranges do not affect one another. An end past the list is cut
// back, and an empty range gives an empty string. If a range stops inside a paragraph, its "</p>"
// is added; a range that starts there writes no "<p>" and ignores the paragraph's exit.
std::string MarkdownDocument::render(size_t begin, size_t end) const {
  HtmlWriter writer(*this);
  end = std::min(end, events_.size());
  for (size_t i = begin; i < end; ++i) {
    if (events_[i].entering) {
      writer.enter(events_[i]);
    } else {
      writer.exit(events_[i]);
    }
  }
  return writer.finish();
}

}  // namespace brevane
