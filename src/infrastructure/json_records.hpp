#pragma once
// Strict JSON records. Text is read into a small tree that keeps every key
// (so repeated keys can be refused) and every value's position; records are
// then decoded field by field with the rules every stored file and command
// argument follows:
//  - unknown keys are skipped, a repeated known key is "duplicate field `x`";
//  - a missing required key is "missing field `x`", a missing or null
//    std::optional is absent, records marked `defaults_missing` take the
//    default of a missing field;
//  - a record may also be given as an array of its values in field order;
//  - integers refuse fractions, exponents, strings and values out of range;
//  - decoding from text appends " at line L column C" to the message.
// Writing keeps the declaration order; pretty output uses a two-space indent.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "infrastructure/result.hpp"

namespace nimbrel::json {

using Json = nlohmann::ordered_json;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  // A string's content, or a floating-point number's literal text.
  std::string text;
  // Array elements, or object values (parallel to `keys`, repeats kept).
  std::vector<Value> items;
  std::vector<std::string> keys;
  // Byte offset just past the value in its source text.
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  // The first value under `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;
};

// Parses one JSON document (nothing but white space after it).
Result<Value, std::string> parse(std::string_view text);
// The same tree without the values' end offsets, read several times faster;
// for a first read whose errors are worded by reading again with `parse`.
Result<Value, std::string> parse_without_positions(std::string_view text);

// The same tree as a plain JSON value (for pass-through payloads).
Json to_json_value(const Value& value);

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DecodeContext {
 public:
  explicit DecodeContext(std::string_view source = {}) : source_(source) {}
  // Throws DecodeError with the message, plus the position when the source is known.
  [[noreturn]] void fail(const Value& at, const std::string& message) const;
  [[noreturn]] void invalid_type(const Value& got, std::string_view expected) const;

 private:
  std::string_view source_;
};

// "string \"abc\"", "integer `5`", "map", ... as decode errors name a value.
std::string describe_unexpected(const Value& value);

// A record's field: its JSON key and member. `omit_if_absent` leaves the key
// out when an optional is empty; `defaulted` lets a missing key keep the
// record's default.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool omit_if_absent = false;
  bool defaulted = false;

  constexpr Field omitted_if_absent() const {
    Field f = *this;
    f.omit_if_absent = true;
    return f;
  }
  constexpr Field with_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member};
}

// Specialise for each record type:
//   template <> struct Record<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr bool defaults_missing = false;   // optional
//     static constexpr auto fields = std::make_tuple(field("a", &Foo::a), ...);
//   };
template <class T>
struct Record;

// Specialise for enumerations stored as text:
//   template <> struct EnumText<Status> {
//     static constexpr std::array values{std::pair{Status::A, std::string_view{"a"}}, ...};
//   };
template <class E>
struct EnumText;

template <class T, class = void>
struct Codec;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};

template <class T>
concept IsEnumText = requires {
  EnumText<T>::values;
};

template <class T>
T decode_value(const Value& value, const DecodeContext& ctx) {
  return Codec<T>::decode(value, ctx);
}

template <class T>
Json to_json(const T& value) {
  return Codec<T>::encode(value);
}

// Runs encode(0) .. encode(count - 1), each once. A long list (a library of
// thousands of books) is encoded side by side on the runtime's idle workers:
// every codec is a pure function of its value.
void encode_each(std::size_t count, const std::function<void(std::size_t)>& encode);

template <class T>
Result<T, std::string> decode(const Value& value, std::string_view source = {}) {
  try {
    return decode_value<T>(value, DecodeContext(source));
  } catch (const DecodeError& e) {
    return fail(std::string(e.what()));
  }
}

