// Sessions made by nimbrel-cmd's session mode, read through the real
// dispatcher in a process of their own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <span>

#include "html_markup.hpp"
#include "image_processor.hpp"
#include "image_rebuild/picture_decoder.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/session_root.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::preview {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::read_file;
using testing::run_nimbrel_cmd;
using testing::TempHome;
using testing::write_file;

const fs::path kTestdata = fs::path(NIMBREL_PREVIEW_TESTDATA);
// The length 8 covers exactly the PNG signature; the words after it are not picture data. That is
// enough for tests that compare or inline the bytes, while the cover tests, which decode pictures,
// build real ones further down.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake picture";

// Makes a session from the three-page fixture; returns its summary.
Json make_session(const TempHome& home, const std::string& title = "Three pages",
                  const fs::path& markdown = kTestdata / "three_pages.md") {
  // The pictures folder belongs to the home, not to the session, so a test that makes several
  // sessions in one home rewrites the same p1.png.
  const auto pictures = home.root() / "pictures";
  write_file(pictures / "p1.png", kPng);
  // The range stays 1 to 3 even for other markdown. SearchAndPageLookup marks its pages 10 to 12
  // and finds source page 12 at index 2, so the page numbers come from the markers in the text.
  const Json order = {{"markdown", markdown.string()},
                      {"images", pictures.string()},
                      {"title", title},
                      {"author", nullptr},
                      {"source_pdf_path", "/books/three-pages.pdf"},
                      {"start_page", 1},
                      {"end_page", 3}};
  auto run = run_nimbrel_cmd(home, "--make-session", order.dump());
  // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded here
  // and a null Json goes back to the caller.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? Json::parse(run.out) : Json();
}

fs::path session_dir(const TempHome& home, const std::string& id) {
  return home.data_dir() / "preview_sessions" / id;
}

// Makes a manifest comparable between runs: ids become "<uuid>" and the two time fields become 0,
// so "updated_at": 1234 turns into "updated_at": 0. The time pattern expects one space after the
// colon, as the pretty-printed form has; a compact dump would pass through with its times intact.
std::string masked(std::string text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex times("\"(created_at|updated_at)\": [0-9]+");
  text = std::regex_replace(text, uuid, "<uuid>");
  return std::regex_replace(text, times, "\"$1\": 0");
}

TEST(PreviewHarness, MakesAReadySessionFromPageMarkedMarkdown) {
  TempHome home;
  const Json summary = make_session(home);
  // Stops here when the run failed, before the null answer is indexed below.
  ASSERT_TRUE(summary.is_object());
  const std::string id = summary["session_id"];
  EXPECT_EQ(summary["history_id"], id);
  EXPECT_EQ(summary["status"], "ready");
  EXPECT_EQ(summary["cover_default_directory"], (session_dir(home, id) / "images").string());
  const auto dir = session_dir(home, id);

  const std::string manifest = read_file(dir / "session.json");
  // The manifest ends at its closing brace with no final line feed. The comparison after it is
  // byte for byte once masked, so the fixture must end the same way.
  EXPECT_EQ(manifest.back(), '}');
  EXPECT_EQ(masked(manifest), read_file(kTestdata / "three_pages_session.json"));
  // Page files are numbered from 0 with five digits, so source pages 1 to 3 are page_00000 to
  // page_00002 and a page_00003 would mean one page too many.
  for (const char* page : {"page_00000.json", "page_00001.json", "page_00002.json"})
    EXPECT_TRUE(fs::is_regular_file(dir / "pages" / page)) << page;
  EXPECT_FALSE(fs::exists(dir / "pages" / "page_00003.json"));
  // The committed snapshot exists from the start. It is what a discard or an opening falls back to
  // while there is no draft.
  EXPECT_TRUE(fs::is_regular_file(dir / "committed" / "session.json"));
  EXPECT_EQ(read_file(dir / "resolved_content.md"), read_file(kTestdata / "three_pages.md"));
  // A checkpoint without a manifest is what makes a folder count as a preparation still to be
  // finished, so a session that was built must not keep one.
  EXPECT_FALSE(fs::exists(dir / "pending_conversion.json"));
  EXPECT_FALSE(fs::exists(dir / "selected-pages.pdf"));

  const Json first = Json::parse(read_file(dir / "pages" / "page_00000.json"));
  ASSERT_EQ(first["blocks"].size(), 1u);
  EXPECT_EQ(first["blocks"][0]["kind"], "image");
  // A picture's id is put together from the zero-based positions of its page, its block and the
  // picture within the block.
  EXPECT_NE(first["blocks"][0]["preview_html"].get<std::string>().find(
                "data-preview-image-id=\"page-0-block-0-image-0\""),
            std::string::npos);
  ASSERT_EQ(summary["chapters"].size(), 1u);
  EXPECT_EQ(summary["chapters"][0]["title"], "Intro");
  EXPECT_EQ(summary["chapters"][0]["level"], 2);

  // The row as a finished preparation leaves it.
  auto history = run_nimbrel_cmd(home, "get_conversion_history", "{}");
  ASSERT_EQ(history.exit_code, 0) << history.err;
  const Json rows = Json::parse(history.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["status"], "preview");
}

TEST(PreviewHarness, PagesComeWithTheSessionPicturesInlined) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  // The index is spliced in as raw text, so that spellings such as -1 and 1.0 reach the argument
  // reader exactly as written here.
  auto page = [&](const std::string& index) {
    return run_nimbrel_cmd(home, "get_pdf_preview_page",
                           "{\"sessionId\": \"" + id + "\", \"pageIndex\": " + index + "}");
  };
  auto first = page("0");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json block = Json::parse(first.out)["blocks"][0];
  const std::string html = block["preview_html"];
  // The preview form carries the picture's bytes in src and keeps the stored address in
  // data-export-src. The export form, checked next, still has the plain relative address, because
  // the book refers to the file and not to inlined bytes.
  EXPECT_NE(html.find("src=\"data:image/png;base64," + base64::encode(kPng) +
                      "\" data-export-src=\"images/p1.png\""),
            std::string::npos)
      << html;
  EXPECT_NE(block["export_html"].get<std::string>().find("src=\"images/p1.png\""),
            std::string::npos);

  auto third = page("2");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  const Json links = Json::parse(third.out)["blocks"][1];
  // Addresses that climb out, are absolute or are remote are not inlined, so nothing tells the two
  // forms of this block apart.
  EXPECT_EQ(links["preview_html"], links["export_html"]);
  for (const char* kept : {"src=\"../x.png\"", "src=\"/etc/x.png\"", "src=\"https://a/b.png\""})
    EXPECT_NE(links["preview_html"].get<std::string>().find(kept), std::string::npos) << kept;

  // Index 3 is the first one past a three-page book and is refused by the session code. The values
  // -1 and 1.0 do not fit the unsigned index and fail earlier, while the arguments are read; rfind
  // with position 0 serves as a starts-with test there.
  EXPECT_EQ(testing::last_line(page("3").err), "Bad Request: Preview page is out of range");
  EXPECT_EQ(testing::last_line(page("-1").err)
                .rfind("invalid args `pageIndex` for command `get_pdf_preview_page`: ", 0),
            0u);
  EXPECT_EQ(testing::last_line(page("1.0").err)
                .rfind("invalid args `pageIndex` for command `get_pdf_preview_page`: ", 0),
            0u);
  // The last id begins with a well-formed uuid and goes on with "/..", so a check that matched
  // just the beginning of the string would let it through.
  for (const char* hostile : {"", "../x", "{../..}", "0f8fad5b-d9cb-469f-a165-70867728950e/.."}) {
    const Json args = {{"sessionId", hostile}, {"pageIndex", 0}};
    auto run = run_nimbrel_cmd(home, "get_pdf_preview_page", args.dump());
    EXPECT_EQ(testing::last_line(run.err), "Bad Request: Invalid preview session ID") << hostile;
  }

  // A damaged manifest is reported and kept as it was.
  const auto manifest = session_dir(home, id) / "session.json";
  // The cut leaves the JSON object open. The file of page 0 is still intact, yet asking for it
  // fails, because the manifest is read before the page is answered.
  const std::string truncated = read_file(manifest).substr(0, 100);
  write_file(manifest, truncated);
  EXPECT_EQ(testing::last_line(page("0").err).rfind("Parse Error: Invalid preview session: ", 0),
            0u);
  EXPECT_EQ(read_file(manifest), truncated);
}

