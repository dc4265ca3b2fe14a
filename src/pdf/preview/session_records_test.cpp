// The stored records of a session: manifest and page files, as read and
// written back.
#include <gtest/gtest.h>

#include "infrastructure/session_root.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_manifest.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

using json::Json;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Kept in lower case, so that the upper-case spelling used further down is a different id.
constexpr const char* kId = "2c1b7e6a-8f0d-4e53-9a3b-5d6c7e8f9a0b";

// Spelled exactly as the writer stores a manifest, with the same key order, two-space indent and
// explicit nulls, because a later test compares the written file with it byte for byte. The cases
// also search for pieces of this text, so a change in spacing here breaks their replacements.
std::string valid_manifest() {
  return std::string(R"({
  "schema_version": 1,
  "session_id": ")") +
         kId + R"(",
  "title": "Book",
  "author": null,
  "source_pdf_path": "/b.pdf",
  "start_page": 1,
  "end_page": 2,
  "page_count": 2,
  "created_at": 10,
  "updated_at": 11,
  "status": "ready",
  "chapters": [],
  "style": {
    "font_family": "serif",
    "font_size": 100,
    "line_height": 1.6
  },
  "cover_file": null,
  "history_id": ")" +
         kId + R"("
})";
}

// Changes the first match only. A piece that is not found fails the test, so a case cannot go on
// unnoticed with the unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return pos == std::string::npos ? text : text.replace(pos, from.size(), to);
}

struct ManifestCase {
  const char* what;
  std::string text;
  const char* error;  // empty: reads; else the display text's start
};

// Each case changes one valid manifest and states how reading must end. The first case with an
// error breaks two rules at once to pin their order: version 2 is reported although the id is
// wrong too.
TEST(SessionManifest, ReadingRules) {
  const std::string m = valid_manifest();
  // Replacing the key together with the whole id leaves the closing quote in place, so the stored
  // id becomes "x" while history_id stays as it was. The number cases sit at the edge of their
  // type: 4294967296 is one more than a 32-bit unsigned field can hold. The last chapter case
  // mixes both accepted forms, an object with keys and an array that gives the same fields by
  // position.
  const ManifestCase cases[] = {
      {"valid", m, ""},
      {"version 2, wrong id too",
       replaced(replaced(m, "\"schema_version\": 1", "\"schema_version\": 2"),
                std::string("\"session_id\": \"") + kId, "\"session_id\": \"x"),
       "Processing error: Unsupported preview session version 2"},
      {"another id", replaced(m, std::string("\"session_id\": \"") + kId, "\"session_id\": \"x"),
       "Processing error: Preview session identity mismatch"},
      {"no chapters", replaced(m, "\"chapters\": [],", ""),
       "Parse Error: Invalid preview session: missing field `chapters`"},
      {"two missing: the first named",
       replaced(replaced(m, "\"title\": \"Book\",", ""), "\"chapters\": [],", ""),
       "Parse Error: Invalid preview session: missing field `title`"},
      {"title twice", replaced(m, "\"title\": \"Book\",", "\"title\": \"A\", \"title\": \"B\","),
       "Parse Error: Invalid preview session: duplicate field `title`"},
      {"Ready", replaced(m, "\"ready\"", "\"Ready\""),
       "Parse Error: Invalid preview session: unknown variant `Ready`"},
      {"preparing is read", replaced(m, "\"ready\"", "\"preparing\""), ""},
      {"corrupt is read", replaced(m, "\"ready\"", "\"corrupt\""), ""},
      {"font size 100.0", replaced(m, "\"font_size\": 100", "\"font_size\": 100.0"),
       "Parse Error: Invalid preview session: invalid type: floating point `100.0`"},
      {"negative start page", replaced(m, "\"start_page\": 1", "\"start_page\": -1"),
       "Parse Error: Invalid preview session: invalid value"},
      {"start page above u32", replaced(m, "\"start_page\": 1", "\"start_page\": 4294967296"),
       "Parse Error: Invalid preview session: invalid value"},
      {"negative created_at", replaced(m, "\"created_at\": 10", "\"created_at\": -10"), ""},
      {"extra key", replaced(m, "\"title\"", "\"extra\": {\"a\": [1]}, \"title\""), ""},
      {"no author, no cover",
       replaced(replaced(m, "\"author\": null,", ""), "\"cover_file\": null,", ""), ""},
      {"chapter level 256",
       replaced(
           m, "\"chapters\": []",
           R"("chapters": [{"block_order": 0, "id": "c", "page_index": 0, "block_id": "b", "title": "t", "level": 256}])"),
       "Parse Error: Invalid preview session: invalid value: integer `256`"},
      {"chapter level 0 and 4 are read",
       replaced(
           m, "\"chapters\": []",
           R"("chapters": [{"block_order": 0, "id": "c", "page_index": 0, "block_id": "b", "title": "t", "level": 0},
                                [0, "d", 1, "b", "t", 4]])"),
       ""},
      {"text after the object", m + " x", "Parse Error: Invalid preview session: "},
      {"truncated", m.substr(0, m.size() / 2), "Parse Error: Invalid preview session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, so no file written for one case can be read by the next.
    TempHome home;
    const auto file = *preview_session_dir(kId) / "session.json";
    write_file(file, c.text);
    auto read = read_preview_manifest(kId);
    // An empty string starts with its terminating zero, which counts as false and selects the
    // branch that expects success.
    if (*c.error) {
      ASSERT_FALSE(read);
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check. The rest of the message, such as the parser's position details, is left open.
      EXPECT_EQ(read.error().display().rfind(c.error, 0), 0u) << read.error().display();
    } else {
      ASSERT_TRUE(read) << read.error().display();
    }
    EXPECT_EQ(read_file(file), c.text);  // reading never rewrites
  }
}

