#pragma once
// A quick reader of well-formed JSON for the record layer. The JSON
// library's own reader goes through its text one character at a time and
// keeps a copy of every token for its messages: a session manifest with a
// thousand contents entries takes milliseconds. This one takes runs of plain
// characters at once.
//
// It only ever vouches for text it is sure of: it sends the handler the very
// events the library's reader would send, in the same order, with `*last`
// where the library's reader would have left it (the furthest character read,
// the one looked at past a number included), and gives up (returns false) at
// the first thing it does not take: anything malformed, a byte-order mark, a
// number too large. The caller then reads the text again with the library,
// whose message for that text stays the one the user sees.

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::json::quick {

namespace detail {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool in(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

template <class Sax>
class Reader {
 public:
  Reader(std::string_view text, const char** last, Sax& sax)
      : text_(text), last_(last), sax_(sax) {}

  bool document() {
    // A byte-order mark is the library's to judge.
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF)
      return false;
    skip_blanks();
    if (!value(0))
      return false;
    skip_blanks();
    return at_ == text_.size();
  }

 private:
  // The character at `at_`, which the library's reader would have read.
  void touch(std::size_t at) {
    if (at >= furthest_) {
      furthest_ = at + 1;
      *last_ = text_.data() + at;
    }
  }

  // The library reads every blank and the character after them; at the end
  // of the text, the last blank.
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_]))
      ++at_;
    if (at_ < text_.size())
      touch(at_);
    else if (!text_.empty())
      touch(text_.size() - 1);
  }

  // Deeper than the record layer takes: its own refusal is the library's.
  static constexpr std::size_t kDeepest = 512;

  bool value(std::size_t depth) {
    if (at_ >= text_.size() || depth > kDeepest)
      return false;
    switch (text_[at_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        std::string s;
        if (!string(s))
          return false;
        return sax_.string(s);
      }
      case 't':
        return literal("true") && sax_.boolean(true);
      case 'f':
        return literal("false") && sax_.boolean(false);
      case 'n':
        return literal("null") && sax_.null();
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word)
      return false;
    at_ += word.size();
    touch(at_ - 1);
    return true;
  }

  bool object(std::size_t depth) {
    touch(at_);
    ++at_;
    if (!sax_.start_object(static_cast<std::size_t>(-1)))
      return false;
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return sax_.end_object();
    }
    for (;;) {
      if (at_ >= text_.size() || text_[at_] != '"')
        return false;
      std::string key;
      if (!string(key) || !sax_.key(key))
        return false;
      skip_blanks();
      if (at_ >= text_.size() || text_[at_] != ':')
        return false;
      ++at_;
      skip_blanks();
      if (!value(depth + 1))
        return false;
      bool closed = false;
      if (!after_item('}', closed))
        return false;
      if (closed)
        return sax_.end_object();
    }
  }

  bool array(std::size_t depth) {
    touch(at_);
    ++at_;
    if (!sax_.start_array(static_cast<std::size_t>(-1)))
      return false;
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return sax_.end_array();
    }
    for (;;) {
      if (!value(depth + 1))
        return false;
      bool closed = false;
      if (!after_item(']', closed))
        return false;
      if (closed)
        return sax_.end_array();
    }
  }

  // What follows an item of an object or an array: its closing character
  // (read past, `closed` set) or a comma and the blanks after it; false at
  // anything else.
  bool after_item(char close, bool& closed) {
    skip_blanks();
    if (at_ >= text_.size())
      return false;
    if (text_[at_] != close && text_[at_] != ',')
      return false;
    closed = text_[at_] == close;
    ++at_;
    if (!closed)
      skip_blanks();
    return true;
  }

  // Four hex digits at `at_`, as a number; -1 when they are not there.
  long hex4() {
    if (text_.size() - at_ < 4)
      return -1;
    unsigned code = 0;
    const char* first = text_.data() + at_;
    const auto [end, error] = std::from_chars(first, first + 4, code, 16);
    if (error != std::errc() || end != first + 4)
      return -1;
    at_ += 4;
    return static_cast<long>(code);
  }

  // The length of the well-formed UTF-8 sequence at `at` that starts with a
  // byte of 0x80 or more, by the table the library checks against; 0 for
  // none.
  std::size_t utf8_length(std::size_t at) const {
    const auto byte = [&](std::size_t k) -> unsigned char {
      return at + k < text_.size() ? static_cast<unsigned char>(text_[at + k]) : 0;
    };
    const unsigned char c = byte(0);
    if (in(c, 0xC2, 0xDF))
      return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0)
      return in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (in(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF)
      return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED)
      return in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0)
      return in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    if (in(c, 0xF1, 0xF3))
      return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4)
      return in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // A string from its opening quote at `at_` to its closing one, decoded.
  bool string(std::string& out) {
    ++at_;
    for (;;) {
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
          break;
        ++at_;
      }
      out.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size())
        return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        touch(at_);
        ++at_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c >= 0x80) {
        const auto length = utf8_length(at_);
        if (length == 0)
          return false;
        out.append(text_.data() + at_, length);
        at_ += length;
        continue;
      }
      // An escape.
      if (++at_ >= text_.size())
        return false;
      switch (text_[at_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long code = hex4();
          if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF))
            return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u')
              return false;
            at_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          unicode::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number as JSON writes it. The library reads one character past it
  // (which tells it that the number has ended) unless the text ends there.
  bool number() {
    const std::size_t start = at_;
    bool negative = false;
    bool whole = true;
    if (text_[at_] == '-') {
      negative = true;
      ++at_;
    }
    if (at_ >= text_.size() || !digit(text_[at_]))
      return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && digit(text_[at_]))
        ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      whole = false;
      ++at_;
      if (at_ >= text_.size() || !digit(text_[at_]))
        return false;
      while (at_ < text_.size() && digit(text_[at_]))
        ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      whole = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
        ++at_;
      if (at_ >= text_.size() || !digit(text_[at_]))
        return false;
      while (at_ < text_.size() && digit(text_[at_]))
        ++at_;
    }
    touch(at_ < text_.size() ? at_ : at_ - 1);
    const char* first = text_.data() + start;
    const char* end = text_.data() + at_;
    if (whole) {
      if (negative) {
        std::int64_t v = 0;
        const auto [stop, error] = std::from_chars(first, end, v);
        if (error == std::errc() && stop == end)
          return sax_.number_integer(v);
      } else {
        std::uint64_t v = 0;
        const auto [stop, error] = std::from_chars(first, end, v);
        if (error == std::errc() && stop == end)
          return sax_.number_unsigned(v);
      }
      // Too large for an integer: the library reads it as a float.
    }
    // The library hands on the literal with the locale's decimal point and
    // reads it with strtod, which takes that point.
    std::string literal(first, end);
    const std::lconv* conventions = std::localeconv();
    const char point = conventions != nullptr && conventions->decimal_point != nullptr &&
                               conventions->decimal_point[0] != '\0'
                           ? conventions->decimal_point[0]
                           : '.';
    for (char& c : literal)
      if (c == '.')
        c = point;
    char* stop = nullptr;
    const double v = std::strtod(literal.c_str(), &stop);
    if (stop != literal.c_str() + literal.size() || !std::isfinite(v))
      return false;
    return sax_.number_float(v, literal);
  }

  std::string_view text_;
  const char** last_;
  Sax& sax_;
  std::size_t at_ = 0;
  std::size_t furthest_ = 0;
};

}  // namespace detail

// Sends `sax` the events of the JSON document `text`; false when it gave up
// (the events sent so far are then to be thrown away with the handler).
template <class Sax>
bool read(std::string_view text, const char** last, Sax& sax) {
  return detail::Reader<Sax>(text, last, sax).document();
}

}  // namespace nimbrel::json::quick
