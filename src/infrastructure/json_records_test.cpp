#include "infrastructure/json_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "infrastructure/settings.hpp"

namespace nimbrel::json {
namespace {

struct Sample {
  std::uint16_t port = 0;
  std::string name;
  std::optional<std::string> note;
  std::vector<std::int32_t> values;
};

}  // namespace

template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields =
      std::make_tuple(field("port", &Sample::port), field("name", &Sample::name),
                      field("note", &Sample::note), field("values", &Sample::values));
};

namespace {

struct DecodeCase {
  const char* text;
  const char* error;  // empty: decodes
};

TEST(JsonRecords, DecodesAndRefusesByTheRecordRules) {
  const DecodeCase cases[] = {
      {R"({"port": 1, "name": "a", "values": []})", ""},
      {R"({"port": 1, "name": "a", "values": [], "extra": {"x": [1]}})", ""},
      {R"({"port": 1, "name": "a", "note": null, "values": []})", ""},
      {R"([1, "a", null, []])", ""},
      {R"({"name": "a", "values": []})", "missing field `port` at line 1 column 27"},
      {R"({"port": 1, "port": 2, "name": "a", "values": []})", "duplicate field `port`"},
      {R"({"port": 1.0, "name": "a", "values": []})",
       "invalid type: floating point `1.0`, expected u16"},
      {R"({"port": 1e2, "name": "a", "values": []})",
       "invalid type: floating point `1e2`, expected u16"},
      {R"({"port": "1", "name": "a", "values": []})", "invalid type: string \"1\", expected u16"},
      {R"({"port": 65536, "name": "a", "values": []})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"port": -1, "name": "a", "values": []})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 1, "name": "a", "values": [2147483648]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([1, "a", null])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"([1, "a", null, [], 5])", "invalid length 5, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"({"port": 1, "name": "a", "values": []} x)", "parse error"},
      {"{", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = from_text<Sample>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(decoded.ok()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
}

TEST(JsonRecords, ErrorsFromTextCarryLineAndColumn) {
  auto decoded = from_text<Sample>("{\n  \"port\": true,\n  \"name\": \"a\"}");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "invalid type: boolean `true`, expected u16 at line 2 column 14");
}

TEST(JsonRecords, WritesFieldsInDeclarationOrderWithTwoSpaceIndent) {
  Sample s{8, "n", std::nullopt, {1, 2}};
  EXPECT_EQ(to_pretty_text(s),
            "{\n  \"port\": 8,\n  \"name\": \"n\",\n  \"note\": null,\n  \"values\": [\n    1,\n"
            "    2\n  ]\n}");
}

TEST(JsonRecords, DefaultedRecordsFillMissingKeysAndShortArrays) {
  auto from_object = from_text<UserSettings>(R"({"http_port": 1})");
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  EXPECT_EQ(from_object->http_port, 1);
  EXPECT_EQ(from_object->default_author, "Nimbrel User");
  auto from_array = from_text<UserSettings>(R"([2, "x"])");
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(from_array->default_author, "x");
  EXPECT_TRUE(from_array->open_folder_after_conversion);
}

TEST(JsonRecords, RefusesDocumentsNestedTooDeeply) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_FALSE(parse(deep).ok());
}

TEST(JsonRecords, RoundTripsUnicodeAndPassThroughValues) {
  auto tree = parse(R"({"a": "é\u00e9😀", "b": [1, 2.5, null, {"c": false}]})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(to_compact(to_json_value(*tree)), R"({"a":"éé😀","b":[1,2.5,null,{"c":false}]})");
}

TEST(JsonRecords, LongListsComeOutInTheirOwnOrder) {
  // Above the length from which items are encoded side by side.
  std::vector<Sample> samples(5000);
  Json expected = Json::array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].port = static_cast<std::uint16_t>(i);
    samples[i].name = "sample " + std::to_string(i);
    expected.push_back(to_json(samples[i]));
  }
  EXPECT_EQ(to_json(samples), expected);
}

// Our writer against the library's dump with `indent`, on values of every
// kind and texts whose bytes need care anywhere in them.
void expect_written_as_the_library_writes(const std::function<std::string(const Json&)>& ours,
                                          int indent) {
  const auto library = [indent](const Json& v) {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      std::nan(""),
      "",
      "plain text",
      "a \" quote and a \\ backslash",
      "controls \x01\x1f\n\t\r\b\f and \x7f",
      "Téléchargements 😀",
      "cut \xC3",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\xAF",
      "beyond \xF4\x90\x80\x80",
      "lone \xFF\xFE bytes",
      Json::array(),
      Json::object(),
      Json::binary({1, 2, 3}),
      Json{{"a", Json::array({1, Json{{"b", "\x01"}}, nullptr})}, {"k\"\xC3\xA9", 2.25}},
  };
  for (const Json& value : values)
    EXPECT_EQ(ours(value), library(value)) << library(value);

  // Plain texts are passed several bytes at a time: a byte that needs care
  // must be seen at any position of a long text and in its short tail. The
  // bytes beside the ones that need care ('!' and '#' beside the quote, ' '
  // above the controls, '[' and ']' beside the backslash) must not.
  const std::string_view inserts[] = {
      "\"",
      "\\",
      "\x01",
      "\x1f",
      " ",
      "!",
      "#",
      "[",
      "]",
      "\x7f",
      "\x80",
      "\xC3\xA9",
      "\xC3",
      "\xFF",
      "\xED\xA0\x80",
      std::string_view("\0", 1),
  };
  for (std::size_t length = 0; length <= 25; ++length)
    for (std::size_t at = 0; at <= length; ++at)
      for (const auto insert : inserts) {
        std::string text(length, 'a');
        text.insert(at, insert);
        const Json value = text;
        ASSERT_EQ(ours(value), library(value)) << library(value);
      }

  // Texts of random bytes of every length up to a few words, biased to the
  // ones that need care and to plain letters, so that plain runs occur.
  std::mt19937 random(7);
  const char special[] = {'"', '\\', '\x01', '\n', '\x7f', '\xC3', '\xA9', '\xED', '\xF0', '\xFF'};
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    for (std::size_t n = random() % 40; n > 0; --n)
      text += random() % 4 == 0   ? special[random() % sizeof special]
              : random() % 3 == 0 ? static_cast<char>(random() % 256)
                                  : static_cast<char>('a' + random() % 26);
    const Json value = {{"text", text}, {text, Json::array({text, i})}};
    ASSERT_EQ(ours(value), library(value)) << library(value);
  }
}

