// Sessions made by nimbrel-cmd's session mode, read through the real
// dispatcher in a process of their own.
#include <gtest/gtest.h>

#include <regex>

#include "infrastructure/base64.hpp"
#include "infrastructure/json_records.hpp"
#include "pdf/preview/ocr_checkpoint.hpp"
#include "pdf/preview/session_root.hpp"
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
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake picture";

// Makes a session from the three-page fixture; returns its summary.
Json make_session(const TempHome& home, const std::string& title = "Three pages",
                  const fs::path& markdown = kTestdata / "three_pages.md") {
  const auto pictures = home.root() / "pictures";
  write_file(pictures / "p1.png", kPng);
  const Json order = {{"markdown", markdown.string()},
                      {"images", pictures.string()},
                      {"title", title},
                      {"author", nullptr},
                      {"source_pdf_path", "/books/three-pages.pdf"},
                      {"start_page", 1},
                      {"end_page", 3}};
  auto run = run_nimbrel_cmd(home, "--make-session", order.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? Json::parse(run.out) : Json();
}

fs::path session_dir(const TempHome& home, const std::string& id) {
  return home.data_dir() / "preview_sessions" / id;
}

std::string masked(std::string text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex times("\"(created_at|updated_at)\": [0-9]+");
  text = std::regex_replace(text, uuid, "<uuid>");
  return std::regex_replace(text, times, "\"$1\": 0");
}

TEST(PreviewHarness, MakesAReadySessionFromPageMarkedMarkdown) {
  TempHome home;
  const Json summary = make_session(home);
  ASSERT_TRUE(summary.is_object());
  const std::string id = summary["session_id"];
  EXPECT_EQ(summary["history_id"], id);
  EXPECT_EQ(summary["status"], "ready");
  EXPECT_EQ(summary["cover_default_directory"], (session_dir(home, id) / "images").string());
  const auto dir = session_dir(home, id);

  const std::string manifest = read_file(dir / "session.json");
  EXPECT_EQ(manifest.back(), '}');
  EXPECT_EQ(masked(manifest), read_file(kTestdata / "three_pages_session.json"));
  for (const char* page : {"page_00000.json", "page_00001.json", "page_00002.json"})
    EXPECT_TRUE(fs::is_regular_file(dir / "pages" / page)) << page;
  EXPECT_FALSE(fs::exists(dir / "pages" / "page_00003.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "committed" / "session.json"));
  EXPECT_EQ(read_file(dir / "resolved_content.md"), read_file(kTestdata / "three_pages.md"));
  EXPECT_FALSE(fs::exists(dir / "pending_conversion.json"));
  EXPECT_FALSE(fs::exists(dir / "selected-pages.pdf"));

  const Json first = Json::parse(read_file(dir / "pages" / "page_00000.json"));
  ASSERT_EQ(first["blocks"].size(), 1u);
  EXPECT_EQ(first["blocks"][0]["kind"], "image");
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
  auto page = [&](const std::string& index) {
    return run_nimbrel_cmd(home, "get_pdf_preview_page",
                           "{\"sessionId\": \"" + id + "\", \"pageIndex\": " + index + "}");
  };
  auto first = page("0");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json block = Json::parse(first.out)["blocks"][0];
  const std::string html = block["preview_html"];
  EXPECT_NE(html.find("src=\"data:image/png;base64," + base64::encode(kPng) +
                      "\" data-export-src=\"images/p1.png\""),
            std::string::npos)
      << html;
  EXPECT_NE(block["export_html"].get<std::string>().find("src=\"images/p1.png\""),
            std::string::npos);

  auto third = page("2");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  const Json links = Json::parse(third.out)["blocks"][1];
  EXPECT_EQ(links["preview_html"], links["export_html"]);
  for (const char* kept : {"src=\"../x.png\"", "src=\"/etc/x.png\"", "src=\"https://a/b.png\""})
    EXPECT_NE(links["preview_html"].get<std::string>().find(kept), std::string::npos) << kept;

  EXPECT_EQ(testing::last_line(page("3").err), "Bad Request: Preview page is out of range");
  EXPECT_EQ(testing::last_line(page("-1").err)
                .rfind("invalid args `pageIndex` for command `get_pdf_preview_page`: ", 0),
            0u);
  EXPECT_EQ(testing::last_line(page("1.0").err)
                .rfind("invalid args `pageIndex` for command `get_pdf_preview_page`: ", 0),
            0u);
  for (const char* hostile : {"", "../x", "{../..}", "0f8fad5b-d9cb-469f-a165-70867728950e/.."}) {
    const Json args = {{"sessionId", hostile}, {"pageIndex", 0}};
    auto run = run_nimbrel_cmd(home, "get_pdf_preview_page", args.dump());
    EXPECT_EQ(testing::last_line(run.err), "Bad Request: Invalid preview session ID") << hostile;
  }

  // A damaged manifest is reported and kept as it was.
  const auto manifest = session_dir(home, id) / "session.json";
  const std::string truncated = read_file(manifest).substr(0, 100);
  write_file(manifest, truncated);
  EXPECT_EQ(testing::last_line(page("0").err).rfind("Parse Error: Invalid preview session: ", 0),
            0u);
  EXPECT_EQ(read_file(manifest), truncated);
}

void set_manifest(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json manifest = Json::parse(read_file(file));
  edit(manifest);
  write_file(file, json::to_pretty(manifest));
}

// A preparation that stopped after its OCR: only the checkpoint is left.
void leave_checkpoint_only(const fs::path& dir, const std::string& id, std::int64_t updated_at,
                           bool with_pdf) {
  fs::remove(dir / "session.json");
  pdf::PendingConversion pending;
  pending.conversion_id = id;
  pending.temp_path = dir;
  pending.ebook_title = "Preparing " + id.substr(0, 4);
  pending.source_pdf_path = "/books/b.pdf";
  pending.start_page = 5;
  pending.end_page = 9;
  ASSERT_TRUE(
      store_ocr_checkpoint(pending, pdf::MistralOcrResponse{{pdf::MistralPage{}}}, id, false));
  set_manifest(dir / "pending_conversion.json", [&](Json& j) { j["updated_at"] = updated_at; });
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
  set_manifest(manifest_of("exported"), [](Json& j) { j["status"] = "exported"; });
  set_manifest(manifest_of("finalizing"), [](Json& j) {
    j["status"] = "finalizing";
    j["updated_at"] = 50;
  });
  leave_checkpoint_only(session_dir(home, ids["preparing"]), ids["preparing"], 300, true);
  leave_checkpoint_only(session_dir(home, ids["corrupt"]), ids["corrupt"], 200, false);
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
  const std::vector<std::pair<std::string, std::string>> want = {{ids["finalizing"], "ready"},
                                                                 {ids["preparing"], "preparing"},
                                                                 {ids["corrupt"], "corrupt"},
                                                                 {ids["ready"], "ready"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Json::parse(read_file(manifest_of("finalizing")))["status"], "ready");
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
  EXPECT_EQ(titles.size(), 5u);
  EXPECT_EQ(titles[ids["ready"]], "Book ready");  // the committed title
  EXPECT_EQ(titles[ids["exported"]], "Book exported");
  EXPECT_EQ(titles[ids["preparing"]], "Preparing " + ids["preparing"].substr(0, 4));
}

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
  set_manifest(manifest, [](Json& j) { j["updated_at"] = 5; });
  const Json stored = Json::parse(read_file(session_dir(home, id) / "pages" / "page_00001.json"));
  auto save = [&](const Json& page, std::string* error) {
    return call(home, "save_pdf_preview_page", {{"request", {{"session_id", id}, {"page", page}}}},
                error);
  };
  std::string error;
  EXPECT_EQ(save(stored, &error), nullptr) << error;
  EXPECT_GT(Json::parse(read_file(manifest))["updated_at"].get<std::int64_t>(), 5);

  struct Refusal {
    const char* what;
    std::function<void(Json&)> edit;
    const char* error;
  };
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
    EXPECT_EQ(read_file(session_dir(home, id) / "pages" / "page_00001.json"), before);
  }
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
  EXPECT_EQ(call(home, "discard_pdf_preview_working", {{"sessionId", id}}, &error), nullptr);
  EXPECT_TRUE(
      Json::parse(read_file(session_dir(home, id) / "pages" / "page_00001.json"))["excluded"]);

  set_manifest(manifest, [](Json& j) { j["status"] = "exported"; });
  save(stored, &error);
  EXPECT_EQ(error, "Bad Request: Preview session is not editable");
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
  EXPECT_EQ(search("aa"), (Hits{{0, "aaaa", 0, 2}, {0, "aaaa", 2, 2}}));
  EXPECT_EQ(search(" big WORD "), (Hits{{0, "Big Word", 0, 8}}));
  EXPECT_EQ(search("lead"), (Hits{{1, "lead and line", 2, 4}}));
  EXPECT_EQ(search("line"), (Hits{{1, "lead and line", 11, 4}, {1, "next line", 5, 4}}));
  EXPECT_EQ(call(home, "search_pdf_preview", {{"sessionId", id}, {"query", "  "}}), Json::array());
  EXPECT_EQ(search("hidden"), Hits{});

  std::string error;
  EXPECT_EQ(call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 12}}), 2);
  call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 999}}, &error);
  EXPECT_EQ(error, "Not Found: PDF page 999 is not part of this book");
  call(home, "find_pdf_preview_page", {{"sessionId", id}, {"sourcePageNumber", 4294967296}},
       &error);
  EXPECT_EQ(error.rfind("invalid args `sourcePageNumber`", 0), 0u) << error;
  call(home, "search_pdf_preview", {{"sessionId", "nope"}, {"query", "  "}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
}

TEST(PreviewEditor, DiscardRemovesTheSessionAndMarksItsRow) {
  TempHome home;
  const std::string id = make_session(home)["session_id"];
  std::string error;
  call(home, "discard_pdf_preview", {{"sessionId", "../" + id}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
  EXPECT_EQ(call(home, "get_conversion_history", Json::object())[0]["status"], "preview");
  EXPECT_EQ(call(home, "discard_pdf_preview", {{"sessionId", id}}, &error), nullptr) << error;
  EXPECT_FALSE(fs::exists(session_dir(home, id)));
  const Json row = call(home, "get_conversion_history", Json::object())[0];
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
  EXPECT_FALSE(Json::parse(read_file(page_file))["excluded"]);
  call(home, "save_pdf_preview_page", {{"request", {{"session_id", id}, {"page", excluded}}}},
       &error);
  call(home, "save_pdf_preview_draft", {{"sessionId", id}}, &error);
  set_manifest(session_dir(home, id) / "session.json", [](Json& j) { j["status"] = "finalizing"; });
  const Json opened = call(home, "get_pdf_preview_session", {{"sessionId", id}}, &error);
  EXPECT_EQ(opened["status"], "ready") << error;
  EXPECT_EQ(opened["chapters"].size(), 1u);
  EXPECT_TRUE(Json::parse(read_file(page_file))["excluded"]);
  call(home, "get_pdf_preview_session", {{"sessionId", "../x"}}, &error);
  EXPECT_EQ(error, "Bad Request: Invalid preview session ID");
}

}  // namespace
}  // namespace nimbrel::preview