// Edits a JSON file on disk behind the program's back, to reach states and times that a test could
// not get on demand through the commands. It works on any JSON file, and leave_checkpoint_only
// uses it on the checkpoint too.
void set_manifest(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json manifest = Json::parse(read_file(file));
  edit(manifest);
  write_file(file, json::to_pretty(manifest));
}

// A preparation that stopped after its OCR: only the checkpoint is left.
void leave_checkpoint_only(const fs::path& dir, const std::string& id, std::int64_t updated_at,
                           bool with_pdf) {
  // Without its manifest the folder no longer reads as a built session. Its page files and
  // pictures stay where they are, so the listing has to judge by the checkpoint and not by what
  // else lies in the folder.
  fs::remove(dir / "session.json");
  pdf::PendingConversion pending;
  pending.conversion_id = id;
  pending.temp_path = dir;
  // The title differs from the one the session was made with, so that a test can tell whether a
  // title was read from the checkpoint.
  pending.ebook_title = "Preparing " + id.substr(0, 4);
  pending.source_pdf_path = "/books/b.pdf";
  pending.start_page = 5;
  pending.end_page = 9;
  // A failed ASSERT leaves this helper but not the test that called it, so the test would go on
  // with a half-made folder.
  ASSERT_TRUE(
      store_ocr_checkpoint(pending, pdf::MistralOcrResponse{{pdf::MistralPage{}}}, id, false));
  // The time is set in the stored file afterwards, which puts the session's place in a
  // newest-first list under the test's control.
  set_manifest(dir / "pending_conversion.json", [&](Json& j) { j["updated_at"] = updated_at; });
  // The PDF of the selected pages decides how the folder is listed: with it the session is
  // "preparing" and can still be finished, without it "corrupt".
  if (with_pdf)
    write_file(dir / "selected-pages.pdf", "%PDF-1.4");
}

TEST(PreviewHarness, ListsShowWorkingAndCommittedStates) {
  TempHome home;
  EXPECT_EQ(run_nimbrel_cmd(home, "list_pdf_preview_sessions", "{}").out, "[]\n");
  std::map<std::string, std::string> ids;
  for (const char* name : {"ready", "exported", "finalizing", "preparing", "corrupt"})
    ids[name] = make_session(home, std::string("Book ") + name)["session_id"];
  auto manifest_of = [&](const char* name) {
    return session_dir(home, ids[name]) / "session.json";
  };
  set_manifest(manifest_of("ready"), [](Json& j) {
    j["updated_at"] = 100;
    j["title"] = "Working title";
  });
  // An exported session drops out of the list of editable ones but keeps its place among the
  // history items checked at the end.
  set_manifest(manifest_of("exported"), [](Json& j) { j["status"] = "exported"; });
  set_manifest(manifest_of("finalizing"), [](Json& j) {
    j["status"] = "finalizing";
    j["updated_at"] = 50;
  });
  leave_checkpoint_only(session_dir(home, ids["preparing"]), ids["preparing"], 300, true);
  leave_checkpoint_only(session_dir(home, ids["corrupt"]), ids["corrupt"], 200, false);
  // Three entries the list has to pass over: a folder whose name is no session id, a plain file,
  // and a folder with a well-formed id but neither manifest nor checkpoint.
  fs::create_directories(home.data_dir() / "preview_sessions" / "not-a-session");
  write_file(home.data_dir() / "preview_sessions" / "plain-file", "x");
  fs::create_directories(home.data_dir() / "preview_sessions" /
                         "7d4c1b2a-0e9f-4a8b-8c7d-6e5f4a3b2c1d");

  auto listed = run_nimbrel_cmd(home, "list_pdf_preview_sessions", "{}");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json sessions = Json::parse(listed.out);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : sessions)
    got.emplace_back(s["session_id"], s["status"]);
  // Newest first. The finalizing session was dated 50 and still leads, because turning it back to
  // ready gives it a new time; the others follow by the times set above, 300, 200 and 100.
  const std::vector<std::pair<std::string, std::string>> want = {{ids["finalizing"], "ready"},
                                                                 {ids["preparing"], "preparing"},
                                                                 {ids["corrupt"], "corrupt"},
                                                                 {ids["ready"], "ready"}};
  EXPECT_EQ(got, want);
  // The return to "ready" is written to disk and is not just shown in the answer.
  EXPECT_EQ(Json::parse(read_file(manifest_of("finalizing")))["status"], "ready");
  // The checkpoint covers source pages 5 to 9, and 9 - 5 + 1 = 5. There are no chapters yet, since
  // those come with the built session.
  EXPECT_EQ(sessions[1]["page_count"], 5);
  EXPECT_EQ(sessions[1]["first_source_page"], 5);
  EXPECT_EQ(sessions[1]["chapters"], Json::array());
  EXPECT_EQ(sessions[3]["title"], "Working title");
  for (const auto& s : sessions)
    EXPECT_EQ(s["cover_data_url"], nullptr);

  auto items = run_nimbrel_cmd(home, "get_pdf_history_items", "{}");
  ASSERT_EQ(items.exit_code, 0) << items.err;
  std::map<std::string, std::string> titles;
  for (const auto& item : Json::parse(items.out))
    titles[item["id"]] = item["title"];
  // Five sessions give five items, the exported and the corrupt one included; the stray entries
  // add none.
  EXPECT_EQ(titles.size(), 5u);
  EXPECT_EQ(titles[ids["ready"]], "Book ready");  // the committed title
  EXPECT_EQ(titles[ids["exported"]], "Book exported");
  // The title comes from the checkpoint, not from the "Book preparing" the session was made with.
  EXPECT_EQ(titles[ids["preparing"]], "Preparing " + ids["preparing"].substr(0, 4));
}

