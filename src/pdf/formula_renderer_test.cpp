// The renderer batch against a fake desktop: replies, time-outs, a window
// that goes, a page that never gets ready, the closing after a batch.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "infrastructure/uuid.hpp"
#include "pdf/formula_resolution.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "testing/fake_desktop.hpp"

namespace nimbrel::pdf {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakeDesktop;
using nimbrel::testing::FakeDesktopApp;
using nimbrel::testing::kTinyPngBase64;

// Short waits for the whole binary; the close waits long unless a test says.
class ShortWaits : public ::testing::Test {
 protected:
  // The third wait is the delay before closing; ten minutes keep the window open for the rest of a
  // test.
  void SetUp() override { services::set_renderer_waits({200ms, 300ms, 10min}); }
  // Default waits come back, so tests outside this fixture do not inherit the short ones.
  void TearDown() override { services::set_renderer_waits({}); }
};

std::vector<ExtractedFormula> formulas(std::size_t n) {
  std::vector<ExtractedFormula> list;
  // Odd indexes are block formulas, so n = 2 gives inline x_0 and block x_1.
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({fmt::format("x_{}", i), i % 2 == 1});
  return list;
}

// Flattens an outcome to one line, so a whole batch can be compared with a list of expected texts.
std::string outcome_text(const FormulaOutcome& outcome) {
  if (!outcome)
    return outcome.error();
  return fmt::format("picture {}x{}", outcome->width, outcome->height);
}

// Runs n formulas through the shared service and the batch against the fake desktop. Each use also
// checks that no request is left waiting, whether it was answered, timed out or cut off by a lost
// window.
std::vector<std::string> run_batch(FakeDesktopApp& f, std::size_t n) {
  auto service = services::FormulaRendererService::shared(f.app());
  std::vector<std::string> texts;
  for (const auto& outcome : render_formula_batch(f.app(), service, formulas(n)))
    texts.push_back(outcome_text(outcome));
  EXPECT_EQ(service->waiting_requests(), 0u) << "a request stayed in the pending map";
  return texts;
}

using FormulaRendererBatch = ShortWaits;

TEST_F(FormulaRendererBatch, EachReplyBecomesOnePictureOrOneError) {
  // {id} stands for the request's id.
  struct Row {
    const char* what;
    // Sent in this order for the one request; an empty source stands for the renderer window
    // itself.
    std::vector<std::pair<std::string, std::string>> replies;  // payload, source
    std::string expected;
  };
  // The middle of a reply, without braces: the rows that use it put the request id before it and
  // the sizes, if any, after it.
  const std::string ok = std::string(R"("success":true,"base64":")") + kTinyPngBase64 + "\"";
  // Rows that expect the time-out text hold replies that are ignored, so the formula waits on as
  // if none had come; the 60s in the text is fixed and does not follow the short test waits. The
  // size rows test two limits: 16384x1024 is 16,777,216 pixels and passes, while 4097x4096 is
  // 16,781,312 and fails although both sides are short enough.
  const std::vector<Row> rows = {
      {"a picture",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":30,"height":21})", ""}},
       "picture 30x21"},
      {"extra keys are ignored",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":3,"height":4,"more":[1]})", ""}},
       "picture 3x4"},
      {"null optionals are absent",
       {{R"({"request_id":"{id}","success":false,"error":null,"base64":null})", ""}},
       "Unknown error"},
      {"failure without error",
       {{R"({"request_id":"{id}","success":false})", ""}},
       "Unknown error"},
      {"failure with the page's error",
       {{R"({"request_id":"{id}","success":false,"error":"canvas exploded"})", ""}},
       "canvas exploded"},
      {"the first of two replies counts",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":5,"height":6})", ""},
        {R"({"request_id":"{id}","success":false,"error":"second"})", ""}},
       "picture 5x6"},
      {"success without picture",
       {{R"({"request_id":"{id}","success":true,"width":5,"height":6})", ""}},
       "Formula renderer returned no image"},
      {"success without size",
       {{R"({"request_id":"{id}",)" + ok + "}", ""}},
       "Formula renderer returned no image"},
      {"wider than a side may be",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":16385,"height":10})", ""}},
       "Formula too large to render (16385x10 px)"},
      {"more pixels than allowed",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":4097,"height":4096})", ""}},
       "Formula too large to render (4097x4096 px)"},
      {"at the limits",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":16384,"height":1024})", ""}},
       "picture 16384x1024"},
      {"negative width is dropped",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":-1,"height":4})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"fractional width is dropped",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":1.5,"height":4})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"width beyond 32 bits is dropped",
       {{R"({"request_id":"{id}",)" + ok + R"(,"width":4294967296,"height":4})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"a repeated key is dropped",
       {{R"({"request_id":"{id}","success":false,"success":true})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"missing success is dropped",
       {{R"({"request_id":"{id}"})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"text after the object is dropped",
       {{R"({"request_id":"{id}","success":false} x)", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"not JSON is dropped", {{"success", ""}}, "Formula rendering timeout (60s exceeded)"},
      {"an unknown request id is dropped",
       {{R"({"request_id":"elsewhere","success":false,"error":"x"})", ""}},
       "Formula rendering timeout (60s exceeded)"},
      {"a reply from another window is dropped",
       {{R"({"request_id":"{id}","success":false,"error":"forged"})", "main"}},
       "Formula rendering timeout (60s exceeded)"},
  };
  for (const Row& row : rows) {
    // A new desktop for each row, so neither an open window nor an earlier time-out carries over.
    FakeDesktopApp f;
    f.desktop->page = [&row](std::size_t, const json::Json& request) {
      std::vector<FakeDesktop::Reply> replies;
      for (const auto& [payload, source] : row.replies) {
        std::string text = payload;
        // Searching from the start again ends because a UUID cannot contain {id}; the 4 below is
        // the length of that marker.
        for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}"))
          text.replace(at, 4, request["request_id"].get<std::string>());
        replies.push_back({text, source.empty() ? "formula-renderer" : source});
      }
      return replies;
    };
    EXPECT_EQ(run_batch(f, 1), std::vector<std::string>{row.expected}) << row.what;
  }
}

TEST_F(FormulaRendererBatch, RequestsGoOutOneAtATimeInListOrderWithProgress) {
  FakeDesktopApp f;
  EXPECT_EQ(run_batch(f, 2), (std::vector<std::string>{"picture 30x21", "picture 30x21"}));
  // Each formula gives one update, counted from 1, between a start at 0 and a done at the total.
  EXPECT_EQ(f.desktop->progress(),
            (std::vector<std::string>{"start 0/2", "update 1/2", "update 2/2", "done 2/2"}));
  std::vector<json::Json> requests;
  for (const auto& e : f.desktop->events())
    if (e.name == "render-formula")
      requests.push_back(e.payload);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i]["latex"], fmt::format("x_{}", i));
    EXPECT_EQ(requests[i]["is_block"], i == 1);
    const std::string id = requests[i]["request_id"];
    EXPECT_EQ(uuid::parse(id), id) << "a lowercase hyphenated UUID";
    // Position 0 proves that request_id is the first key; the order of the others is not checked.
    EXPECT_EQ(json::to_compact(requests[i]).find(R"({"request_id")"), 0u) << "fields in order";
  }
  EXPECT_NE(requests[0]["request_id"], requests[1]["request_id"]);
  EXPECT_EQ(f.desktop->watchers(), 0u) << "the batch's gone notice outlived it";
}

TEST_F(FormulaRendererBatch, DroppedRepliesTimeOutAndTheRestGoOn) {
  FakeDesktopApp f;
  auto rendering = FakeDesktop::rendering_page();
  // Two time-outs, but not in a row.
  f.desktop->page = [&](std::size_t n, const json::Json& request) {
    // Requests are counted from 0, so the second and the fourth get no reply. The picture between
    // them breaks the run of time-outs, which would end the batch at two.
    return n == 1 || n == 3 ? std::vector<FakeDesktop::Reply>{} : rendering(n, request);
  };
  const std::string timeout = "Formula rendering timeout (60s exceeded)";
  EXPECT_EQ(run_batch(f, 5), (std::vector<std::string>{"picture 30x21", timeout, "picture 30x21",
                                                       timeout, "picture 30x21"}));
  EXPECT_EQ(f.desktop->progress(),
            (std::vector<std::string>{"start 0/5", "update 1/5", "update 2/5", "update 3/5",
                                      "update 4/5", "update 5/5", "done 5/5"}));
}

TEST_F(FormulaRendererBatch, TwoTimeOutsInARowEndTheRestAtOnce) {
  FakeDesktopApp f;
  f.desktop->page = [](std::size_t, const json::Json&) {
    return std::vector<FakeDesktop::Reply>{};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto texts = run_batch(f, 5);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The first two formulas wait out their time; the other three get their error without a request
  // being sent.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "Formula rendering timeout (60s exceeded)",
                "Formula rendering timeout (60s exceeded)", "Formula renderer is not responding",
                "Formula renderer is not responding", "Formula renderer is not responding"}));
  // Two waits take at most 600 ms here, while five would take a second or more.
  EXPECT_LT(elapsed, 1s) << "waited out more than two formulas";
  std::size_t sent = 0;
  for (const auto& e : f.desktop->events())
    sent += e.name == "render-formula";
  EXPECT_EQ(sent, 2u);
  // The batch still reports done with the full count, although three formulas were never sent.
  EXPECT_EQ(f.desktop->progress().back(), "done 5/5");
}

