#include "pdf/preview/html_sanitizer.hpp"

#include <array>
#include <memory>
#include <vector>

#include "pdf/text_pattern.hpp"

namespace nimbrel::preview {
namespace {

namespace tp = pdf::text_pattern;

// In this order; none of the names holds a pattern metacharacter.
constexpr std::array<std::string_view, 14> kUnsafeTags = {
    "script", "style",    "iframe", "object", "embed", "form", "input",
    "button", "textarea", "select", "option", "meta",  "link", "base"};

// A tag name ends where no word character follows: RE2's \b only knows ASCII,
// so the character after the name, when there is one before the tag's end,
// must be neither a letter, a mark, a digit nor a connector.
#define NIMBREL_NOT_WORD "[^\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}>]"
#define NIMBREL_TAG_REST "(?:" NIMBREL_NOT_WORD "[^>]*)?>"
#define NIMBREL_ATTRIBUTE_VALUE "(?:\"[^\"]*\"|'[^']*'|[^" NIMBREL_WS_MEMBERS ">]+)"
#define NIMBREL_UNSAFE_SCHEME "(?:javascript:|data:text/html|data:image/svg\\+xml)"

struct Patterns {
  std::vector<std::unique_ptr<RE2>> tags;  // paired, then standalone, per name
  RE2 event_attribute{"(?is)" NIMBREL_WS "+on[a-z0-9_-]+" NIMBREL_WS "*=" NIMBREL_WS
                      "*" NIMBREL_ATTRIBUTE_VALUE,
                      tp::pattern_options()};
  RE2 srcdoc_attribute{"(?is)" NIMBREL_WS "+srcdoc" NIMBREL_WS "*=" NIMBREL_WS
                       "*" NIMBREL_ATTRIBUTE_VALUE,
                       tp::pattern_options()};
  RE2 unsafe_url{"(?is)" NIMBREL_WS "+(?:src|href|xlink:href)" NIMBREL_WS "*=" NIMBREL_WS
                 "*(?:\"" NIMBREL_WS "*" NIMBREL_UNSAFE_SCHEME "[^\"]*\"|'" NIMBREL_WS
                 "*" NIMBREL_UNSAFE_SCHEME "[^']*'|" NIMBREL_UNSAFE_SCHEME "[^" NIMBREL_WS_MEMBERS
                 ">]+)",
                 tp::pattern_options()};

  Patterns() {
    for (auto name : kUnsafeTags) {
      const std::string n(name);
      tags.push_back(std::make_unique<RE2>(
          "(?is)<" + n + NIMBREL_TAG_REST ".*?</" + n + NIMBREL_WS "*>", tp::pattern_options()));
      tags.push_back(
          std::make_unique<RE2>("(?is)</?" + n + NIMBREL_TAG_REST, tp::pattern_options()));
    }
    for (const auto& re : tags)
      tp::compile_constant(*re);
    tp::compile_constant(event_attribute);
    tp::compile_constant(srcdoc_attribute);
    tp::compile_constant(unsafe_url);
  }
};

const Patterns& patterns() {
  // Compiled once, on first use, safely when threads race to it.
  static const Patterns compiled;
  return compiled;
}

}  // namespace

std::string sanitize_preview_html(std::string_view html) {
  const auto& p = patterns();
  std::string out(html);
  for (const auto& re : p.tags)
    out = tp::replace_all_literal(*re, out, "");
  out = tp::replace_all_literal(p.event_attribute, out, "");
  out = tp::replace_all_literal(p.srcdoc_attribute, out, "");
  out = tp::replace_all_literal(p.unsafe_url, out, "");
  return out;
}

}  // namespace nimbrel::preview