// Parses and decodes; every error carries its line and column.
template <class T>
Result<T, std::string> from_text(std::string_view text) {
  // Most records are sound: they are read once without positions, and only
  // a failure is read again to name where it lies.
  if (auto quick = parse_without_positions(text)) {
    if (auto decoded = decode<T>(*quick, text))
      return decoded;
  }
  auto tree = parse(text);
  if (!tree)
    return fail(std::move(tree).error());
  return decode<T>(*tree, text);
}

// Two-space indent, keys in declaration order, no trailing newline.
std::string to_pretty(const Json& value);
std::string to_compact(const Json& value);

template <class T>
std::string to_pretty_text(const T& value) {
  return to_pretty(to_json(value));
}

// ---------------------------------------------------------------------------
// Codecs of the plain types.

template <>
struct Codec<bool> {
  static bool decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::Bool)
      ctx.invalid_type(v, "a boolean");
    return v.boolean;
  }
  static Json encode(bool b) { return b; }
};

template <class I>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I decode(const Value& v, const DecodeContext& ctx) {
    constexpr auto name = integer_type_name<I>();
    if (v.kind == Value::Kind::Int) {
      if constexpr (std::is_signed_v<I>) {
        if (v.integer >= std::numeric_limits<I>::min() &&
            v.integer <= std::numeric_limits<I>::max())
          return static_cast<I>(v.integer);
      } else {
        if (v.integer >= 0 &&
            static_cast<std::uint64_t>(v.integer) <= std::numeric_limits<I>::max())
          return static_cast<I>(v.integer);
      }
      ctx.fail(v, "invalid value: integer `" + std::to_string(v.integer) + "`, expected " +
                      std::string(name));
    }
    if (v.kind == Value::Kind::Uint) {
      if (v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return static_cast<I>(v.unsigned_integer);
      ctx.fail(v, "invalid value: integer `" + std::to_string(v.unsigned_integer) + "`, expected " +
                      std::string(name));
    }
    ctx.invalid_type(v, name);
  }
  static Json encode(I i) { return i; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static F decode(const Value& v, const DecodeContext& ctx) {
    switch (v.kind) {
      case Value::Kind::Int:
        return static_cast<F>(v.integer);
      case Value::Kind::Uint:
        return static_cast<F>(v.unsigned_integer);
      case Value::Kind::Float:
        return static_cast<F>(v.floating);
      default:
        ctx.invalid_type(v, sizeof(F) == 4 ? "f32" : "f64");
    }
  }
  // A 32-bit float is written as the shortest text that reads back as the
  // same float (1.6, not 1.600000023841858); whole numbers keep their ".0".
  static Json encode(F f) {
    if constexpr (sizeof(F) == sizeof(float)) {
      char buffer[64];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(f)).ptr;
      return std::strtod(std::string(buffer, end).c_str(), nullptr);
    } else {
      return static_cast<double>(f);
    }
  }
};

template <>
struct Codec<std::string> {
  static std::string decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::String)
      ctx.invalid_type(v, "a string");
    return v.text;
  }
  static Json encode(const std::string& s) { return s; }
};

// A path travels as its text.
template <>
struct Codec<std::filesystem::path> {
  static std::filesystem::path decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::String)
      ctx.invalid_type(v, "path string");
    return std::filesystem::path(v.text);
  }
  static Json encode(const std::filesystem::path& p) { return p.string(); }
};

template <>
struct Codec<Json> {
  static Json decode(const Value& v, const DecodeContext&) { return to_json_value(v); }
  static Json encode(const Json& j) { return j; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> decode(const Value& v, const DecodeContext& ctx) {
    if (v.is_null())
      return std::nullopt;
    return decode_value<T>(v, ctx);
  }
  static Json encode(const std::optional<T>& o) { return o ? to_json(*o) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::Array)
      ctx.invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items)
      out.push_back(decode_value<T>(item, ctx));
    return out;
  }
  static Json encode(const std::vector<T>& list) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.resize(list.size());
    encode_each(list.size(), [&](std::size_t i) { items[i] = to_json(list[i]); });
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::Object)
      ctx.invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (std::size_t i = 0; i < v.items.size(); ++i)
      out.insert_or_assign(v.keys[i], decode_value<T>(v.items[i], ctx));
    return out;
  }
  static Json encode(const std::map<std::string, T>& map) {
    Json out = Json::object();
    for (const auto& [key, item] : map)
      out[key] = to_json(item);
    return out;
  }
};

