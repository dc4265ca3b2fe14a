/*
 * Builds checked patterns and replaces text by pattern or by plain search. The link pattern is
 * compiled on first use, and each call passes it through the check, which aborts before a bad
 * pattern can reach a match.
 */
#include "pdf/text_pattern.hpp"

#include <cstdlib>
#include <iostream>

namespace nimbrel::pdf::text_pattern {

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_max_mem(int64_t{64} << 20);
  options.set_log_errors(false);
  return options;
}

const RE2& compile_constant(const RE2& compiled) {
  if (!compiled.ok()) {
    std::cerr << "invalid built-in pattern " << compiled.pattern() << ": " << compiled.error()
              << '\n';
    std::abort();
  }
  return compiled;
}

bool is_escaped(std::string_view text, std::size_t pos) {
  // In `\\$` the dollar at pos 2 has two backslashes before it, so it is not escaped.
  std::size_t backslashes = 0;
  while (pos > backslashes && text[pos - backslashes - 1] == '\\')
    ++backslashes;
  return backslashes % 2 == 1;
}

const RE2& image_link_pattern() {
  static const RE2 re("!\\[(?P<alt>[^\\]]*)\\]\\((?P<dest>[^)]+)\\)", pattern_options());
  return compile_constant(re);
}

std::string replace_all_literal(const RE2& re, std::string_view text, std::string_view with) {
  // The text goes in verbatim, so a `\1` in it is no group reference.
  return replace_each<0>(re, text, [&](const Match<0>&, std::string& out) { out.append(with); });
}

std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to) {
  // An empty needle would match at the same place forever.
  if (from.empty())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Replacing "aa" by "b" in "aaa" gives "ba": the search resumes at 2, behind the match.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, copied)) {
    out.append(text.substr(copied, hit - copied));
    out.append(to);
    copied = hit + from.size();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace nimbrel::pdf::text_pattern