// A manifest that is accepted in a looser form must come out in the one stored form after a read
// and a write.
TEST(SessionManifest, WrittenBackInTheStoredForm) {
  TempHome home;
  const auto file = *preview_session_dir(kId) / "session.json";
  // Author and cover keys missing, an extra key, an integer line height.
  write_file(file, replaced(replaced(replaced(replaced(valid_manifest(), "\"author\": null,", ""),
                                              "\"cover_file\": null,", ""),
                                     "\"line_height\": 1.6", "\"line_height\": 2"),
                            "\"title\"", "\"extra\": 1, \"title\""));
  auto read = read_preview_manifest(kId);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FLOAT_EQ(read->style.line_height, 2.0F);
  ASSERT_TRUE(write_preview_manifest(*read));
  // The missing author and cover_file return as null, the extra key is gone and the integer 2 is
  // written as 2.0. The line height is thus the only difference from the valid text.
  EXPECT_EQ(read_file(file),
            replaced(valid_manifest(), "\"line_height\": 1.6", "\"line_height\": 2.0"));
  read->style.font_size = 110;
  read->style.line_height = 1.4F;
  // 1.4F must be written as 1.4; widened to a double first, it would show as 1.399999976.
  EXPECT_EQ(json::to_compact(json::to_json(read->style)),
            R"({"font_family":"serif","font_size":110,"line_height":1.4})");
  // An upper-case id names no folder on this file system: a read error.
  auto upper = read_preview_manifest("2C1B7E6A-8F0D-4E53-9A3B-5D6C7E8F9A0B");
  // The failure comes from opening the file, before any parsing, so it is a file error and not the
  // identity mismatch.
  ASSERT_FALSE(upper);
  EXPECT_EQ(
      upper.error().display().rfind("File operation error: Failed to read preview session: ", 0),
      0u);
}

// The same shape as the manifest cases, but with literal text, since no case here is built from
// another.
struct PageCase {
  const char* what;
  const char* text;
  const char* error;  // empty: reads
};

