/*
 * Exercises the JSON reader and writer of OCR responses. One table pairs texts with the error each
 * must give, one test compares the written output character by character, and one follows picture
 * data and null optionals through reading and writing. The tests share no state, so each can run
 * alone. Refused texts are matched on a fragment of the error only, while written output must
 * match in full, down to key order and indentation.
 */
#include "infrastructure/ocr_response.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pdf {
namespace {

struct ReadCase {
  const char* text;
  const char* error;  // empty: reads
};

TEST(OcrResponse, ReadsByTheStrictRules) {
  // A page may be an object or an array of its fields in order. As an array it may leave out the
  // last two elements, so [0, "text"] reads, but one element or five are refused. Unknown keys
  // such as "model" and "extra" are passed over, yet a repeated known key is an error. An index
  // must be an integer from 0 to 4294967295: -1, 4294967296 and 1.0 all fail. Null suits
  // "dimensions" and "image_base64" but not "pages" or "images". A wrongly typed "markdown" is
  // reported before the missing "index".
  const ReadCase cases[] = {
      {R"({"pages": []})", ""},
      {R"({"pages": [{"index": 0, "markdown": "x"}], "model": "m", "usage": {"a": 1}})", ""},
      {R"({"pages": [[0, "text"]]})", ""},
      {R"({"pages": [{"index": 0, "markdown": "", "dimensions": null,
          "images": [{"id": "a.png", "top_left_x": -5, "top_left_y": 0, "bottom_right_x": 1,
                      "bottom_right_y": 1, "image_base64": null, "extra": 1}]}]})",
       ""},
      {R"({"pages": null})", "invalid type: null, expected a sequence"},
      {R"({"pages": [{"index": 0, "markdown": "x", "images": null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"pages": [{"index": -1, "markdown": "x"}]})", "invalid value: integer `-1`"},
      {R"({"pages": [{"index": 4294967296, "markdown": "x"}]})",
       "invalid value: integer `4294967296`"},
      {R"({"pages": [{"index": 1.0, "markdown": "x"}]})", "invalid type: floating point `1.0`"},
      {R"({"pages": [{}]})", "missing field `index`"},
      {R"({"pages": [{"markdown": 5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"pages": [[0]]})", "invalid length 1, expected struct MistralPage with 4 elements"},
      {R"({"pages": [[0, "a", [], null, 1]]})", "invalid length 5"},
      {R"({"pages": [], "pages": []})", "duplicate field `pages`"},
      {R"({"pages": []} trailing)", "parse error"},
      {"{\"pages\": [{\"index\": 0, \"markdown\": \"\xff\"}]}", "parse error"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto read = parse_ocr_response(c.text);
    if (*c.error == '\0') {
      // The streamed error() is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      // ASSERT leaves the test at once, so error() is never read from a text that was accepted.
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(OcrResponse, WritesEveryFieldAndRoundTrips) {
  MistralOcrResponse response;
  MistralPage page;
  page.index = 2;
  page.markdown = "Quote \" back\\slash\nline\t\x01 é ![a](a.png)";
  page.images.push_back({"a.png", -5, 1, 20, 30, std::nullopt});
  page.dimensions = OcrPageDimensions{1000, 1400, std::nullopt};
  response.pages.push_back(page);
  // Empty and absent members must still be written, as "", [] and null, and the index comes from
  // the page itself: 2 and 3 here, not the positions 0 and 1.
  response.pages.push_back(MistralPage{3, "", {}, std::nullopt});

  const std::string text = write_ocr_response(response);
  EXPECT_EQ(text,
            "{\n  \"pages\": [\n    {\n      \"index\": 2,\n      \"markdown\": \"Quote \\\" "
            "back\\\\slash\\nline\\t\\u0001 é ![a](a.png)\",\n      \"images\": [\n        {\n"
            "          \"id\": \"a.png\",\n          \"top_left_x\": -5,\n          "
            "\"top_left_y\": 1,\n          \"bottom_right_x\": 20,\n          \"bottom_right_y\": "
            "30,\n          \"image_base64\": null\n        }\n      ],\n      \"dimensions\": {\n"
            "        \"width\": 1000,\n        \"height\": 1400,\n        \"dpi\": null\n      }\n"
            "    },\n    {\n      \"index\": 3,\n      \"markdown\": \"\",\n      \"images\": [],\n"
            "      \"dimensions\": null\n    }\n  ]\n}");
  auto back = parse_ocr_response(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Writing the parsed copy again shows a field lost in reading as a difference in the text.
  EXPECT_EQ(write_ocr_response(*back), text);
}

TEST(OcrResponse, KeepsPictureDataInBothFormsAndNullOptionals) {
  const auto response = parse_ocr_response(R"({"pages": [
      {"index": 0, "markdown": "a", "dimensions": null, "images": [
        {"id": "bare", "top_left_x": 0, "top_left_y": 0, "bottom_right_x": 1, "bottom_right_y": 1,
         "image_base64": "iVBORw0KGgo="},
        {"id": "url", "top_left_x": 0, "top_left_y": 0, "bottom_right_x": 1, "bottom_right_y": 1,
         "image_base64": "data:image/jpeg;base64,/9j/4AAQ"},
        {"id": "none", "top_left_x": 0, "top_left_y": 0, "bottom_right_x": 1, "bottom_right_y": 1,
         "image_base64": null}]},
      {"index": 1, "markdown": "b", "dimensions": {"width": 10, "height": 20, "dpi": null}}]})");
  ASSERT_TRUE(response.ok()) << response.error();
  const auto& images = response->pages[0].images;
  // The string is kept as received: bare base64 gains no prefix, and a data URL keeps its own.
  EXPECT_EQ(images[0].image_base64, "iVBORw0KGgo=");
  EXPECT_EQ(images[1].image_base64, "data:image/jpeg;base64,/9j/4AAQ");
  EXPECT_FALSE(images[2].image_base64);
  EXPECT_FALSE(response->pages[0].dimensions);
  // Must hold before the next line dereferences the optional.
  ASSERT_TRUE(response->pages[1].dimensions);
  EXPECT_FALSE(response->pages[1].dimensions->dpi);
  EXPECT_EQ(parse_ocr_response(write_ocr_response(*response))->pages[0].images[1].image_base64,
            "data:image/jpeg;base64,/9j/4AAQ");
  // Coordinates are not optional: a null one fails the whole response.
  EXPECT_FALSE(parse_ocr_response(R"({"pages": [{"index": 0, "markdown": "a", "images": [
      {"id": "x", "top_left_x": null, "top_left_y": 0, "bottom_right_x": 1,
       "bottom_right_y": 1}]}]})")
                   .ok());
}

}  // namespace
}  // namespace nimbrel::pdf