template <class E>
struct Codec<E, std::enable_if_t<IsEnumText<E>>> {
  static E decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind != Value::Kind::String)
      ctx.invalid_type(v, "a variant name");
    for (const auto& [value, text] : EnumText<E>::values)
      if (text == v.text)
        return value;
    std::string expected;
    for (const auto& [value, text] : EnumText<E>::values) {
      expected += expected.empty() ? "`" : ", `";
      expected += text;
      expected += '`';
    }
    ctx.fail(v, "unknown variant `" + v.text + "`, expected one of " + expected);
  }
  static Json encode(E e) {
    for (const auto& [value, text] : EnumText<E>::values)
      if (value == e)
        return std::string(text);
    return nullptr;
  }
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T>
constexpr bool record_defaults_missing() {
  if constexpr (requires { Record<T>::defaults_missing; }) {
    return Record<T>::defaults_missing;
  } else {
    return false;
  }
}

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>>> {
  static constexpr auto fields = Record<T>::fields;
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(Record<T>::fields)>;

  static T decode(const Value& v, const DecodeContext& ctx) {
    if (v.kind == Value::Kind::Object)
      return decode_object(v, ctx);
    if (v.kind == Value::Kind::Array)
      return decode_array(v, ctx);
    ctx.invalid_type(v, "struct " + std::string(Record<T>::name));
  }

  static Json encode(const T& record) {
    Json out = Json::object();
    // One allocation for the fields, not one per doubling: long lists of
    // records are answered by the thousand.
    out.get_ref<Json::object_t&>().reserve(kCount);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = record.*(f.member);
                if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                  if (f.omit_if_absent && !member)
                    return;
                }
                out[std::string(f.name)] = to_json(member);
              }(),
              ...);
        },
        fields);
    return out;
  }

 private:
  static T decode_object(const Value& v, const DecodeContext& ctx) {
    T record{};
    bool seen[kCount > 0 ? kCount : 1] = {};
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const std::string& key = v.keys[i];
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (f.name != key) {
                    ++index;
                    return;
                  }
                  if (seen[index])
                    ctx.fail(v.items[i], "duplicate field `" + key + "`");
                  seen[index] = true;
                  using M = std::decay_t<decltype(record.*(f.member))>;
                  record.*(f.member) = decode_value<M>(v.items[i], ctx);
                  ++index;
                }(),
                ...);
          },
          fields);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::decay_t<decltype(record.*(f.member))>;
                if (!seen[index] && !IsOptional<M>::value && !f.defaulted &&
                    !record_defaults_missing<T>())
                  ctx.fail(v, "missing field `" + std::string(f.name) + "`");
                ++index;
              }(),
              ...);
        },
        fields);
    return record;
  }

  static T decode_array(const Value& v, const DecodeContext& ctx) {
    T record{};
    if (v.items.size() > kCount)
      ctx.fail(v, "invalid length " + std::to_string(v.items.size()) +
                      ", expected fewer elements in array");
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::decay_t<decltype(record.*(f.member))>;
                if (index < v.items.size()) {
                  record.*(f.member) = decode_value<M>(v.items[index], ctx);
                } else if (!f.defaulted && !record_defaults_missing<T>()) {
                  ctx.fail(v, "invalid length " + std::to_string(index) + ", expected struct " +
                                  std::string(Record<T>::name) + " with " + std::to_string(kCount) +
                                  " elements");
                }
                ++index;
              }(),
              ...);
        },
        fields);
    return record;
  }
};

}  // namespace nimbrel::json