TEST(JsonRecords, CompactTextIsWhatTheLibraryWrites) {
  expect_written_as_the_library_writes([](const Json& v) { return to_compact(v); }, -1);
}

TEST(JsonRecords, PrettyTextIsWhatTheLibraryWrites) {
  expect_written_as_the_library_writes([](const Json& v) { return to_pretty(v); }, 2);
  // Nested and empty containers at several depths.
  const Json nested = Json::parse(
      R"({"a": {}, "b": [], "c": [[], {}, [1, [2, {"d": [3]}]]], "e": {"f": {"g": null}}})");
  EXPECT_EQ(to_pretty(nested), nested.dump(2));
}

// The library's own tree of `text`, or its message without the tag that
// names the exception.
Result<Json, std::string> read_by_library(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    const std::string message = e.what();
    return fail(message.substr(message.find("] ") + 2));
  }
}

// The same values, keys (repeats included) and order; the end offsets and
// a float's literal, which only word errors, aside.
bool same_tree(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.keys != b.keys || a.items.size() != b.items.size())
    return false;
  switch (a.kind) {
    case Value::Kind::Bool:
      return a.boolean == b.boolean;
    case Value::Kind::Int:
      return a.integer == b.integer;
    case Value::Kind::Uint:
      return a.unsigned_integer == b.unsigned_integer;
    case Value::Kind::Float:
      return a.floating == b.floating && std::signbit(a.floating) == std::signbit(b.floating);
    case Value::Kind::String:
      return a.text == b.text;
    default:
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_tree(a.items[i], b.items[i]))
          return false;
      return true;
  }
}

