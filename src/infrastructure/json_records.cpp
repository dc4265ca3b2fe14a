#include "infrastructure/json_records.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel::json {
namespace {

// Deep documents are refused before they can exhaust the stack of the
// recursive decoders and destructors.
constexpr std::size_t kMaxDepth = 256;

// Walks the text for the parser and remembers the last byte it read, so
// each value can record where it ended.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** last) : p_(p), last_(last) {}
  reference operator*() const {
    *last_ = p_;
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** last_ = nullptr;
};

class TreeBuilder {
 public:
  TreeBuilder(const char* begin, const char** last) : begin_(begin), last_(last) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    Value v;
    v.kind = Value::Kind::Int;
    v.integer = i;
    return add(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Value::Kind::Uint;
    v.unsigned_integer = u;
    return add(std::move(v));
  }
  bool number_float(double f, const std::string& literal) {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = f;
    v.text = literal;
    return add(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = message.find("] ");
        message.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      message.erase(0, pos + 2);
    error_ = std::move(message);
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  std::size_t offset() const { return *last_ ? static_cast<std::size_t>(*last_ - begin_) + 1 : 0; }

  Value* place(Value v) {
    v.end = offset();
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Object)
      top->keys.push_back(std::move(key_));
    top->items.push_back(std::move(v));
    return &top->items.back();
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded at byte {}", offset());
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** last_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

// nlohmann reads the integer "-0" as signed, which simdjson cannot tell from
// "0". Such text is left to `parse`; where a value can start ("-0" inside a
// name or an id, such as a UUID's, stands after a letter or digit).
bool may_hold_a_signed_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const bool value_start =
        at == 0 || std::string_view(":,[ \t\n\r").find(text[at - 1]) != std::string_view::npos;
    const bool integer = at + 2 >= text.size() ||
                         std::string_view(".eE").find(text[at + 2]) == std::string_view::npos;
    if (value_start && integer)
      return true;
  }
  return false;
}

// The tree of a document simdjson has read, in text order with repeated keys
// kept. Integers take the kinds nlohmann's reader gives them (a negative one
// signed, any other unsigned); whatever is deeper than the decoders allow, or
// a number simdjson cannot hold, fails here and is worded by `parse`.
bool from_simdjson(simdjson::dom::element element, std::size_t depth, Value& out) {
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      out.kind = Value::Kind::Null;
      return true;
    case simdjson::dom::element_type::BOOL:
      out.kind = Value::Kind::Bool;
      out.boolean = element.get_bool().value_unsafe();
      return true;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t i = element.get_int64().value_unsafe();
      if (i < 0) {
        out.kind = Value::Kind::Int;
        out.integer = i;
      } else {
        out.kind = Value::Kind::Uint;
        out.unsigned_integer = static_cast<std::uint64_t>(i);
      }
      return true;
    }
    case simdjson::dom::element_type::UINT64:
      out.kind = Value::Kind::Uint;
      out.unsigned_integer = element.get_uint64().value_unsafe();
      return true;
    case simdjson::dom::element_type::DOUBLE:
      // The literal only words an error, and errors are read again.
      out.kind = Value::Kind::Float;
      out.floating = element.get_double().value_unsafe();
      return true;
    case simdjson::dom::element_type::STRING:
      out.kind = Value::Kind::String;
      out.text = std::string(element.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::ARRAY: {
      if (depth >= kMaxDepth)
        return false;
      out.kind = Value::Kind::Array;
      const auto array = element.get_array().value_unsafe();
      out.items.reserve(array.size());
      for (const auto item : array) {
        out.items.emplace_back();
        if (!from_simdjson(item, depth + 1, out.items.back()))
          return false;
      }
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      if (depth >= kMaxDepth)
        return false;
      out.kind = Value::Kind::Object;
      const auto object = element.get_object().value_unsafe();
      out.items.reserve(object.size());
      out.keys.reserve(object.size());
      for (const auto field : object) {
        out.keys.emplace_back(field.key);
        out.items.emplace_back();
        if (!from_simdjson(field.value, depth + 1, out.items.back()))
          return false;
      }
      return true;
    }
  }
  return false;
}

void describe_position(std::string_view source, std::size_t offset, std::string& out) {
  offset = std::min(offset, source.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  out += fmt::format(" at line {} column {}", line, offset - line_start);
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key)
      return &items[i];
  return nullptr;
}

Result<Value, std::string> parse_without_positions(std::string_view text) {
  if (may_hold_a_signed_zero(text))
    return fail(std::string("invalid JSON"));
  // A parser holds buffers a few times the size of the largest text it has
  // read. Records (pages, manifests, settings) share one per thread; a large
  // text, such as an OCR answer with its pictures, gets its own, freed after.
  constexpr std::size_t kSharedParserBytes = std::size_t{4} << 20;
  thread_local simdjson::dom::parser shared;
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = text.size() <= kSharedParserBytes ? shared : own;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
    return fail(std::string("invalid JSON"));
  Value tree;
  if (!from_simdjson(root, 0, tree))
    return fail(std::string("invalid JSON"));
  return tree;
}

Result<Value, std::string> parse(std::string_view text) {
  const char* last = nullptr;
  TreeBuilder builder(text.data(), &last);
  TrackingIterator first(text.data(), &last);
  TrackingIterator end(text.data() + text.size(), &last);
  const bool ok = Json::sax_parse(first, end, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

Json to_json_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Int:
      return v.integer;
    case Value::Kind::Uint:
      return v.unsigned_integer;
    case Value::Kind::Float:
      return v.floating;
    case Value::Kind::String:
      return v.text;
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items)
        out.push_back(to_json_value(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // The first of repeated keys wins, as in lookups.
        if (!out.contains(v.keys[i]))
          out[v.keys[i]] = to_json_value(v.items[i]);
      }
      return out;
    }
  }
  return nullptr;
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int:
      return fmt::format("integer `{}`", v.integer);
    case Value::Kind::Uint:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case Value::Kind::String:
      return fmt::format("string {}", Json(v.text).dump());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

void DecodeContext::fail(const Value& at, const std::string& message) const {
  std::string text = message;
  if (!source_.empty())
    describe_position(source_, at.end, text);
  throw DecodeError(text);
}

void DecodeContext::invalid_type(const Value& got, std::string_view expected) const {
  fail(got, fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected));
}