// Runs one command and parses its answer. A command without a result answers null, so a failure is
// turned into the string "<failed>", which equals neither null nor an empty array. When `error` is
// given it is overwritten on success too, so it tells about the latest call alone.
Json call(const TempHome& home, const std::string& command, const Json& args,
          std::string* error = nullptr) {
  auto run = run_nimbrel_cmd(home, command, args.dump());
  if (error)
    *error = testing::last_line(run.err);
  return run.exit_code == 0 ? Json::parse(run.out) : Json("<failed>");
}

TEST(PreviewEditor, PagesAreSavedOnlyWithTheirBlocksAndInSanitisedForm) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  const auto manifest = session_dir(home, id) / "session.json";
  // A time far in the past makes the check below meaningful: a save that left updated_at alone
  // would still show 5.
  set_manifest(manifest, [](Json& j) { j["updated_at"] = 5; });
  const Json stored = Json::parse(read_file(session_dir(home, id) / "pages" / "page_00001.json"));
  auto save = [&](const Json& page, std::string* error) {
    return call(home, "save_pdf_preview_page", {{"request", {{"session_id", id}, {"page", page}}}},
                error);
  };
  std::string error;
  // A page sent back just as it was stored is a valid save.
  EXPECT_EQ(save(stored, &error), nullptr) << error;
  EXPECT_GT(Json::parse(read_file(manifest))["updated_at"].get<std::int64_t>(), 5);

  struct Refusal {
    const char* what;
    std::function<void(Json&)> edit;
    const char* error;
  };
  // Each edit is applied to a fresh copy of a good page, so one difference at a time causes the
  // refusal. Blocks are matched by position, id and order, hence the swap and the changed order
  // give the same message, while an added copy of a block is reported as a wrong count. "<ScRiPt>"
  // shows that letter case does not matter.
  const Refusal refusals[] = {
      {"reordered", [](Json& p) { std::swap(p["blocks"][0], p["blocks"][1]); },
       "Bad Request: Preview block identity changed"},
      {"order changed", [](Json& p) { p["blocks"][1]["order"] = 5; },
       "Bad Request: Preview block identity changed"},
      {"one more", [](Json& p) { p["blocks"].push_back(p["blocks"][1]); },
       "Bad Request: Preview block count changed"},
      {"onclick", [](Json& p) { p["blocks"][0]["export_html"] = "<h2 onclick=\"x()\">Intro</h2>"; },
       "Bad Request: Invalid preview block content"},
      {"script", [](Json& p) { p["blocks"][1]["preview_html"] = "<ScRiPt>"; },
       "Bad Request: Invalid preview block content"},
      {"inlined picture",
       [](Json& p) { p["blocks"][0]["export_html"] = "<img src=\"data:image/png;base64,AA\">"; },
       "Bad Request: Invalid preview block content"},
      {"out of range", [](Json& p) { p["page_index"] = 3; },
       "Bad Request: Preview page is out of range"},
  };
  const std::string before = read_file(session_dir(home, id) / "pages" / "page_00001.json");
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    Json page = stored;
    r.edit(page);
    save(page, &error);
    EXPECT_EQ(error, r.error);
    // Compared byte for byte after each refusal, so a page rewritten with equal content but
    // another layout would fail as well.
    EXPECT_EQ(read_file(session_dir(home, id) / "pages" / "page_00001.json"), before);
  }
  // A request that is not an object fails while the arguments are read, which gives the "invalid
  // args" message and not one about the session.
  call(home, "save_pdf_preview_page", {{"request", "text"}}, &error);
  EXPECT_EQ(error.rfind("invalid args `request` for command `save_pdf_preview_page`: ", 0), 0u)
      << error;

  // Saved without a draft: gone once the working copy is discarded; kept
  // once a draft holds it.
  Json excluded = stored;
  excluded["excluded"] = true;
  EXPECT_EQ(save(excluded, &error), nullptr) << error;
  EXPECT_EQ(call(home, "discard_pdf_preview_working", {{"sessionId", id}}, &error), nullptr)
      << error;
  EXPECT_FALSE(
      Json::parse(read_file(session_dir(home, id) / "pages" / "page_00001.json"))["excluded"]);
  EXPECT_EQ(save(excluded, &error), nullptr) << error;
  EXPECT_EQ(call(home, "save_pdf_preview_draft", {{"sessionId", id}}, &error)["session_id"], id)
      << error;
  // The same discard as before, but now a draft exists and is preferred over the committed
  // snapshot, so the exclusion survives.
  EXPECT_EQ(call(home, "discard_pdf_preview_working", {{"sessionId", id}}, &error), nullptr);
  EXPECT_TRUE(
      Json::parse(read_file(session_dir(home, id) / "pages" / "page_00001.json"))["excluded"]);

  // The status is set by hand, as no export is needed to show that an exported session takes no
  // more edits, not even an unchanged page.
  set_manifest(manifest, [](Json& j) { j["status"] = "exported"; });
  save(stored, &error);
  EXPECT_EQ(error, "Bad Request: Preview session is not editable");
}

// Markup that browsers run, follow or fetch, each row a block of its own,
// with the words of it a reader must still see. Rows that cmark does not take
// for markup stay as escaped text, and some rows mix such text with live
// markup.
struct ActiveRow {
  const char* markup;
  // Compared with the output of shown_in, so references are already read and white space is
  // collapsed. An empty string means that the row held no words, as with a lone picture.
  const char* shown;
};
// The test pairs row i with block i of the second page, so a row must produce exactly one block; a
// row that made two would shift the rest and fail the size check. The rows with &#x61;, &#9; and
// &colon; spell "javascript:" through character references, so a plain text search for that word
// would miss them.
const ActiveRow kActiveMarkup[] = {
    {"<svg/onload=alert(1)>", "<svg/onload=alert(1)>"},
    {"<p><img src=\"x\"/onerror=\"alert(1)\"></p>", ""},
    {"<details/open/ontoggle=alert(1)>t</details>", "<details/open/ontoggle=alert(1)>t</details>"},
    {"<p><a href=\"jav&#x61;script:alert(1)\">a</a></p>", "a"},
    {"<p><a href=\"java&#9;script:alert(1)\">b</a></p>", "b"},
    {"<p><a href=\"javascript&colon;alert(1)\">c</a></p>", "c"},
    {"<svg><a><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></a></svg>",
     "<svg><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></svg>"},
    {"<frameset><frame src=\"https://example.com/\"></frameset>",
     "<frameset><frame src=\"https://example.com/\"></frameset>"},
    {"<p style=\"background:url(https://example.com/x.png)\">d</p>", "d"},
    {"<p><a href=\"data:application/xhtml+xml,x\">e</a></p>", "e"},
    {"<p><a href=\"vbscript:msgbox(1)\">f</a></p>", "f"},
    {"<p><img src=\"data:image/svg+xml;base64,PHN2Zz4=\"></p>", ""},
    {"<script>alert(1)</script>", "<script>alert(1)</script>"},
    {"<style>p{}</style>", "<style>p{}</style>"},
    {"<iframe src=\"https://example.com/\"></iframe>",
     "<iframe src=\"https://example.com/\"></iframe>"},
    {"<object data=\"x.swf\"></object>", "<object data=\"x.swf\"></object>"},
    {"<embed src=\"x.swf\">", "<embed src=\"x.swf\">"},
    {"<form action=\"https://example.com/\"><button>go</button></form>",
     "<form action=\"https://example.com/\"><button>go</button></form>"},
    {"<base href=\"https://example.com/\">", "<base href=\"https://example.com/\">"},
    {"<meta http-equiv=\"refresh\" content=\"0;url=https://example.com/\">",
     "<meta http-equiv=\"refresh\" content=\"0;url=https://example.com/\">"},
    {"<div onclick=\"x()\">g</div>", "g"},
    {"1 < 2 and <img src=\"x\" onerror=\"alert(1)\"> 3 > 2", "1 < 2 and 3 > 2"},
    {"if a < b then <script>alert(1)</script> end", "if a < b then <script>alert(1)</script> end"},
    {"x < y <span onclick=\"go()\" style=\"color:red\">z</span>", "x < y z"},
};