TEST_F(FormulaRendererBatch, AWindowThatGoesEndsTheWaitingFormulaAndTheRestAtOnce) {
  // Ten seconds for the first wait make the one-second limit below telling: a formula that sat out
  // its time-out would break it.
  services::set_renderer_waits({10s, 300ms, 10min});
  FakeDesktopApp f;
  // Counted from 0: the window goes at the third request, after two pictures. That formula and the
  // two after it share one error.
  f.desktop->close_at_request = 2;
  const auto started = std::chrono::steady_clock::now();
  const auto texts = run_batch(f, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "picture 30x21", "picture 30x21", "Formula renderer window closed",
                       "Formula renderer window closed", "Formula renderer window closed"}));
  EXPECT_EQ(f.desktop->progress().back(), "done 5/5");
}

TEST_F(FormulaRendererBatch, WindowFailuresFailEveryFormulaWithOneProgressEvent) {
  struct Row {
    const char* what;
    std::function<void(FakeDesktop&)> setup;
    std::string error;
    // 0 where no window was ever built, 1 where the batch has to close one whose page did not
    // report ready.
    std::size_t closes;  // of the unready window
  };
  const std::vector<Row> rows = {
      {"the window cannot be built", [](FakeDesktop& d) { d.build_error = "no display"; },
       "Failed to create renderer window: no display", 0},
      {"the page never reports ready", [](FakeDesktop& d) { d.ready_on_build = false; },
       "Formula renderer initialization timeout", 1},
      {"only another window reports ready", [](FakeDesktop& d) { d.ready_source = "main"; },
       "Formula renderer initialization timeout", 1},
  };
  for (const Row& row : rows) {
    FakeDesktopApp f;
    row.setup(*f.desktop);
    // One window failure is copied to all three formulas rather than tried again for each.
    EXPECT_EQ(run_batch(f, 3), std::vector<std::string>(3, row.error)) << row.what;
    const auto events = f.desktop->events();
    ASSERT_EQ(events.size(), 1u) << row.what << ": no request, no start, no done";
    // Doubled braces are fmt's escape for literal ones; the single pair takes the error text.
    EXPECT_EQ(json::to_compact(events[0].payload),
              fmt::format(R"({{"state":"failed","current":0,"total":3,"error":"{}"}})", row.error));
    EXPECT_EQ(f.desktop->closes, row.closes) << row.what;
    EXPECT_FALSE(f.desktop->exists("formula-renderer")) << row.what;
  }

  // Without desktop windows (the command harness) every formula fails alike.
  nimbrel::testing::TestApp bare;
  // This app has no desktop windows, so the batch must give up before it uses them.
  auto service = services::FormulaRendererService::shared(bare.app);
  const auto outcomes = render_formula_batch(bare.app, service, formulas(2));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes)
    EXPECT_EQ(outcome_text(o),
              "Failed to create renderer window: no desktop windows in this process");
  ASSERT_EQ(bare.events->snapshot().size(), 1u);
  EXPECT_EQ(bare.events->snapshot()[0].payload["state"], "failed");
}

