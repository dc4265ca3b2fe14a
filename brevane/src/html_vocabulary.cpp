/*
 * Answers questions about HTML elements from constant name tables and short chains of rules.
 * Nothing here keeps state, so the calls may come in any order. The most involved answer,
 * may_stand_in, takes the chain of open elements and says yes only when the direct parent, the
 * ancestors and the nearest non-transparent ancestor all agree. Names are compared byte for byte,
 * so a caller holding "DIV" has to lower it first.
 */
#include "html_vocabulary.hpp"

#include <algorithm>
#include <initializer_list>

namespace brevane {
namespace {

// Lookup is a linear search, so the order only helps the reader. An element added here that may
// stand in running text must also go into kPhrasingElements, or may_stand_in refuses it inside a
// paragraph.
constexpr std::string_view kXhtmlElements[] = {
    "a",          "abbr",     "address",    "area",   "article",  "aside",  "audio",    "b",
    "bdi",        "bdo",      "blockquote", "br",     "button",   "canvas", "caption",  "cite",
    "code",       "col",      "colgroup",   "data",   "datalist", "dd",     "del",      "details",
    "dfn",        "dialog",   "div",        "dl",     "dt",       "em",     "embed",    "fieldset",
    "figcaption", "figure",   "footer",     "form",   "h1",       "h2",     "h3",       "h4",
    "h5",         "h6",       "header",     "hgroup", "hr",       "i",      "iframe",   "img",
    "input",      "ins",      "kbd",        "label",  "legend",   "li",     "link",     "main",
    "map",        "mark",     "menu",       "meta",   "meter",    "nav",    "noscript", "object",
    "ol",         "optgroup", "option",     "output", "p",        "param",  "picture",  "pre",
    "progress",   "q",        "rp",         "rt",     "ruby",     "s",      "samp",     "search",
    "section",    "select",   "slot",       "small",  "source",   "span",   "strong",   "style",
    "sub",        "summary",  "sup",        "table",  "tbody",    "td",     "template", "textarea",
    "tfoot",      "th",       "thead",      "time",   "tr",       "track",  "u",        "ul",
    "var",        "video",    "wbr"};

// keygen is void here although kXhtmlElements lacks it, so a yes from is_void_element does not
// make a name an XHTML element.
constexpr std::string_view kVoidElements[] = {"area",   "br",    "col",  "embed", "hr",
                                              "img",    "input", "link", "meta",  "param",
                                              "source", "track", "wbr",  "keygen"};

// The elements whose content a browser reads as plain text (script, style,
// xmp, iframe, noembed, noframes, noscript, textarea, title, plaintext) are
// all here: the guard reads their content as markup, so what it took for an
// attribute value could be a live tag to the browser.
constexpr std::string_view kActiveElements[] = {
    "applet",      "audio",    "base",   "button",   "canvas",    "datalist", "embed",
    "fencedframe", "form",     "frame",  "frameset", "iframe",    "input",    "isindex",
    "keygen",      "link",     "math",   "meta",     "noembed",   "noframes", "noscript",
    "object",      "optgroup", "option", "param",    "plaintext", "portal",   "script",
    "select",      "source",   "style",  "svg",      "template",  "textarea", "title",
    "track",       "video",    "xmp"};

// Some of these names are transparent as well, such as a and ins. They count as phrasing when they
// are the child, but takes_phrasing_only leaves them out when they are the parent.
constexpr std::string_view kPhrasingElements[] = {
    "a",      "abbr",   "audio",   "b",        "bdi",   "bdo",  "br",       "button",   "canvas",
    "cite",   "code",   "data",    "del",      "dfn",   "em",   "embed",    "i",        "iframe",
    "img",    "input",  "ins",     "kbd",      "label", "map",  "mark",     "meter",    "noscript",
    "object", "output", "picture", "progress", "q",     "ruby", "s",        "samp",     "select",
    "slot",   "small",  "span",    "strong",   "sub",   "sup",  "template", "textarea", "time",
    "u",      "var",    "video",   "wbr"};

// Elements whose content model is their parent's.
constexpr std::string_view kTransparentElements[] = {
    "a", "ins", "del", "map", "object", "audio", "video", "canvas", "noscript", "slot"};

// For short lists written at the place of the call; the overload below serves the named tables.
bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// N is deduced from the table, so a table can grow without a count to keep in step.
template <size_t N>
bool in(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool is_heading(std::string_view name) {
  return in(name, {"h1", "h2", "h3", "h4", "h5", "h6"});
}

// hgroup counts because it wraps headings: where a heading is forbidden, its wrapper must be too.
bool is_sectioning_or_heading(std::string_view name) {
  return is_heading(name) || in(name, {"hgroup", "article", "aside", "nav", "section"});
}

// The parents an element may only stand in; empty when any will do.
bool has_required_parent(std::string_view name, std::string_view parent, bool* required) {
  *required = true;
  // With nothing open the parent is an empty name, which is in none of these lists, so an li
  // directly in the body is refused here.
  if (name == "li")
    return in(parent, {"ul", "ol", "menu"});
  // A div may group dt and dd inside a dl, so it counts as a parent too; takes_child lets that div
  // into the dl.
  if (name == "dt" || name == "dd")
    return in(parent, {"dl", "div"});
  if (name == "tr")
    return in(parent, {"table", "thead", "tbody", "tfoot"});
  if (name == "td" || name == "th")
    return parent == "tr";
  if (in(name, {"thead", "tbody", "tfoot", "caption", "colgroup"}))
    return parent == "table";
  if (name == "col")
    return parent == "colgroup";
  if (name == "figcaption")
    return parent == "figure";
  if (name == "legend")
    return parent == "fieldset";
  if (name == "summary")
    return parent == "details";
  if (name == "rt" || name == "rp")
    return parent == "ruby";
  if (name == "source" || name == "track")
    return in(parent, {"audio", "video", "picture"});
  if (name == "option")
    return in(parent, {"select", "datalist", "optgroup"});
  if (name == "optgroup")
    return parent == "select";
  if (name == "param")
    return parent == "object";
  *required = false;
  // True together with required == false means that no rule applied, not that a parent matched.
  // may_stand_in needs the difference to know whether takes_child still has to be asked.
  return true;
}

// The children a parent takes, for parents that take only some.
bool takes_child(std::string_view parent, std::string_view name) {
  // may_stand_in asks this only for names without a required parent, so the list rule works as a
  // refusal: a p directly in a ul gives false.
  if (in(parent, {"ul", "ol", "menu"}))
    return name == "li";
  if (parent == "dl")
    return in(name, {"dt", "dd", "div"});
  if (parent == "table")
    return in(name, {"caption", "colgroup", "thead", "tbody", "tfoot", "tr"});
  if (in(parent, {"thead", "tbody", "tfoot"}))
    return name == "tr";
  if (parent == "tr")
    return name == "td" || name == "th";
  if (parent == "colgroup")
    return name == "col";
  // An img may also stand outside a picture and so has no required parent; this line is what
  // admits it here and keeps, say, a span out.
  if (parent == "picture")
    return name == "source" || name == "img";
  if (parent == "hgroup")
    return is_heading(name) || name == "p";
  return true;
}

// An element's own content is phrasing only (a paragraph, a heading, an
// emphasis, …).
bool takes_phrasing_only(std::string_view element) {
  // em gives true and div gives false. ins gives false although it is a phrasing element, since
  // what it may hold depends on its own parent.
  return element == "p" || element == "pre" || is_heading(element) ||
         (in(element, kPhrasingElements) && !in(element, kTransparentElements));
}

// Judged by name alone, as attributes are not at hand: an input counts whatever its type.
bool is_interactive(std::string_view name) {
  return in(name,
            {"a", "button", "details", "embed", "iframe", "label", "select", "textarea", "input"});
}

// What an ancestor forbids anywhere inside it.
bool forbids(std::string_view ancestor, std::string_view name) {
  // The name a is interactive itself, so this also refuses a link inside a link.
  if (ancestor == "a" || ancestor == "button")
    return is_interactive(name);
  if (ancestor == "address")
    return name == "address" || is_sectioning_or_heading(name) || name == "header" ||
           name == "footer";
  if (ancestor == "header" || ancestor == "footer")
    return in(name, {"header", "footer", "main"});
  if (ancestor == "th" || ancestor == "dt")
    return is_sectioning_or_heading(name) || name == "header" || name == "footer";
  if (ancestor == "caption")
    return name == "table";
  // These forbid only their own kind: a label inside a label is refused, a label inside a form is
  // not.
  if (in(ancestor, {"dfn", "label", "form", "meter", "progress"}))
    return name == ancestor;
  return false;
}

}  // namespace

bool is_xhtml_element(std::string_view name) {
  return in(name, kXhtmlElements);
}

bool is_void_element(std::string_view name) {
  return in(name, kVoidElements);
}

bool is_active_element(std::string_view name) {
  return in(name, kActiveElements);
}

bool is_phrasing_element(std::string_view name) {
  return in(name, kPhrasingElements);
}

// Runs its checks in turn and stops at the first refusal. For a div in {"p", "ins"}, the parent
// ins has no objection and no ancestor forbids it, but the last loop skips the transparent ins,
// reaches p, and refuses because div is no phrasing element.
bool may_stand_in(std::string_view name, std::span<const std::string_view> open) {
  const std::string_view parent = open.empty() ? std::string_view() : open.back();
  bool required = false;
  if (!has_required_parent(name, parent, &required))
    return false;
  // A name with a required parent has already matched it above, so only the others are asked about
  // here.
  if (!required && !open.empty() && !takes_child(parent, name))
    return false;
  // main may have nothing but div around it. Directly in the body the range is empty, any_of is
  // false, and main passes.
  if (name == "main" &&
      std::any_of(open.begin(), open.end(), [](std::string_view e) { return e != "div"; }))
    return false;
  // The whole chain counts, not just the parent: a button in {"a", "span"} is refused because of
  // the a.
  for (const std::string_view ancestor : open) {
    if (forbids(ancestor, name))
      return false;
  }
  // The nearest ancestor that is not transparent decides whether a block may
  // stand here; with none, the body takes anything.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (in(*it, kTransparentElements))
      continue;
    // `required` must come first. ruby takes phrasing only and rt is not in the phrasing table, so
    // without it an rt in its proper parent would be refused.
    return required || !takes_phrasing_only(*it) || is_phrasing_element(name);
  }
  // Reached when nothing is open or when only transparent elements are: a div in {"ins"} may
  // stand.
  return true;
}

// A list of exceptions, so a name it does not have gives true. That includes void elements such as
// br, which is_void_element has to rule out.
bool holds_text(std::string_view element) {
  return !in(element, {"ul", "ol", "menu", "dl", "table", "thead", "tbody", "tfoot", "tr",
                       "colgroup", "hgroup", "picture", "select", "datalist", "optgroup"});
}

}  // namespace brevane