// What a browser would find live in a stored block, read with the markup
// tokenizer (text, escaped or not, is never markup): active elements, event
// handlers, and addresses or styles that could run or fetch. None of the
// rows' addresses is harmless, so any colon or reference in one counts; a
// style counts when it holds a function, an escape or a reference.
std::vector<std::string> live_in(const std::string& html) {
  static const std::set<std::string> kElements = {
      "script", "style", "iframe", "frame", "frameset", "object", "embed",   "form",    "button",
      "input",  "base",  "meta",   "link",  "svg",      "math",   "animate", "template"};
  // Attributes whose value is an address, plus "values", through which an animate element can set
  // an href.
  static const std::set<std::string> kAddresses = {"href",       "src",  "xlink:href", "action",
                                                   "formaction", "data", "poster",     "values"};
  std::vector<std::string> found;
  brevane::HtmlScanner scanner(html);
  brevane::HtmlToken token;
  while (scanner.next(token)) {
    // End tags count as well, so a stray closing tag of a listed element is reported. Text and the
    // other token kinds are skipped, which is why escaped markup finds nothing here.
    if (token.kind != brevane::HtmlTokenKind::start_tag &&
        token.kind != brevane::HtmlTokenKind::end_tag)
      continue;
    const std::string tag = html.substr(token.begin, token.end - token.begin);
    if (kElements.contains(brevane::ascii_lowercase(
            std::string_view(html).substr(token.name_begin, token.name_end - token.name_begin))))
      found.push_back(tag);
    for (const auto& attribute : token.attributes) {
      const std::string name = brevane::ascii_lowercase(std::string_view(html).substr(
          attribute.name_begin, attribute.name_end - attribute.name_begin));
      // The value is taken as written, with its references unread. "java&#9;script:" is caught by
      // its "&" and needs no decoding.
      const std::string value =
          html.substr(attribute.value_begin, attribute.value_end - attribute.value_begin);
      // Worked cases: src="images/p1.png" has neither ":" nor "&" and passes; style="color:red"
      // passes, while style="background:url(...)" is reported for its "(". The prefix "on" covers
      // event handlers without a list of their names.
      if (name.starts_with("on") || name == "srcdoc" ||
          (kAddresses.contains(name) && value.find_first_of(":&") != std::string::npos) ||
          (name == "style" && value.find_first_of("(\\&") != std::string::npos))
        found.push_back(name + " in " + tag);
    }
  }
  return found;
}

// The text a reader sees in a stored block: the tokenizer's text, its
// references read, its white space collapsed.
std::string shown_in(const std::string& html) {
  std::string text;
  brevane::HtmlScanner scanner(html);
  brevane::HtmlToken token;
  while (scanner.next(token)) {
    if (token.kind == brevane::HtmlTokenKind::text)
      text += html.substr(token.begin, token.end - token.begin);
  }
  // "&amp;" has to come last: "&amp;lt;" must become the text "&lt;", and reading the ampersand
  // first would turn it into "<". The search goes on one character after a replacement, so a
  // freshly written "&" is not read a second time.
  for (const auto& [from, to] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                 std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), to);
  }
  // Text tokens are joined with nothing between them, so removed markup can leave two blanks side
  // by side. "1 < 2 and " and " 3 > 2" around a dropped picture become "1 < 2 and 3 > 2".
  std::string collapsed;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // Drops blanks at the start and after another blank. A no-break space is not among the blanks
    // and is kept as text.
    if (blank && (collapsed.empty() || collapsed.back() == ' '))
      continue;
    collapsed += blank ? ' ' : c;
  }
  if (!collapsed.empty() && collapsed.back() == ' ')
    collapsed.pop_back();
  return collapsed;
}

// Prose of a web-programming book: text that mentions markup, in inline
// code, a code block and a table, beside quotes, "&", "<" and no-break spaces.
constexpr const char* kInnocentPage =
    "A listing `<a href=\"javascript:void(0)\">link</a>` or "
    "`<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">`; prose that says data:image/png, "
    "onload = 5, \"quotes\", & and < and 40\u00a0m.\n\n"
    "```html\n<a href=\"javascript:void(0)\" onclick=\"go()\">link</a>\n```\n\n"
    "| code | text |\n|------|------|\n| `onload=5` | data:image/ \"x\" |\n\n"
    // A picture's tag written inside a title is text of that title.
    "A <span title=\"<img onclick=alert(1) x\">hint</span> in a title.\n";

// The browser writes a page back with its text's quotes bare and its void
// elements unclosed: the same page, in another spelling.
std::string as_the_browser_writes(std::string html) {
  for (const auto& [from, to] : {std::pair{"&quot;", "\""}, std::pair{" />", ">"}}) {
    // Resuming at the same position is enough to end the loop, since neither replacement contains
    // what was searched for. The replacement covers the whole string, attribute values included,
    // so a page passed in should have its "&quot;" in text alone.
    for (auto at = html.find(from); at != std::string::npos; at = html.find(from, at))
      html.replace(at, std::string_view(from).size(), to);
  }
  return html;
}

