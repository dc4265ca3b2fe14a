#pragma once
// The markdown parser's view of a book: the text parsed once with cmark-gfm
// and walked as a stream of start, end and leaf events, any slice of which
// renders back to balanced HTML; heading attribute blocks are read here too.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raw_markup.hpp"

struct cmark_node;

namespace brevane {

// What a heading's trailing attribute block ("{#id .class key=value}") gave.
struct HeadingAttributes {
  std::string id;
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::string>> attributes;
};

enum class MarkdownNodeKind {
  Document,
  Paragraph,
  Heading,
  BlockQuote,
  List,
  Item,
  CodeBlock,
  HtmlBlock,
  ThematicBreak,
  Table,
  TableRow,
  TableCell,
  Text,
  SoftBreak,
  LineBreak,
  Code,
  HtmlInline,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
  Other,
};

// One step of the walk over the parsed text: the start or end of an element,
// or a leaf (text, code, raw HTML, a break, a rule), which only starts.
struct MarkdownEvent {
  cmark_node* node = nullptr;
  MarkdownNodeKind kind = MarkdownNodeKind::Other;
  bool entering = true;
};

// A parsed markdown text: CommonMark with tables, strikethrough (two tildes,
// so a path such as ~/lib stays text), task lists and heading attributes;
// raw HTML is judged by the raw-markup rule (raw_markup.hpp): the OCR's
// layout stays markup, the rest is text. Renders any slice of its event
// stream to HTML; a slice that cuts through an element is closed off so the
// output stays balanced.
class MarkdownDocument {
 public:
  explicit MarkdownDocument(std::string_view markdown);
  ~MarkdownDocument();
  MarkdownDocument(const MarkdownDocument&) = delete;
  MarkdownDocument& operator=(const MarkdownDocument&) = delete;

  const std::vector<MarkdownEvent>& events() const { return events_; }

  // A leaf (text, code, raw HTML, a break, a rule, a code block) only
  // starts; every other element has a start and an end event.
  static bool is_leaf_event(const MarkdownEvent& event);
  // Level 1 to 6 of a heading event's node.
  static int heading_level(const MarkdownEvent& event);
  // The literal of a text event.
  static std::string_view text(const MarkdownEvent& event);
  // The heading's attribute block, or an empty one.
  const HeadingAttributes& heading_attributes(const MarkdownEvent& event) const;
  bool heading_has_class(const MarkdownEvent& event, std::string_view name) const;
  // A link the text wrote as an address in angle brackets (<https://…>,
  // <ip-address:port>): its brackets are words of the page.
  bool is_autolink(const MarkdownEvent& event) const;
  // How a raw HTML event (inline or a block) is shown; null for any other.
  const JudgedMarkup* raw_markup(const MarkdownEvent& event) const;
  // An HTML block that holds words and nothing but phrasing markup: shown
  // as the paragraph it would have been, had it not begun with a tag.
  bool is_prose_block(const MarkdownEvent& event) const;

  std::string render(size_t begin, size_t end) const;
  std::string render_all() const { return render(0, events_.size()); }

 private:
  struct Impl;
  void judge_raw_html();
  std::unique_ptr<Impl> impl_;
  std::vector<MarkdownEvent> events_;
};

// Parses the content of an attribute block (without the braces).
HeadingAttributes parse_heading_attributes(std::string_view block);

}  // namespace brevane