// An array gives its fields by position and must have the exact length: 3 or 5 values for a page
// fail, as do 6 for a block. The second case therefore spells out the heading level as null,
// though the object form may leave that key out.
TEST(PageFiles, ReadingRules) {
  const PageCase cases[] = {
      {"object", R"({"page_index": 0, "source_page_number": 1, "excluded": false, "blocks": []})",
       ""},
      {"arrays",
       R"([0, 1, true, [["page-0-block-0", 0, "paragraph", "<p>a</p>", "<p>a</p>", "a", null]]])",
       ""},
      {"short page array", "[0, 1, true]",
       "Parse Error: Invalid preview page: invalid length 3, expected struct PreviewPage with 4 "
       "elements"},
      {"short block array", R"([0, 1, true, [["b", 0, "other", "", "", ""]]])",
       "Parse Error: Invalid preview page: invalid length 6, expected struct PreviewBlock with 7 "
       "elements"},
      {"long page array", "[0, 1, true, [], 5]",
       "Parse Error: Invalid preview page: invalid length 5, expected fewer elements"},
      {"text", "\"page\"",
       "Parse Error: Invalid preview page: invalid type: string \"page\", expected struct "
       "PreviewPage"},
      {"page index 3.0",
       R"({"page_index": 3.0, "source_page_number": 1, "excluded": false, "blocks": []})",
       "Parse Error: Invalid preview page: invalid type: floating point `3.0`"},
      {"source page above u32",
       R"({"page_index": 0, "source_page_number": 4294967296, "excluded": false, "blocks": []})",
       "Parse Error: Invalid preview page: invalid value"},
      {"heading level 256",
       R"({"page_index": 0, "source_page_number": 1, "excluded": false, "blocks": [
           {"id": "b", "order": 0, "kind": "x", "preview_html": "", "export_html": "", "plain_text": "", "heading_level": 256}]})",
       "Parse Error: Invalid preview page: invalid value: integer `256`"},
      {"missing blocks", R"({"page_index": 0, "source_page_number": 1, "excluded": false})",
       "Parse Error: Invalid preview page: missing field `blocks`"},
      {"excluded twice",
       R"({"page_index": 0, "source_page_number": 1, "excluded": false, "excluded": true, "blocks": []})",
       "Parse Error: Invalid preview page: duplicate field `excluded`"},
      {"trailing text",
       R"({"page_index": 0, "source_page_number": 1, "excluded": false, "blocks": []} x)",
       "Parse Error: Invalid preview page: "},
      {"not UTF-8",
       "{\"page_index\": 0, \"source_page_number\": 1, \"excluded\": false, \"blocks\": [], \"x\": "
       "\"\xff\"}",
       "Parse Error: Invalid preview page: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // The file goes to the path for index 0, the same index the loader is asked for below.
    write_file(*preview_page_path(kId, 0), c.text);
    auto page = load_preview_page(kId, 0);
    if (*c.error) {
      ASSERT_FALSE(page);
      // Only the start of the message is compared, so cases such as trailing text can leave the
      // parser's own wording open.
      EXPECT_EQ(page.error().display().rfind(c.error, 0), 0u) << page.error().display();
    } else {
      EXPECT_TRUE(page) << page.error().display();
    }
  }
}

TEST(PageFiles, MissingLevelsAndExtraKeysAreNormalisedOnWrite) {
  TempHome home;
  // The index is padded to at least five digits and never cut: 7 becomes 00007, while 123456 keeps
  // all six.
  EXPECT_EQ(preview_page_path(kId, 7)->filename(), "page_00007.json");
  EXPECT_EQ(preview_page_path(kId, 123456)->filename(), "page_123456.json");
  write_file(*preview_page_path(kId, 2),
             R"({"page_index": 2, "source_page_number": 9, "excluded": true, "x": 1, "blocks": [
                 {"id": "page-2-block-0", "order": 0, "kind": "paragraph", "preview_html": "<p>a</p>",
                  "export_html": "<p>a</p>", "plain_text": "a", "extra": [1]}]})");
  auto page = load_preview_page(kId, 2);
  ASSERT_TRUE(page) << page.error().display();
  // A block given as an object may lack heading_level; it then reads as having none.
  EXPECT_FALSE(page->blocks[0].heading_level);
  ASSERT_TRUE(write_preview_page(kId, *page));
  // The keys "x" and "extra" are dropped, and the absent level is now written as null. The
  // comparison covers the whole file, so key order, indent and the lack of a final newline are
  // fixed too.
  EXPECT_EQ(read_file(*preview_page_path(kId, 2)), R"({
  "page_index": 2,
  "source_page_number": 9,
  "excluded": true,
  "blocks": [
    {
      "id": "page-2-block-0",
      "order": 0,
      "kind": "paragraph",
      "preview_html": "<p>a</p>",
      "export_html": "<p>a</p>",
      "plain_text": "a",
      "heading_level": null
    }
  ]
})");
  // Only page 2 was written in this home, so index 3 has no file and the system's own message ends
  // the error.
  auto missing = load_preview_page(kId, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "File operation error: Failed to read preview page: No such file or directory");
}

}  // namespace
}  // namespace nimbrel::preview
