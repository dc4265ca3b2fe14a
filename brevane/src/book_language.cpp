#include "book_language.hpp"

// The identifier's header uses FILE without including its declaration.
#include <cstdio>
//
#include <cld2/public/compact_lang_det.h>
#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "html_entities.hpp"
#include "html_markup.hpp"

namespace brevane {
namespace {

// Fewer bytes of letters than this (some forty words of a Latin script, some
// eighty Chinese characters) say too little about a book's language.
constexpr int kLeastTextBytes = 256;
// The best language must hold at least half of the text and lead the next
// one by this many points; closer than that, the book has no one language.
constexpr int kLeastShare = 50;
constexpr int kLeastLead = 20;
// A book's language shows in a few dozen pages: the identifier reads this
// many bytes taken in even steps over the whole book, not all of a long one.
constexpr size_t kSampleBytes = 64 * 1024;
constexpr size_t kSamplePieces = 16;

constexpr std::array<std::string_view, 20> kBlockElements = {
    "address", "blockquote", "caption", "dd", "div", "dt", "figcaption", "figure",  "h1", "h2",
    "h3",      "h4",         "h5",      "h6", "li",  "p",  "pre",        "summary", "td", "th"};

bool is_block(std::string_view name) {
  return std::find(kBlockElements.begin(), kBlockElements.end(), name) != kBlockElements.end();
}

// An element's name in small letters, kept without allocating: the walks
// below read the name of every tag of the book. A name longer than any
// element they look for reads as empty.
class TagName {
 public:
  TagName(std::string_view html, const HtmlToken& token) {
    const std::string_view name = html.substr(token.name_begin, token.name_end - token.name_begin);
    if (name.size() > chars_.size()) {
      return;
    }
    for (char c : name) {
      chars_[size_++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string_view view() const { return {chars_.data(), size_}; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::array<char, 12> chars_{};
  size_t size_ = 0;
};

TagName tag_name(std::string_view html, const HtmlToken& token) {
  return TagName(html, token);
}

std::optional<std::string> attribute(std::string_view html, const HtmlToken& token,
                                     std::string_view name) {
  for (const auto& attr : token.attributes) {
    if (ascii_lowercase(html.substr(attr.name_begin, attr.name_end - attr.name_begin)) == name) {
      return decode_attribute_value(
          html.substr(attr.value_begin, attr.value_end - attr.value_begin));
    }
  }
  return std::nullopt;
}

bool has_class(std::string_view classes, std::string_view wanted) {
  size_t pos = 0;
  while (pos < classes.size()) {
    const size_t begin = classes.find_first_not_of(" \t\n\r\f", pos);
    if (begin == std::string_view::npos) {
      break;
    }
    size_t end = classes.find_first_of(" \t\n\r\f", begin);
    if (end == std::string_view::npos) {
      end = classes.size();
    }
    if (classes.substr(begin, end - begin) == wanted) {
      return true;
    }
    pos = end;
  }
  return false;
}

// A picture of a display formula: it reads left to right wherever it stands.
bool is_display_formula(std::string_view html, const HtmlToken& token) {
  if (!(tag_name(html, token) == "img")) {
    return false;
  }
  const auto classes = attribute(html, token, "class");
  return classes && has_class(*classes, "math-display");
}

// Calls `emit` with each code point of element text, its character
// references decoded; a named reference XML does not know counts as a blank.
template <typename Emit>
void for_each_code_point(std::string_view text, Emit emit) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      const size_t semicolon = text.find(';', i + 1);
      if (semicolon != std::string_view::npos && semicolon - i <= 32) {
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        std::optional<std::uint32_t> code;
        if (!name.empty() && name[0] == '#') {
          const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
          std::uint32_t value = 0;
          bool digits = name.size() > (hex ? 2U : 1U);
          for (size_t k = hex ? 2 : 1; k < name.size() && digits; ++k) {
            const int digit = reference_digit(name[k], hex);
            digits = digit >= 0 && value <= 0x10FFFF;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(std::max(digit, 0));
          }
          if (digits && value <= 0x10FFFF) {
            code = value;
          }
        } else if (name == "amp") {
          code = '&';
        } else if (name == "lt") {
          code = '<';
        } else if (name == "gt") {
          code = '>';
        } else if (name == "quot") {
          code = '"';
        } else if (name == "apos") {
          code = '\'';
        } else {
          code = html_entity_code_point(name).value_or(' ');
        }
        if (code) {
          emit(static_cast<UChar32>(*code));
          i = semicolon + 1;
          continue;
        }
      }
    }
    UChar32 c = 0;
    const auto length = static_cast<int32_t>(text.size());
    auto at = static_cast<int32_t>(i);
    U8_NEXT(text.data(), at, length, c);
    emit(c < 0 ? 0xFFFD : c);
    i = static_cast<size_t>(at);
  }
}

std::optional<TextDirection> strong_direction(UChar32 c) {
  if (c < 0x80) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? std::optional(TextDirection::left_to_right)
                                                    : std::nullopt;
  }
  switch (u_charDirection(c)) {
    case U_LEFT_TO_RIGHT:
      return TextDirection::left_to_right;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return TextDirection::right_to_left;
    default:
      return std::nullopt;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, U8_MAX_LENGTH, c, error);
  if (!error) {
    out.append(bytes, static_cast<size_t>(length));
  }
}

// Strong characters of a stretch of text, and the first of them.
struct StrongCount {
  size_t left_to_right = 0;
  size_t right_to_left = 0;
  std::optional<TextDirection> first;