// What parse() answers is what the library's own reader answers, tree or
// message; and the first, fast read takes nothing parse() refuses and reads
// the same tree (what it refuses, parse() reads again and words).
void expect_read_as_the_library_reads(const std::string& text) {
  const auto library = read_by_library(text);
  const auto parsed = parse(text);
  const auto quick = parse_without_positions(text);
  if (quick.ok()) {
    ASSERT_TRUE(parsed.ok()) << "the first read takes " << text;
    EXPECT_TRUE(same_tree(*quick, *parsed)) << text;
  }
  ASSERT_EQ(parsed.ok(), library.ok()) << text;
  if (!library.ok()) {
    EXPECT_EQ(parsed.error(), library.error()) << text;
    return;
  }
  EXPECT_EQ(to_json_value(*parsed), *library) << text;
}

Json random_value(std::mt19937& random, int depth) {
  const char* pieces[] = {"a", "Z",  " ",    "é",    "😀",  "\"", "\\",
                          "/", "\n", "\x01", "\x7f", "\t", "0"};
  const auto text = [&] {
    std::string s;
    for (std::size_t n = random() % 8; n > 0; --n)
      s += pieces[random() % std::size(pieces)];
    return s;
  };
  switch (random() % (depth > 3 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      return -static_cast<std::int64_t>(random() % 100000) * (random() % 2 ? 1 : 99991);
    case 3:
      return static_cast<std::uint64_t>(random()) << (random() % 33);
    case 4: {
      const double values[] = {0.1, 1.6, -2.5e-300, 1e300, 123456.789, -0.0, 3.0};
      return values[random() % std::size(values)];
    }
    case 5:
      return text();
    case 6: {
      Json list = Json::array();
      for (std::size_t n = random() % 4; n > 0; --n)
        list.push_back(random_value(random, depth + 1));
      return list;
    }
    default: {
      Json object = Json::object();
      for (std::size_t n = random() % 4; n > 0; --n)
        object[text()] = random_value(random, depth + 1);
      return object;
    }
  }
}

TEST(JsonRecords, ReadsWellFormedTextAsTheLibraryReadsIt) {
  // Every kind of value, the blanks JSON allows, numbers ended by each thing
  // that can end one, and a session file as the sessions write it.
  Sample sample;
  sample.name = "A \"name\" with é";
  sample.values = {1, -2, 3};
  const std::string taken[] = {"{}",
                               "[]",
                               "0",
                               "-0",
                               "123",
                               "-123",
                               " 1 ",
                               "\t\n\r 1\n",
                               "1.5",
                               "-1.5e-3",
                               "1E5",
                               "1e+5",
                               "2.0",
                               "0.1",
                               "18446744073709551615",
                               "18446744073709551616",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "1e308",
                               "true",
                               "false",
                               "null",
                               R"("")",
                               R"("a\"b\\c\/d\b\f\n\r\t")",
                               R"("\u00e9\u00E9\ud83d\ude00\u0000")",
                               "\"é😀\xEF\xBF\xBF\x7f\"",
                               R"([1,[2,[3,{}]],{"a":{"b":[]}}])",
                               "[1]",
                               "[1 ]",
                               "[1\n]",
                               R"({"a":1})",
                               R"({"a" : 1 , "b" :2.5})",
                               "[true,false,null]",
                               to_pretty_text(sample),
                               to_compact(to_json(sample))};
  for (const auto& text : taken)
    expect_read_as_the_library_reads(text);
  // Repeated keys are all kept, in their order, for the decoders to refuse
  // (the library's own tree keeps one).
  const auto repeated = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->keys, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(repeated->items.size(), 3u);
  EXPECT_EQ(repeated->items[2].unsigned_integer, 3u);

  // Documents of every shape the library writes, compact and pretty.
  std::mt19937 random(11);
  for (int i = 0; i < 3000; ++i) {
    const Json value = random_value(random, 0);
    for (const int indent : {-1, 2})
      expect_read_as_the_library_reads(value.dump(indent));
  }
}

