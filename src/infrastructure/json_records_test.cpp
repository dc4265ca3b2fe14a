#include "infrastructure/json_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(JsonRecords, CompactTextIsWhatTheLibraryWrites) {
  const auto library = [](const Json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    EXPECT_EQ(to_compact(value), library(value)) << library(value);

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
        ASSERT_EQ(to_compact(value), library(value)) << library(value);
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
    ASSERT_EQ(to_compact(value), library(value)) << library(value);
  }
}

}  // namespace
}  // namespace nimbrel::json