  void add(TextDirection direction) {
    if (!first) {
      first = direction;
    }
    ++(direction == TextDirection::left_to_right ? left_to_right : right_to_left);
  }
  void add(const StrongCount& other) {
    if (!first) {
      first = other.first;
    }
    left_to_right += other.left_to_right;
    right_to_left += other.right_to_left;
  }
  bool empty() const { return left_to_right + right_to_left == 0; }
};

StrongCount count_strong(std::string_view text) {
  StrongCount count;
  for_each_code_point(text, [&](UChar32 c) {
    if (auto direction = strong_direction(c)) {
      count.add(*direction);
    }
  });
  return count;
}

// Where a walk over a chapter body stands: inside how many code elements
// (`code` in running text, `pre` blocks).
struct CodeDepth {
  int code = 0;
  int pre = 0;

  void enter(std::string_view name) {
    code += name == "code" ? 1 : 0;
    pre += name == "pre" ? 1 : 0;
  }
  void leave(std::string_view name) {
    if (name == "code" && code > 0) {
      --code;
    }
    if (name == "pre" && pre > 0) {
      --pre;
    }
  }
  bool in_code() const { return code > 0 || pre > 0; }
};

// One open block during the first walk: what it holds.
struct OpenBlock {
  std::string name;
  size_t token = 0;
  StrongCount words;  // outside code
  StrongCount code;
  bool formula = false;
};

std::optional<TextDirection> block_direction(const OpenBlock& block) {
  if (block.name == "pre") {
    return TextDirection::left_to_right;
  }
  const StrongCount& words = block.words;
  if (!words.empty()) {
    if (words.left_to_right != words.right_to_left) {
      return words.left_to_right > words.right_to_left ? TextDirection::left_to_right
                                                       : TextDirection::right_to_left;
    }
    return words.first;
  }
  if (!block.code.empty() || block.formula) {
    return TextDirection::left_to_right;
  }
  return std::nullopt;
}

std::string_view direction_name(TextDirection direction) {
  return direction == TextDirection::right_to_left ? "rtl" : "ltr";
}

// CLD2 still names a few languages by codes BCP 47 has since replaced.
std::string_view current_code(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kReplaced = {{
      {"iw", "he"},
      {"jw", "jv"},
      {"in", "id"},
      {"ji", "yi"},
      {"mo", "ro"},
  }};
  for (const auto& [old_code, code_now] : kReplaced) {
    if (code == old_code) {
      return code_now;
    }
  }
  return code;
}

// Pieces of `text` spread evenly over it, each cut at line ends (the ends of
// blocks) where the piece holds one, and never inside a UTF-8 character.
std::string language_sample(std::string_view text) {
  if (text.size() <= kSampleBytes) {
    return std::string(text);
  }
  const size_t piece = kSampleBytes / kSamplePieces;
  std::string sample;
  sample.reserve(kSampleBytes + kSamplePieces);
  for (size_t i = 0; i < kSamplePieces; ++i) {
    size_t begin = text.size() / kSamplePieces * i;
    size_t end = std::min(text.size(), begin + piece);
    const size_t line_start = text.substr(begin, end - begin).find('\n');
    if (line_start != std::string_view::npos && line_start < piece / 2) {
      begin += line_start + 1;
    }
    const size_t line_end = text.substr(begin, end - begin).rfind('\n');
    if (line_end != std::string_view::npos && line_end > piece / 2) {
      end = begin + line_end;
    }
    while (begin < end && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      ++begin;
    }
    while (end < text.size() && end > begin &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    sample.append(text.substr(begin, end - begin));
    sample.push_back('\n');
  }
  return sample;
}

}  // namespace

void gather_body_text(std::string_view html, BodyText& body) {
  HtmlScanner scanner(html);
  HtmlToken token;
  CodeDepth depth;
  while (scanner.next(token)) {
    if (token.kind == HtmlTokenKind::start_tag || token.kind == HtmlTokenKind::end_tag) {
      const TagName name = tag_name(html, token);
      if (token.kind == HtmlTokenKind::start_tag && !token.self_closing) {
        depth.enter(name.view());
      } else if (token.kind == HtmlTokenKind::end_tag) {
        depth.leave(name.view());
      }
      if (is_block(name.view()) || name == "br") {
        body.text.push_back('\n');
      }
      continue;
    }
    if (token.kind != HtmlTokenKind::text || depth.in_code()) {
      continue;
    }
    for_each_code_point(html.substr(token.begin, token.end - token.begin), [&](UChar32 c) {
      if (c < 0x80) {  // most of most books: no table to look up
        body.text.push_back(static_cast<char>(c));
        body.left_to_right += ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? 1 : 0;
        return;
      }
      append_utf8(body.text, c);
      if (auto direction = strong_direction(c)) {
        ++(*direction == TextDirection::left_to_right ? body.left_to_right : body.right_to_left);
      }
    });
  }
  body.text.push_back('\n');
}

TextDirection book_direction(const BodyText& body) {
  return body.right_to_left > body.left_to_right ? TextDirection::right_to_left
                                                 : TextDirection::left_to_right;
}

LanguageEstimate estimate_language(std::string_view text) {
  // Text laid out by a PDF often holds presentation forms (Arabic letters in
  // their joined shapes, ligatures, full-width Latin); the identifier knows
  // the letters only in their plain form.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string plain;
  if (U_SUCCESS(status)) {
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normalized = nfkc->normalize(source, status);
    if (U_SUCCESS(status)) {
      normalized.toUTF8String(plain);
    }
  }
  if (plain.empty()) {
    plain.assign(text);
  }
  std::array<CLD2::Language, 3> languages{};
  std::array<int, 3> percents{};
  int text_bytes = 0;
  bool reliable = false;
  const CLD2::Language best =
      CLD2::DetectLanguageSummary(plain.data(), static_cast<int>(plain.size()), true,
                                  languages.data(), percents.data(), &text_bytes, &reliable);
  LanguageEstimate estimate;
  estimate.code = CLD2::LanguageCode(best);
  estimate.percent = languages[0] == best ? percents[0] : 0;
  for (size_t i = 0; i < languages.size(); ++i) {
    if (languages[i] != best && languages[i] != CLD2::UNKNOWN_LANGUAGE) {
      estimate.runner_up_percent = percents[i];
      break;
    }
  }
  estimate.text_bytes = text_bytes;
  estimate.reliable = reliable;
  return estimate;
}

std::string book_language_tag(const LanguageEstimate& estimate) {
  if (!estimate.reliable || estimate.text_bytes < kLeastTextBytes ||
      estimate.percent < kLeastShare ||
      estimate.percent - estimate.runner_up_percent < kLeastLead) {
    return "en";
  }
  std::string_view code = estimate.code;
  // Chinese is the one language the identifier tells apart by its script.
  if (code == "zh-Hant") {
    return std::string(code);
  }
  code = code.substr(0, code.find('-'));
  // "un" (unknown) and the private codes "xx…" name no language.
  const bool letters =
      code.size() >= 2 && code.size() <= 3 &&
      std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!letters || code == "un" || code.starts_with("xx")) {
    return "en";
  }
  return std::string(current_code(code));
}

std::string identify_book_language(std::string_view text) {
  return book_language_tag(estimate_language(language_sample(text)));
}

std::string mark_block_directions(std::string_view html, TextDirection book) {
  // First walk: what each block holds, hence its own direction.
  std::vector<std::pair<size_t, TextDirection>> decided;  // block start token -> direction
  {
    HtmlScanner scanner(html);
    HtmlToken token;
    CodeDepth depth;
    std::vector<OpenBlock> open;
    size_t index = 0;
    for (; scanner.next(token); ++index) {
      if (token.kind == HtmlTokenKind::text) {
        if (open.empty()) {
          continue;
        }
        const StrongCount count = count_strong(html.substr(token.begin, token.end - token.begin));
        if (count.empty()) {
          continue;
        }
        for (auto& block : open) {
          (depth.in_code() ? block.code : block.words).add(count);
        }
        continue;
      }
      if (token.kind != HtmlTokenKind::start_tag && token.kind != HtmlTokenKind::end_tag) {
        continue;
      }
      const TagName name = tag_name(html, token);
      if (token.kind == HtmlTokenKind::start_tag) {
        if (is_display_formula(html, token)) {
          for (auto& block : open) {
            block.formula = true;
          }
        }
        if (token.self_closing) {
          continue;
        }
        depth.enter(name.view());
        if (is_block(name.view())) {
          open.push_back({std::string(name.view()), index, {}, {}, false});
        }
        continue;
      }
      depth.leave(name.view());
      if (!open.empty() && open.back().name == name.view()) {
        if (auto direction = block_direction(open.back())) {
          decided.emplace_back(open.back().token, *direction);
        }
        open.pop_back();
      }
    }
  }
  std::sort(decided.begin(), decided.end());

  // Second walk: a block gets `dir` where its direction differs from the
  // one it stands in.
  std::string out;
  out.reserve(html.size() + decided.size() * 12);
  HtmlScanner scanner(html);
  HtmlToken token;
  std::vector<std::pair<std::string, TextDirection>> open;  // open blocks, their direction
  size_t copied = 0;
  size_t index = 0;
  auto next_decided = decided.begin();
  for (; scanner.next(token); ++index) {
    if (token.kind != HtmlTokenKind::start_tag && token.kind != HtmlTokenKind::end_tag) {
      continue;
    }
    const TagName name = tag_name(html, token);
    if (!is_block(name.view())) {
      // A display formula standing on its own, outside any paragraph.
      if (token.kind == HtmlTokenKind::start_tag && is_display_formula(html, token) &&
          (open.empty() ? book : open.back().second) != TextDirection::left_to_right &&
          !attribute(html, token, "dir")) {
        out.append(html.substr(copied, token.name_end - copied));
        out.append(" dir=\"ltr\"");
        copied = token.name_end;
      }
      continue;
    }
    if (token.kind == HtmlTokenKind::end_tag) {
      if (!open.empty() && open.back().first == name.view()) {
        open.pop_back();
      }
      continue;
    }
    const TextDirection around = open.empty() ? book : open.back().second;
    std::optional<TextDirection> own;
    while (next_decided != decided.end() && next_decided->first < index) {
      ++next_decided;
    }
    if (next_decided != decided.end() && next_decided->first == index) {
      own = next_decided->second;
    }
    TextDirection reads = around;
    if (const auto stated = attribute(html, token, "dir")) {
      const std::string value = ascii_lowercase(*stated);
      if (value == "rtl" || value == "ltr") {
        reads = value == "rtl" ? TextDirection::right_to_left : TextDirection::left_to_right;
      } else if (own) {
        reads = *own;  // "auto": the reading system finds the same
      }
    } else if (own && *own != around) {
      out.append(html.substr(copied, token.name_end - copied));
      out.append(" dir=\"");
      out.append(direction_name(*own));
      out.append("\"");
      copied = token.name_end;
      reads = *own;
    }
    if (!token.self_closing) {
      open.emplace_back(std::string(name.view()), reads);
    }
  }
  out.append(html.substr(copied));
  return out;
}

std::string text_direction_attribute(std::string_view text, TextDirection book) {
  OpenBlock line;
  line.words = count_strong(text);
  const auto direction = block_direction(line);
  if (!direction || *direction == book) {
    return {};
  }
  return fmt::format(" dir=\"{}\"", direction_name(*direction));
}

std::string document_voice_attributes(const BookVoice& book) {
  std::string out = " lang=\"" + book.language + "\" xml:lang=\"" + book.language + "\"";
  if (book.direction == TextDirection::right_to_left) {
    out += " dir=\"rtl\"";
  }
  return out;
}

std::string english_words_attributes(const BookVoice& book) {
  std::string out;
  if (book.language != "en") {
    out += " lang=\"en\" xml:lang=\"en\"";
  }
  if (book.direction == TextDirection::right_to_left) {
    out += " dir=\"ltr\"";
  }
  return out;
}

}  // namespace brevane