TEST_F(FormulaRendererBatch, TheWindowIsBuiltOnceAsTheTableSaysAndPlaced) {
  FakeDesktopApp f;
  run_batch(f, 1);
  run_batch(f, 1);  // reuses the open window without waiting for ready
  ASSERT_EQ(f.desktop->built.size(), 1u);
  const WindowSettings& s = f.desktop->built[0];
  EXPECT_EQ(s.label, "formula-renderer");
  EXPECT_EQ(s.page, "formula-renderer.html");
  EXPECT_EQ(s.title, "Formula Renderer");
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(420u, 260u));
  EXPECT_FALSE(s.resizable || s.minimizable || s.maximizable || s.closable);
  EXPECT_TRUE(s.visible && s.decorations && s.always_on_top && s.skip_taskbar && s.centered &&
              s.focus);
  // One entry, so the second batch did not move the window; 742 and 450 are also the first row of
  // the position table below.
  EXPECT_EQ(f.desktop->positions, (std::vector<PhysicalPosition>{{742, 450}}));
  EXPECT_EQ(f.desktop->progress(),
            (std::vector<std::string>{"start 0/1", "update 1/1", "done 1/1", "start 0/1",
                                      "update 1/1", "done 1/1"}));

  FakeDesktopApp unknown;
  // Without a monitor size there is nothing to centre on, so the batch goes on and leaves the
  // window unplaced.
  unknown.desktop->monitor.reset();
  run_batch(unknown, 1);
  EXPECT_TRUE(unknown.desktop->positions.empty()) << "placed without knowing the monitor";
}