// Follows the same two pages through creation, saving and export. The first holds text that merely
// mentions markup and has to be accepted; the second holds the rows of kActiveMarkup, which
// creation has to tame and the editor's save has to refuse.
TEST(PreviewEditor, PagesAreJudgedOnTheirMarkupNotTheirText) {
  TempHome home;
  std::string markdown = std::string("<!--NIMBREL_PAGE:1-->\n") + kInnocentPage + "\n";
  markdown += "<!--NIMBREL_PAGE:2-->\n";
  // The blank line after a row ends its Markdown block, which keeps one row to one block.
  for (const ActiveRow& row : kActiveMarkup)
    markdown += std::string(row.markup) + "\n\n";
  write_file(home.root() / "markup.md", markdown);
  const std::string id = make_session(home, "Markup", home.root() / "markup.md")["session_id"];
  const auto page_path = [&](int index) {
    return session_dir(home, id) / "pages" / fmt::format("page_{:05}.json", index);
  };
  auto save = [&](const Json& page) {
    std::string error;
    // An empty string stands for an accepted save; otherwise the error line is returned, so both
    // outcomes can be compared in one expression.
    const Json answer = call(home, "save_pdf_preview_page",
                             {{"request", {{"session_id", id}, {"page", page}}}}, &error);
    return answer == nullptr ? std::string() : error;
  };

  // Text is text: stored as rendered, saved back unchanged and as the
  // browser spells it.
  Json innocent = Json::parse(read_file(page_path(0)));
  const std::string first_html = innocent["blocks"][0]["preview_html"];
  EXPECT_NE(first_html.find("data:image/png, onload = 5, &quot;quotes&quot;, &amp; and &lt;"),
            std::string::npos)
      << first_html;
  EXPECT_EQ(save(innocent), "");
  for (auto& block : innocent["blocks"]) {
    block["preview_html"] = as_the_browser_writes(block["preview_html"]);
    block["export_html"] = as_the_browser_writes(block["export_html"]);
  }
  // Makes sure the rewriting changed something. Without bare quotes in the page the second save
  // would repeat the first one and prove nothing.
  EXPECT_NE(innocent["blocks"][0]["export_html"].get<std::string>().find("\"quotes\""),
            std::string::npos);
  EXPECT_EQ(save(innocent), "");

  // Session creation left nothing active in any row: what is not the page's
  // layout reads as the words it was written with; what is left saves.
  const Json active = Json::parse(read_file(page_path(1)));
  // An ASSERT, because the loop below indexes the blocks by row number.
  ASSERT_EQ(active["blocks"].size(), std::size(kActiveMarkup));
  for (std::size_t i = 0; i < std::size(kActiveMarkup); ++i) {
    SCOPED_TRACE(kActiveMarkup[i].markup);
    for (const char* field : {"preview_html", "export_html"}) {
      const std::string stored = active["blocks"][i][field];
      const auto live = live_in(stored);
      // The message is built only when the expectation fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(live.empty()) << field << " keeps " << live.front() << ": " << stored;
      EXPECT_EQ(shown_in(stored), kActiveMarkup[i].shown) << field << ": " << stored;
    }
  }
  // What creation stores must pass the check made on saving; if the two disagreed, a user could
  // not save a page they had left untouched.
  EXPECT_EQ(save(active), "");

  // Sent back by the editor, each row is refused and nothing is written.
  const std::string before = read_file(page_path(0));
  // Here the rows arrive as HTML and not as Markdown, so there is no step that would escape them.
  // Even a row that creation kept as harmless text, such as "<svg/onload=alert(1)>", is refused,
  // in either of the two fields.
  for (const ActiveRow& row : kActiveMarkup) {
    SCOPED_TRACE(row.markup);
    for (const char* field : {"preview_html", "export_html"}) {
      Json page = Json::parse(before);
      page["blocks"][1][field] = std::string("<p>Text</p>") + row.markup;
      EXPECT_EQ(save(page), "Bad Request: Invalid preview block content") << field;
    }
  }
  EXPECT_EQ(read_file(page_path(0)), before);

  // The book is written from pages whose text says "data:image/".
  write_file(home.data_dir() / "settings.json",
             Json{{"output_directory", (home.root() / "books").string()},
                  {"open_folder_after_conversion", false}}
                 .dump());
  std::string error;
  // The command runs in a process of its own and learns the output folder from settings.json, so
  // that file has to be written first. The setting also keeps the export from opening a file
  // manager.
  const Json exported =
      call(home, "finalize_pdf_preview", {{"request", {{"session_id", id}}}}, &error);
  EXPECT_EQ(exported["success"], true) << error;
}

