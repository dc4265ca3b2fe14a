#include "raw_markup.hpp"

#include <algorithm>
#include <iterator>

#include "html_markup.hpp"
#include "html_vocabulary.hpp"

namespace brevane {
namespace {

// Written as text: decoded as a browser would show it, then escaped again, so
// no decoding on the way ever leaves an angle bracket that reads as a tag.
void append_as_text(JudgedMarkup& judged, std::string_view raw) {
  const std::string words = decode_attribute_value(raw);
  judged.text += words;
  for (char c : words) {
    if (c == '&')
      judged.html += "&amp;";
    else if (c == '<')
      judged.html += "&lt;";
    else if (c == '>')
      judged.html += "&gt;";
    else
      judged.html += c;
  }
}

struct Token {
  size_t piece = 0;
  HtmlToken token;
  std::string name;  // tags only, as written
  bool kept = false;
};

bool has_source(std::string_view html, const HtmlToken& token) {
  return std::any_of(token.attributes.begin(), token.attributes.end(), [&](const auto& a) {
    return ascii_lowercase(html.substr(a.name_begin, a.name_end - a.name_begin)) == "src" &&
           a.value_end > a.value_begin;
  });
}

// A void element that lays out or shows something; a table's columns only
// where a table is open.
bool is_layout_void(std::string_view name, RawMarkupScope scope, bool picture_source) {
  if (name == "br" || name == "wbr")
    return true;
  if (name == "img")
    return picture_source;
  return scope == RawMarkupScope::block && (name == "hr" || name == "col");
}

bool may_pair(std::string_view name, RawMarkupScope scope) {
  if (!is_xhtml_element(name) || is_void_element(name) || is_active_element(name))
    return false;
  return scope == RawMarkupScope::block || is_phrasing_element(name);
}

}  // namespace

std::vector<JudgedMarkup> judge_raw_markup(std::span<const std::string_view> pieces,
                                           RawMarkupScope scope) {
  std::vector<Token> tokens;
  for (size_t p = 0; p < pieces.size(); ++p) {
    HtmlScanner scanner(pieces[p]);
    Token token;
    token.piece = p;
    while (scanner.next(token.token)) {
      const HtmlToken& t = token.token;
      token.name.assign(pieces[p].substr(t.name_begin, t.name_end - t.name_begin));
      token.kept = false;
      tokens.push_back(token);
    }
  }

  // Pair start and end tags: an end tag closes the nearest open element of
  // its name; what was opened after that one stays text.
  std::vector<size_t> open;
  for (size_t k = 0; k < tokens.size(); ++k) {
    Token& token = tokens[k];
    const std::string_view html = pieces[token.piece];
    switch (token.token.kind) {
      case HtmlTokenKind::comment:
        // A manual prints declarations (<?xml …?>, <!DOCTYPE …>, CDATA):
        // only a real comment is the OCR's, such as a page marker.
        token.kept = html.substr(token.token.begin).starts_with("<!--");
        break;
      case HtmlTokenKind::start_tag:
        if (is_layout_void(token.name, scope, has_source(html, token.token))) {
          token.kept = true;
        } else if (!token.token.self_closing && may_pair(token.name, scope)) {
          open.push_back(k);
        }
        break;
      case HtmlTokenKind::end_tag: {
        if (!may_pair(token.name, scope))
          break;
        const auto match = std::find_if(open.rbegin(), open.rend(),
                                        [&](size_t at) { return tokens[at].name == token.name; });
        if (match == open.rend())
          break;
        tokens[*match].kept = true;
        token.kept = true;
        open.erase(std::prev(match.base()), open.end());
        break;
      }
      case HtmlTokenKind::text:
      case HtmlTokenKind::unfinished:
        break;
    }
  }

  std::vector<JudgedMarkup> judged(pieces.size());
  for (const Token& token : tokens) {
    JudgedMarkup& out = judged[token.piece];
    const std::string_view raw =
        pieces[token.piece].substr(token.token.begin, token.token.end - token.token.begin);
    if (!token.kept) {
      append_as_text(out, raw);
      continue;
    }
    out.html.append(raw);
    out.keeps_markup = true;
    if (token.token.kind == HtmlTokenKind::comment || !is_phrasing_element(token.name))
      out.phrasing_only = false;
  }
  return judged;
}

}  // namespace brevane