void encode_each(std::size_t count, const std::function<void(std::size_t)>& encode) {
  constexpr std::size_t kSpreadFrom = 1024;
  constexpr std::size_t kPerJob = 256;
  constexpr std::size_t kHelpers = 7;
  if (count < kSpreadFrom) {
    for (std::size_t i = 0; i < count; ++i)
      encode(i);
    return;
  }
  run_spread_in_batches(async_runtime(), count, kPerJob, kHelpers, encode);
}

namespace {

std::string library_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// A high bit where a byte of `word` is zero; exact as to whether there is one.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
  return (word - kEveryByte) & ~word & kHighBits;
}

// False only when none of the eight bytes is a control character, a quote, a
// backslash or a byte of a longer character: a fast pass over plain words.
constexpr bool may_need_care(std::uint64_t word) {
  const std::uint64_t below_space = (word - kEveryByte * 0x20) & ~word & kHighBits;
  return ((word & kHighBits) | below_space | zero_bytes(word ^ (kEveryByte * '"')) |
          zero_bytes(word ^ (kEveryByte * '\\'))) != 0;
}

// Text the library would write unchanged between its quotes: well-formed
// UTF-8 without control characters, quotes or backslashes. Most texts are
// plain ASCII, passed eight bytes at a time; the UTF-8 check runs only on
// a text that has other bytes.
bool is_plain_text(std::string_view text) {
  bool ascii = true;
  std::size_t i = 0;
  const auto byte_by_byte = [&](std::size_t end) {
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\')
        return false;
      ascii = ascii && c < 0x80;
    }
    return true;
  };
  for (; text.size() - i >= 8;) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (!may_need_care(word))
      i += 8;
    else if (!byte_by_byte(i + 8))
      return false;
  }
  if (!byte_by_byte(text.size()))
    return false;
  return ascii || unicode::is_valid_utf8(text);
}

void append_text(const std::string& text, std::string& out) {
  if (is_plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += library_compact(Json(text));
  }
}

template <class Number>
void append_number(Number number, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The library's compact form, written without its per-character escaping
// where nothing needs escaping; numbers with a fraction and anything unusual
// are still written by the library itself.
void append_compact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_number(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      append_number(value.get<std::uint64_t>(), out);
      return;
    case Json::value_t::string:
      append_text(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first)
          out += ',';
        first = false;
        append_compact(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first)
          out += ',';
        first = false;
        append_text(key, out);
        out += ':';
        append_compact(item, out);
      }
      out += '}';
      return;
    }
    default:
      out += library_compact(value);
      return;
  }
}

void append_indent(std::size_t level, std::string& out) {
  out.append(2 * level, ' ');
}

// The items of an array or the members of an object, one to a line a level
// deeper, each written by `item`; empty, the two brackets alone.
template <class Items, class Item>
void append_pretty_items(const Items& items, char open, char close, std::size_t level,
                         std::string& out, const Item& item) {
  out += open;
  if (items.empty()) {
    out += close;
    return;
  }
  out += '\n';
  bool first = true;
  for (const auto& each : items) {
    if (!first)
      out += ",\n";
    first = false;
    append_indent(level + 1, out);
    item(each);
  }
  out += '\n';
  append_indent(level, out);
  out += close;
}

// The library's pretty form (two spaces a level, "key": value), written the
// same way as the compact one.
void append_pretty(const Json& value, std::size_t level, std::string& out) {
  switch (value.type()) {
    case Json::value_t::array:
      append_pretty_items(value.get_ref<const Json::array_t&>(), '[', ']', level, out,
                          [&](const Json& item) { append_pretty(item, level + 1, out); });
      return;
    case Json::value_t::object:
      append_pretty_items(value.get_ref<const Json::object_t&>(), '{', '}', level, out,
                          [&](const auto& member) {
                            append_text(member.first, out);
                            out += ": ";
                            append_pretty(member.second, level + 1, out);
                          });
      return;
    case Json::value_t::binary: {
      // The library writes its bytes over lines of their own.
      const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      for (const char c : text) {
        out += c;
        if (c == '\n')
          append_indent(level, out);
      }
      return;
    }
    default:
      append_compact(value, out);
      return;
  }
}

}  // namespace

std::string to_compact(const Json& value) {
  std::string out;
  append_compact(value, out);
  return out;
}

std::string to_pretty(const Json& value) {
  std::string out;
  append_pretty(value, 0, out);
  return out;
}

}  // namespace nimbrel::json