TEST(RendererWindowPosition, CentredAndSixtyPixelsLowOrAtZero) {
  struct Row {
    PhysicalSize monitor, outer;
    PhysicalPosition expected;
  };
  // In the first row x = (1920 - 436) / 2 = 742 and y = (1080 - 299 + 120) / 2, which is 450.5 cut
  // to 450. A window wider than the monitor gives x = 0, and one of the monitor's own size gives y
  // = 120 / 2 = 60.
  const Row rows[] = {
      {{1920, 1080}, {436, 299}, {742, 450}}, {{400, 1080}, {436, 299}, {0, 450}},
      {{1920, 100}, {436, 299}, {742, 0}},  // 100 - 299 + 120 < 0
      {{1920, 179}, {436, 299}, {742, 0}},  // exactly 0
      {{1921, 181}, {436, 299}, {742, 1}},  // halves round down
      {{436, 299}, {436, 299}, {0, 60}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(renderer_window_position(r.monitor, r.outer), r.expected)
        << r.monitor.width << "x" << r.monitor.height;
}

TEST(FormulaRendererClosing, ClosesAfterItsDelayUnlessANewerBatchUsesTheWindow) {
  // Set and put back by hand, since this test does not use the fixture. The first closing is due
  // 150 ms after the first batch.
  services::set_renderer_waits({200ms, 300ms, 150ms});
  FakeDesktopApp f;
  run_batch(f, 1);
  // A second batch starts before the first one's closing is due: only the
  // second's closing may close the window.
  std::this_thread::sleep_for(50ms);
  run_batch(f, 1);
  // About 170 ms after the first batch its closing is overdue, while the second's, due 150 ms
  // after the second batch, is still about 30 ms away. Changing a sleep or the delay alone can
  // blur the two.
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(f.desktop->exists("formula-renderer")) << "the first batch's closing closed it";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(f.desktop->exists("formula-renderer"));
  // One closing for two batches: the first one's came due and did nothing.
  EXPECT_EQ(f.desktop->closes, 1u);
  services::set_renderer_waits({});
}

TEST(FormulaRendererService, OneReplyListenerServesEveryBatch) {
  FakeDesktopApp f;
  auto first = services::FormulaRendererService::shared(f.app());
  auto second = services::FormulaRendererService::shared(f.app());
  EXPECT_EQ(first, second);
  // The listener answers a waiting request whichever copy asks.
  auto reply = first->expect_reply("r1");
  f.listeners->deliver({"formula-rendered", "formula-renderer",
                        R"({"request_id":"r1","success":false,"error":"e"})"});
  // A zero wait shows that the reply is settled by the time deliver returns.
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(reply.get().error, "e");
  // An answered id leaves the map, so a second reply to it would be unknown.
  EXPECT_EQ(first->waiting_requests(), 0u);
}

}  // namespace
}  // namespace nimbrel::pdf