// Each value ends just past the last byte the reader looked at to know it
// had ended: a number's following byte, a string's closing quote, a
// container's closing bracket.
TEST(JsonRecords, EachValueEndsWhereItsReadingEnded) {
  struct Case {
    const char* text;
    std::vector<std::size_t> ends;  // the root's, then its items'
  };
  const Case cases[] = {
      {"1", {1}},
      {" 1 ", {3}},
      {"[1 ]", {4, 3}},
      {"[1,22]", {6, 3, 6}},
      {R"({"a":"b", "c" : true})", {21, 8, 20}},
      {"[[], {}, null]", {14, 3, 7, 13}},
  };
  for (const auto& c : cases) {
    const auto tree = parse(c.text);
    ASSERT_TRUE(tree.ok()) << c.text;
    std::vector<std::size_t> ends{tree->end};
    for (const auto& item : tree->items)
      ends.push_back(item.end);
    EXPECT_EQ(ends, c.ends) << c.text;
  }
}

TEST(JsonRecords, MalformedTextIsWordedAsTheLibraryWordsIt) {
  // Malformed text of every kind, and a byte-order mark (which the library
  // takes).
  const std::string left[] = {"",
                              " ",
                              "[",
                              "]",
                              "{",
                              R"({"a"})",
                              R"({"a":})",
                              "[1,]",
                              R"({"a":1,})",
                              "01",
                              "-",
                              "1.",
                              "1e",
                              "1e+",
                              ".5",
                              "+1",
                              "1e400",
                              "-1e400",
                              "tru",
                              "nul",
                              R"("abc)",
                              "\"a\x01\"",
                              R"("\x")",
                              R"("\u12")",
                              R"("\ud800")",
                              R"("\udc00")",
                              R"("\ud800\u0041")",
                              "\"\xC3\"",
                              "\"\xED\xA0\x80\"",
                              "\"\xC0\xAF\"",
                              "\"\xF4\x90\x80\x80\"",
                              "\"\xFF\"",
                              "\xEF\xBB\xBF{}",
                              "{} x",
                              "[1] [2]",
                              R"("a""b")",
                              std::string("\"a\0b\"", 5),
                              "[1 2]",
                              R"({"a" 1})",
                              R"({1:2})",
                              "[,1]",
                              "nan",
                              "Infinity"};
  for (const auto& text : left)
    expect_read_as_the_library_reads(text);
  // Deeper than the record layer takes, though the library would read it.
  const auto deep = parse(std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at byte 257");
  // The first read stops at the same depth.
  for (const std::size_t depth : {256, 257}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(parse_without_positions(nested).ok(), depth == 256) << depth;
    EXPECT_EQ(parse(nested).ok(), depth == 256) << depth;
  }

  // Well-formed documents with a byte taken out, put in or changed, so that
  // every rule the library checks is met somewhere.
  std::mt19937 random(5);
  const char bytes[] = {'"', '\\', ',', ':', '[', ']',    '{',    '}',    ' ',    '\n',   '0', '9',
                        '-', '.',  'e', 'u', 'd', '\x01', '\xC3', '\xA9', '\xED', '\xFF', 'a'};
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_value(random, 0).dump(random() % 2 ? 2 : -1);
    for (int k = 1 + random() % 3; k > 0; --k) {
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 3) {
        case 0:
          if (!text.empty())
            text.erase(at, 1);
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes[random() % sizeof bytes]);
          break;
        default:
          if (!text.empty())
            text[at] = bytes[random() % sizeof bytes];
      }
    }
    expect_read_as_the_library_reads(text);
  }
}

}  // namespace
}  // namespace nimbrel::json