TEST(PreviewEditor, SearchAndPageLookup) {
  TempHome home;
  write_file(home.root() / "search.md",
             "<!--NIMBREL_PAGE:10-->\naaaa\n\nBig Word\n\n"
             "<!--NIMBREL_PAGE:11-->\n`  lead` and line\r\nnext line\n\n"
             "<!--NIMBREL_PAGE:12-->\nhidden aaaa\n");
  const std::string id = make_session(home, "Search", home.root() / "search.md")["session_id"];
  // The last page is left out.
  const auto third = session_dir(home, id) / "pages" / "page_00002.json";
  Json page = Json::parse(read_file(third));
  // Its text "hidden aaaa" would match the first query too, so the result for "aa" already depends
  // on excluded pages being skipped.
  page["excluded"] = true;
  write_file(third, json::to_pretty(page));
  // Leading blanks, a carriage return and a final line feed in a block's text.
  const auto second = session_dir(home, id) / "pages" / "page_00001.json";
  page = Json::parse(read_file(second));
  page["blocks"][0]["plain_text"] = "  lead and line\r\nnext line\n";
  write_file(second, json::to_pretty(page));

  auto search = [&](const std::string& query) {
    std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uint64_t>> hits;
    for (const auto& hit : call(home, "search_pdf_preview", {{"sessionId", id}, {"query", query}}))
      hits.emplace_back(hit["page_index"], hit["line"], hit["match_start"], hit["match_length"]);
    return hits;
  };
  using Hits = std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uint64_t>>;
  // Matches do not overlap: "aaaa" gives hits at 0 and 2, and none at 1.
  EXPECT_EQ(search("aa"), (Hits{{0, "aaaa", 0, 2}, {0, "aaaa", 2, 2}}));
  // The query is trimmed and compared without regard to case, and the length 8 is that of the
  // trimmed query.
  EXPECT_EQ(search(" big WORD "), (Hits{{0, "Big Word", 0, 8}}));
  EXPECT_EQ(search("lead"), (Hits{{1, "lead and line", 2, 4}}));
  // The line is shown without its leading blanks, but match_start counts from the untrimmed line:
  // "line" stands at 9 in "lead and line", and the two blanks removed make it 11. The second line
  // has lost its carriage return, and its hit is at 5.
  EXPECT_EQ(search("line"), (Hits{{1, "lead and line", 11, 4}, {1, "next line", 5, 4}}));
  EXPECT_EQ(call(home, "search_pdf_preview", {{"sessionId", id}, {"query", "  "}}), Json::array());
  EXPECT_EQ(search("hidden"), Hits{});

  std::string error;
  // Lookup by source page still finds the excluded page, unlike the search.
  EXPECT_EQ(call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 12}}), 2);
  call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 999}}, &error);
  EXPECT_EQ(error, "Not Found: PDF page 999 is not part of this book");
  // One more than the largest 32-bit unsigned number, 4294967295, so it is refused as an argument
  // and does not reach the "Not Found" answer.
  call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 4294967296}},
       &error);
  EXPECT_EQ(error.rfind("invalid args `sourcePageNumber`", 0), 0u) << error;
  // A blank query gave an empty list above; with a bad id it is an error, so the id is checked
  // before the query is looked at.
  call(home, "search_pdf_preview", {{"sessionId", "nope"}, {"query", "  "}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
}

TEST(PreviewEditor, DiscardRemovesTheSessionAndMarksItsRow) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  std::string error;
  call(home, "discard_pdf_preview", {{"sessionId", "../" + id}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
  // The refused call has left the history row as it was.
  EXPECT_EQ(call(home, "get_conversion_history", Json::object())[0]["status"], "preview");
  EXPECT_EQ(call(home, "discard_pdf_preview", {{"sessionId", id}}, &error), nullptr) << error;
  EXPECT_FALSE(fs::exists(session_dir(home, id)));
  const Json row = call(home, "get_conversion_history", Json::object())[0];
  // The row outlives the folder: the session is gone from disk, and the history still says why.
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_message"], "preview_discarded");
}

TEST(PreviewEditor, OpeningStartsFromTheLastSavedState) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  const auto page_file = session_dir(home, id) / "pages" / "page_00001.json";
  const Json stored = Json::parse(read_file(page_file));
  Json excluded = stored;
  excluded["excluded"] = true;
  std::string error;
  call(home, "save_pdf_preview_page", {{"request", {{"session_id", id}, {"page", excluded}}}},
       &error);
  // Saved without a draft: back at the committed content once opened.
  EXPECT_EQ(call(home, "get_pdf_preview_session", {{"sessionId", id}}, &error)["status"], "ready")
      << error;
  // Opening alone undid the saved exclusion, because no draft held it. The second round below
  // saves a draft, and there the exclusion is kept.
  EXPECT_FALSE(Json::parse(read_file(page_file))["excluded"]);
  call(home, "save_pdf_preview_page", {{"request", {{"session_id", id}, {"page", excluded}}}},
       &error);
  call(home, "save_pdf_preview_draft", {{"sessionId", id}}, &error);
  // Set after the draft was saved, so it touches the working manifest alone. Opening has to bring
  // the session back to ready together with the draft's page content.
  set_manifest(session_dir(home, id) / "session.json", [](Json& j) { j["status"] = "finalizing"; });
  const Json opened = call(home, "get_pdf_preview_session", {{"sessionId", id}}, &error);
  EXPECT_EQ(opened["status"], "ready") << error;
  EXPECT_EQ(opened["chapters"].size(), 1u);
  EXPECT_TRUE(Json::parse(read_file(page_file))["excluded"]);
  call(home, "get_pdf_preview_session", {{"sessionId", "../x"}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
}

// Pictures of 3 x 2 pixels in the formats a cover may come in.
pdf::RgbaImage small_picture() {
  pdf::RgbaImage image{3, 2, {}};
  // Six pixels for 3 x 2, four bytes each in RGBA order. The third value runs from 0 to 200 in
  // steps of 40, so it stays within a byte and the pixels differ.
  for (int i = 0; i < 6; ++i)
    image.pixels.insert(image.pixels.end(), {200, 40, static_cast<std::uint8_t>(i * 40), 255});
  return image;
}

std::string jpeg_picture() {
  const auto image = small_picture();
  std::vector<unsigned char> rgb;
  // The JPEG encoder is given three bytes a pixel, so the fourth, alpha, is skipped: 24 bytes
  // become 18.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    rgb.insert(rgb.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
  std::string out;
  std::string error;
  EXPECT_TRUE(brevane::encode_jpeg(rgb.data(), 3, 2, out, error)) << error;
  return out;
}

std::string webp_picture() {
  const auto image = small_picture();
  std::uint8_t* out = nullptr;
  // The stride 12 is one row in bytes, 3 pixels of 4 bytes. The encoder allocates the buffer, so
  // it is copied into the string and then released with WebPFree.
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), 3, 2, 12, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A PNG whose header claims 8001 x 8000 pixels, just over the decoder's limit.
std::string oversized_png() {
  // The explicit length keeps the zero bytes in the string: 8 for the signature, 4 for the chunk
  // length 13 and 4 for its name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height go in with the highest byte first, so 8001, which is 0x1F41, becomes 00 00 1F
  // 41. The product is 64,008,000 pixels against a limit of 64,000,000.
  for (std::uint32_t v : {8001u, 8000u})
    for (int shift : {24, 16, 8, 0})
      bytes += static_cast<char>((v >> shift) & 0xFF);
  // Five more bytes complete the 13 of the header, and four zeros take the place of the checksum.
  // No pixel data follows, so the size has to be judged from the header.
  return bytes + std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
}

std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With the error code a missing folder gives an empty map instead of an exception, which is the
  // case before the first cover is stored.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// One session goes through the whole table, and its rows build on each other: the covers stored by
// earlier rows are what later ones keep, replace or remove. Moving or dropping a row can therefore
// change what others find.
TEST(PreviewSettings, RequestsAreCheckedWholeThenStoredInTheManifest) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  const auto dir = session_dir(home, id);
  const auto manifest = dir / "session.json";
  const auto pictures = home.root() / "covers";
  write_file(pictures / "Photo.JPG", jpeg_picture());
  write_file(pictures / "photo.webp", webp_picture());
  // Refused by its extension. The row without an extension names a file that does not exist and
  // gets the same answer, so the name is judged before the file is opened. The same bytes saved
  // later as photo.png pass that step and fail on their content.
  write_file(pictures / "photo.gif", "GIF89a");
  write_file(pictures / "huge.png", oversized_png());
  // Lies outside the session folder. Two rows point the manifest's cover_file at it, once by
  // absolute and once by relative path, to show that removing a cover leaves it in place.
  write_file(home.root() / "victim.png", kPng);
  const Json intro = Json::parse(read_file(manifest))["chapters"][0];
  // The block order is a parameter so that a request can send a wrong one, which the stored
  // chapter must not keep.
  auto chapter = [](const char* chapter_id, std::uint64_t page, const char* block,
                    std::uint64_t order) {
    return Json{{"block_order", order}, {"id", chapter_id}, {"page_index", page},
                {"block_id", block},    {"title", "Ch"},    {"level", 1}};
  };
  auto cover_file = [&] { return Json::parse(read_file(manifest))["cover_file"]; };

  struct Row {
    const char* what;
    std::function<void(Json& request)> edit;
    // Empty: the request is stored.
    std::string error;
    std::function<void(const Json& summary)> check = nullptr;
    // Runs before the request is sent.
    std::function<void()> before = nullptr;
  };
  // 250 characters make 500 bytes, so the title fits only if the limit counts characters and not
  // bytes.
  const std::string wide_title = [] {
    std::string t;
    for (int i = 0; i < 250; ++i)
      t += "\u00e9";  // two bytes in UTF-8
    return t;
  }();
  const Row rows[] = {
      {"250 two-byte characters", [&](Json& r) { r["title"] = wide_title; }, "",
       [&](const Json& s) { EXPECT_EQ(s["title"], wide_title); }},
      {"250 letters and a space, counted before the trim",
       [](Json& r) { r["title"] = std::string(250, 'a') + " "; },
       "Bad Request: Book title must be 250 characters or fewer"},
      {"a title of spaces", [](Json& r) { r["title"] = "   "; },
       "Bad Request: Book title is required"},
      {"title and author trimmed",
       [](Json& r) {
         r["title"] = "  New title ";
         r["author"] = " Ann Lee  ";
       },
       "",
       [](const Json& s) {
         EXPECT_EQ(s["title"], "New title");
         EXPECT_EQ(s["author"], "Ann Lee");
       }},
      {"an author of spaces is none", [](Json& r) { r["author"] = "   "; }, "",
       [](const Json& s) { EXPECT_EQ(s["author"], nullptr); }},
      {"251 characters of author", [](Json& r) { r["author"] = std::string(251, ' '); },
       "Bad Request: Book author must be 250 characters or fewer"},
      // What no document of a book can hold is refused, naming the field.
      {"a control character in the title", [](Json& r) { r["title"] = "Bell\x01"; },
       "Bad Request: Book title holds a character an EPUB cannot store (a control character or "
       "U+FFFE/U+FFFF)"},
      {"U+FFFE in the title", [](Json& r) { r["title"] = "A \xEF\xBF\xBE"; },
       "Bad Request: Book title holds a character an EPUB cannot store (a control character or "
       "U+FFFE/U+FFFF)"},
      {"a control character in the author", [](Json& r) { r["author"] = "Ann\x1b"; },
       "Bad Request: Book author holds a character an EPUB cannot store (a control character or "
       "U+FFFE/U+FFFF)"},
      {"a control character in a chapter title",
       [&](Json& r) {
         Json c = intro;
         c["title"] = "Intro\x02";
         r["chapters"] = Json::array({c});
       },
       "Bad Request: Chapter title holds a character an EPUB cannot store (a control character or "
       "U+FFFE/U+FFFF)"},
      {"tabs and line breaks are characters of a title", [](Json& r) { r["title"] = "A\tB"; }, "",
       [](const Json& s) { EXPECT_EQ(s["title"], "A\tB"); }},
      {".JPG is stored as JPEG",
       [&](Json& r) { r["cover_path"] = (pictures / "Photo.JPG").string(); }, "",
       [&](const Json& s) {
         // The stored name is fixed by the format, whatever the chosen file was called or however
         // its extension was written.
         EXPECT_EQ(cover_file(), "cover/cover.jpg");
         const std::string bytes = read_file(dir / "cover" / "cover.jpg");
         const auto decoded = image_rebuild::decode_picture(
             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
         ASSERT_TRUE(decoded) << decoded.error();
         EXPECT_EQ(decoded->width, 3u);
         EXPECT_EQ(decoded->height, 2u);
         EXPECT_EQ(bytes.rfind("\xFF\xD8\xFF", 0), 0u);
         EXPECT_EQ(s["cover_data_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
       }},
      {".webp is stored as PNG",
       [&](Json& r) { r["cover_path"] = (pictures / "photo.webp").string(); }, "",
       [&](const Json& s) {
         EXPECT_EQ(cover_file(), "cover/cover.png");
         const auto bytes = read_file(dir / "cover" / "cover.png");
         EXPECT_EQ(bytes.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
         EXPECT_EQ(s["cover_data_url"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
         EXPECT_TRUE(fs::exists(dir / "cover" / "cover.jpg"));  // the earlier import stays
       }},
      {".gif", [&](Json& r) { r["cover_path"] = (pictures / "photo.gif").string(); },
       "Bad Request: Unsupported cover image format"},
      {"no extension", [&](Json& r) { r["cover_path"] = (pictures / "photo").string(); },
       "Bad Request: Unsupported cover image format"},
      {"a picture over the pixel limit",
       [&](Json& r) { r["cover_path"] = (pictures / "huge.png").string(); },
       "File operation error: Failed to open cover image: image of 8001x8000 pixels exceeds "
       "the limit of 64000000 pixels"},
      {"a missing file", [&](Json& r) { r["cover_path"] = (pictures / "gone.png").string(); },
       "File operation error: Failed to open cover image: No such file or directory"},
      {"a GIF named .png", [&](Json& r) { r["cover_path"] = (pictures / "photo.png").string(); },
       "File operation error: Failed to open cover image: the file is not a PNG picture", nullptr,
       [&] { write_file(pictures / "photo.png", "GIF89a"); }},
      {"a null cover_path keeps the cover", [](Json& r) { r["cover_path"] = nullptr; }, "",
       [&](const Json&) { EXPECT_EQ(cover_file(), "cover/cover.png"); }},
      {"two chapters on one block",
       [&](Json& r) {
         // Only the id differs, so the refusal rests on both chapters naming the same block.
         Json other = intro;
         other["id"] = "another";
         r["chapters"] = {intro, other};
       },
       "Bad Request: A block can only be one chapter"},
      {"a chapter on no block",
       [&](Json& r) { r["chapters"] = {chapter("c", 3, "page-1-block-0", 0)}; },
       "Bad Request: Invalid chapter target"},
      {"chapters sent unsorted are stored sorted, with the pages' block orders",
       [&](Json& r) {
         // The orders sent, 0, 7 and 9, do not match the blocks' places. What is stored comes from
         // the pages: "page-2-block-1" is sent with 0 and kept with 1, and the list is then sorted
         // by page and block.
         r["chapters"] = {chapter("c", 2, "page-2-block-1", 0),
                          chapter("a", 0, "page-0-block-0", 7),
                          chapter("b", 2, "page-2-block-0", 9)};
       },
       "",
       [&](const Json& s) {
         std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
         const Json stored = Json::parse(read_file(manifest));
         for (const auto& c : stored["chapters"])
           got.emplace_back(c["id"], c["page_index"], c["block_order"]);
         using Stored = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
         EXPECT_EQ(got, (Stored{{"a", 0, 0}, {"b", 2, 0}, {"c", 2, 1}}));
         EXPECT_EQ(s["chapters"], stored["chapters"]);
       }},
      {"\"Serif\"", [](Json& r) { r["style"]["font_family"] = "Serif"; },
       "Bad Request: Unsupported font family"},
      {"font size 105", [](Json& r) { r["style"]["font_size"] = 105; },
       "Bad Request: Unsupported font size"},
      {"line height 1.5", [](Json& r) { r["style"]["line_height"] = 1.5; },
       "Bad Request: Unsupported line height"},
      {"every allowed style",
       [](Json& r) {
         r["style"] = {{"font_family", "monospace"}, {"font_size", 120}, {"line_height", 2.0}};
       },
       "",
       [&](const Json& s) {
         EXPECT_EQ(s["style"]["font_family"], "monospace");
         EXPECT_EQ(Json::parse(read_file(manifest))["style"]["line_height"], 2.0);
       }},
      {"line height 1.4", [](Json& r) { r["style"]["line_height"] = 1.4; }, "",
       [&](const Json&) {
         // An exact comparison works because both sides read the same decimal into a double; a
         // value narrowed to float on the way would not be equal.
         EXPECT_EQ(Json::parse(read_file(manifest))["style"]["line_height"], 1.4);
       }},
      {"remove_cover with a path removes the cover and ignores the path",
       [&](Json& r) {
         // The path names a GIF, which would be refused on its own, so success here shows that it
         // is not looked at.
         r["remove_cover"] = true;
         r["cover_path"] = (pictures / "photo.gif").string();
       },
       "",
       [&](const Json& s) {
         EXPECT_EQ(cover_file(), nullptr);
         EXPECT_EQ(s["cover_data_url"], nullptr);
         // Only the file the manifest named is deleted; the JPEG from the earlier row is not named
         // by it and stays.
         EXPECT_FALSE(fs::exists(dir / "cover" / "cover.png"));
         EXPECT_TRUE(fs::exists(dir / "cover" / "cover.jpg"));
       }},
      {"remove_cover of an absolute cover_file deletes nothing outside",
       [](Json& r) { r["remove_cover"] = true; }, "",
       [&](const Json&) {
         // The entry is cleared even though the file it named is left alone.
         EXPECT_EQ(cover_file(), nullptr);
         EXPECT_TRUE(fs::exists(home.root() / "victim.png"));
       },
       [&] {
         set_manifest(manifest,
                      [&](Json& j) { j["cover_file"] = (home.root() / "victim.png").string(); });
       }},
      {"remove_cover of a cover_file climbing out deletes nothing outside",
       [](Json& r) { r["remove_cover"] = true; }, "",
       [&](const Json&) {
         EXPECT_EQ(cover_file(), nullptr);
         EXPECT_TRUE(fs::exists(home.root() / "victim.png"));
       },
       [&] {
         // Relative to the session folder, so the path begins with ".." and leads up to the home.
         const auto up = fs::relative(home.root() / "victim.png", dir).string();
         set_manifest(manifest, [&](Json& j) { j["cover_file"] = up; });
       }},
      {"no chapters, yet every page file is read", [](Json& r) { r["chapters"] = Json::array(); },
       "File operation error: Failed to read preview page: No such file or directory", nullptr,
       [&] { fs::rename(dir / "pages" / "page_00002.json", dir / "page_00002.json.away"); }},
      {"a session being exported", [](Json&) {}, "Bad Request: Preview session is not editable",
       nullptr, [&] { set_manifest(manifest, [](Json& j) { j["status"] = "finalizing"; }); }},
  };
  // The last two rows leave the session damaged: one moves a page file away, the next sets
  // "finalizing". The final row still reports the status and not the missing page, so the status
  // is checked before the pages are read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Runs before the copies of the manifest and the covers are taken, so that its own changes are
    // not counted as the request's.
    if (row.before)
      row.before();
    const Json stored = Json::parse(read_file(manifest));
    // Starts from the stored title, author and style, so a row changes little beyond its own edit.
    // The chapters go back to the first one each time, and remove_cover is left out because it is
    // optional.
    Json request = {{"session_id", id},           {"title", stored["title"]},
                    {"author", stored["author"]}, {"chapters", Json::array({intro})},
                    {"style", stored["style"]},   {"cover_path", nullptr}};
    row.edit(request);
    const std::string manifest_before = read_file(manifest);
    const auto covers_before = folder_files(dir / "cover");
    std::string error;
    const Json summary = call(home, "update_pdf_preview_settings", {{"request", request}}, &error);
    if (!row.error.empty()) {
      EXPECT_EQ(error, row.error);
      // A refused request changes nothing on disk.
      EXPECT_EQ(read_file(manifest), manifest_before);
      EXPECT_EQ(folder_files(dir / "cover"), covers_before);
      continue;
    }
    ASSERT_TRUE(summary.is_object()) << error;
    EXPECT_EQ(summary["session_id"], id);
    EXPECT_EQ(summary["status"], "ready");
    // Not strictly greater, as two updates can fall on the same clock value.
    EXPECT_GE(Json::parse(read_file(manifest))["updated_at"].get<std::int64_t>(),
              Json::parse(manifest_before)["updated_at"].get<std::int64_t>());
    if (row.check)
      row.check(summary);
  }
}

TEST(PreviewSettings, RequestArgumentIsAnObjectOrAnArray) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  const Json style = {{"font_family", "sans-serif"}, {"font_size", 90}, {"line_height", 1.6}};
  std::string error;
  // Six values: remove_cover may be left off.
  const Json summary =
      call(home, "update_pdf_preview_settings",
           {{"request", {id, "By position", nullptr, Json::array(), style, nullptr}}}, &error);
  EXPECT_EQ(summary["title"], "By position") << error;
  EXPECT_EQ(summary["chapters"], Json::array());
  const std::string prefix = "invalid args `request` for command `update_pdf_preview_settings`: ";
  // The second row lacks both the title and the chapters and is told about the title, the earlier
  // field. The third also lacks an author and a cover path, and neither is complained about. In
  // array form six values were enough above, while five are too few and eight too many.
  const std::pair<Json, std::string> refusals[] = {
      {"text", "expected struct UpdatePreviewSettingsRequest"},
      {Json{{"session_id", id}, {"style", style}}, "missing field `title`"},
      {Json{{"session_id", id}, {"title", "t"}, {"style", style}}, "missing field `chapters`"},
      {Json{id, "t", nullptr, Json::array(), style}, "with 7 elements"},
      {Json{id, "t", nullptr, Json::array(), style, nullptr, false, 1}, "fewer elements in array"},
  };
  for (const auto& [request, reason] : refusals) {
    SCOPED_TRACE(request.dump());
    call(home, "update_pdf_preview_settings", {{"request", request}}, &error);
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // Just a part of the reason is looked for, which leaves the rest of the JSON reader's wording
    // free to differ.
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  // A lone surrogate is no character at all: the JSON reader refuses it
  // before any session code runs, and says why.
  const auto lone = run_nimbrel_cmd(
      home, "update_pdf_preview_settings",
      R"({"request": {"session_id": ")" + id +
          R"(", "title": "A\ud800", "chapters": [], "style": {"font_family": "serif",
          "font_size": 100, "line_height": 1.6}}})");
  EXPECT_NE(lone.exit_code, 0);
  EXPECT_NE(testing::last_line(lone.err).find("surrogate U+D800..U+DBFF"), std::string::npos)
      << lone.err;
}

}  // namespace
}  // namespace nimbrel::preview
