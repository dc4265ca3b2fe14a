/*
 * Checks the platform layer in two ways. The tests up to the scene graph one call plain functions
 * with tables of inputs and expected answers, covering embedded assets and their policies, text
 * breaking, window permissions, the operation table, link filtering and renderer names. The last
 * test drives a window host on Qt's offscreen platform, and its steps depend on order:
 * environment, scheme and attributes come before the QApplication, and later steps reuse the
 * windows, files and host made earlier. It ends by running the event loop until the last window
 * has closed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "infrastructure/config.hpp"
#include "main/dispatcher.hpp"
#include "pdf/formula_resolution.hpp"
#include "platform/app_context.hpp"
#include "platform/app_window.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/bridge.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/host_operations.hpp"
#include "platform/scene_graph.hpp"
#include "platform/startup_failure.hpp"
#include "platform/web_profile.hpp"
#include "platform/window_host.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::platform {
namespace {

// The empty path and "/" both find a page, but a named file needs its leading slash and exact
// name. Dot segments are not resolved: "/assets/.." finds nothing although it would reduce to "/",
// which is found.
TEST(AssetScheme, ServesEmbeddedFilesByPathAndNothingElse) {
  struct Row {
    const char* path;
    bool found;
  };
  const Row rows[] = {
      {"/", true},
      {"", true},
      {"/index.html", true},
      {"/index.htm", false},
      {"/assets/missing.js", false},
      {"/../index.html", false},
      {"/assets/..", false},
      {"/assets", false},  // a folder
      {"index.html", false},
      {"/assets\\..\\index.html", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(asset_for_path(row.path).has_value(), row.found) << row.path;
  }
}

// Browsers refuse a module script whose type is not a JavaScript one, so .js and .mjs must map to
// text/javascript. The .MJS row shows that case is ignored, and a name without an extension falls
// back to application/octet-stream.
TEST(AssetScheme, ModulesAreServedAsJavaScript) {
  const std::pair<const char*, const char*> rows[] = {
      {"/assets/index-abc.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/index.html", "text/html"},
      {"/assets/index.css", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/fonts/KaTeX_Main-Regular.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : rows) {
    EXPECT_EQ(mime_type_for(path).toStdString(), type) << path;
  }
}

TEST(AssetScheme, AddressesStayOnTheAppOrigin) {
  EXPECT_EQ(app_url("index.html").toString().toStdString(), "nimbrel://localhost/index.html");
  EXPECT_EQ(app_url("/?window=preferences&page=about").toString().toStdString(),
            "nimbrel://localhost/?window=preferences&page=about");
  EXPECT_TRUE(is_app_url(app_url("/?window=preview&session=a%20b")));
  EXPECT_FALSE(is_app_url(app_url("https://127.0.0.1/")));
  EXPECT_FALSE(is_app_url(app_url("file:///etc/passwd")));
  EXPECT_FALSE(is_app_url(app_url("nimbrel://elsewhere/")));
}

TEST(AssetScheme, EveryPageGetsAContentSecurityPolicy) {
  const QByteArray own =
      R"(<html><head><meta http-equiv="Content-Security-Policy" content="x"></head></html>)";
  // A page that brings a policy comes back byte for byte.
  EXPECT_EQ(with_content_security_policy(own), own);

  const QByteArray bare = "<!doctype html><html><head><title>t</title></head><body></body></html>";
  // The tag goes directly after <head>, ahead of the title, because a policy given in a meta
  // element governs only what follows it. Without a head it goes to the very front.
  const QByteArray served = with_content_security_policy(bare);
  EXPECT_TRUE(
      served.startsWith(R"(<!doctype html><html><head><meta http-equiv="Content-Security-Policy")"))
      << served.toStdString();
  EXPECT_TRUE(served.contains("script-src 'self'"));
  EXPECT_TRUE(served.contains("object-src 'none'"));
  EXPECT_TRUE(served.endsWith("<title>t</title></head><body></body></html>"));

  EXPECT_TRUE(with_content_security_policy("<p>no head</p>").startsWith("<meta "));
}

TEST(AssetScheme, TheEditorPageGetsItsOwnStrictPolicyBesideThePagesOwn) {
  // The value of the window parameter decides, wherever it stands in the query, and it must match
  // whole: "previewer" is not "preview".
  const std::pair<const char*, bool> addresses[] = {
      {"/?window=preview&session=abc", true},
      {"/index.html?session=abc&window=preview", true},
      {"/?window=preferences&page=about", false},
      {"/?window=previewer", false},
      {"/", false},
  };
  for (const auto& [address, editor] : addresses)
    EXPECT_EQ(is_editor_address(app_url(address)), editor) << address;

  const QByteArray own =
      R"(<html><head><meta http-equiv="Content-Security-Policy" content="frame-src blob:"></head></html>)";
  // Both policies stay in the page, the editor's first. A browser enforces each policy it is
  // given, so the page's own frame-src blob: cannot loosen the editor's frame-src 'none'.
  const QByteArray served = with_editor_policy(own);
  EXPECT_TRUE(served.startsWith(
      QByteArray(R"(<html><head><meta http-equiv="Content-Security-Policy" content=")") +
      kEditorContentSecurityPolicy + "\">"))
      << served.toStdString();
  EXPECT_TRUE(served.endsWith(R"(content="frame-src blob:"></head></html>)"));
  for (const char* directive : {"script-src 'self';", "object-src 'none'", "frame-src 'none'",
                                "base-uri 'none'", "form-action 'none'", "img-src 'self' data:;"})
    EXPECT_TRUE(QByteArray(kEditorContentSecurityPolicy).contains(directive)) << directive;
  // The second entry is tied to script-src, so 'unsafe-inline' under another directive does not
  // fail this check. "http" rules out web addresses as sources, whether http or https.
  for (const char* loose : {"unsafe-eval", "script-src 'self' 'unsafe-inline'", "blob:", "http"})
    EXPECT_FALSE(QByteArray(kEditorContentSecurityPolicy).contains(loose)) << loose;
  // A page without a policy of its own still gets the default one as well.
  EXPECT_TRUE(
      with_editor_policy("<html><head></head></html>").contains(kDefaultContentSecurityPolicy));
}

// The text with its zero-width spaces taken out, and the UTF-16 offsets (in
// that text) where they stood.
std::pair<QString, std::vector<int>> without_breaks(const QString& broken) {
  QString text;
  std::vector<int> breaks;
  for (const QChar c : broken) {
    // The offset is the length of the text so far, which is the index of the character after the
    // break: "ab", a zero-width space and "c" give "abc" and {2}.
    if (c == QChar(0x200B))
      breaks.push_back(static_cast<int>(text.size()));
    else
      text += c;
  }
  return {text, breaks};
}

// Lengths count in grapheme clusters, what a reader sees as one character, and not in UTF-16
// units. A break comes after 60 clusters only if the run goes on, so a run of n has (n - 1) / 60
// breaks, rounded down: 60 gives 0, 61 and 120 give 1, 121 gives 2.
TEST(StartupFailure, LongRunsBreakBetweenWholeCharactersOnly) {
  const auto repeat = [](const QString& unit, int times) { return unit.repeated(times); };
  // Three emoji held together by two zero-width joiners: 8 UTF-16 units but one cluster, so 61 of
  // them break at offset 480. The flag is two regional indicators, 4 units, and also one cluster.
  const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const QString flag = QString::fromUtf8("\U0001F1E9\U0001F1EA");
  struct Row {
    const char* name;
    QString text;
    int breaks;  // zero-width spaces expected
  };
  const Row rows[] = {
      {"60 letters", repeat("a", 60), 0},
      {"61 letters", repeat("a", 61), 1},
      {"120 letters", repeat("a", 120), 1},
      {"121 letters", repeat("a", 121), 2},
      // 60 characters are 120 UTF-16 units: no break.
      {"60 emoji", repeat(QString::fromUtf8("\U0001F600"), 60), 0},
      {"61 emoji", repeat(QString::fromUtf8("\U0001F600"), 61), 1},
      {"61 letters with an accent", repeat(QString::fromUtf8("e\u0301"), 61), 1},
      {"61 letters with two marks", repeat(QString::fromUtf8("a\u0323\u0302"), 61), 1},
      {"61 families", repeat(family, 61), 1},
      {"61 flags", repeat(flag, 61), 1},
      {"one letter and 60 emoji", "x" + repeat(QString::fromUtf8("\U0001F600"), 60), 1},
      {"a path is left whole", "/" + repeat("a", 200), 0},
      {"blanks end a run", repeat("a", 60) + " " + repeat("b", 60), 0},
  };
  for (const auto& row : rows) {
    const auto [text, breaks] = without_breaks(with_break_opportunities(row.text));
    // Nothing but zero-width spaces may be added, so taking them out must give back the input. The
    // joiners inside the families are a different character and stay.
    EXPECT_EQ(text, row.text) << row.name;
    EXPECT_EQ(breaks.size(), static_cast<std::size_t>(row.breaks)) << row.name;
    // Boundaries are looked up in the text without breaks, since the offsets refer to that text
    // and an inserted space would itself create boundaries.
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int previous = 0;
    for (const int at : breaks) {
      clusters.setPosition(at);
      EXPECT_TRUE(clusters.isAtBoundary()) << row.name << " at " << at;
      // A low surrogate here would mean that the break had split a surrogate pair.
      EXPECT_FALSE(text[at].isLowSurrogate()) << row.name << " at " << at;
      // No piece is longer than 60 characters.
      int count = 0;
      clusters.setPosition(previous);
      // Steps cluster by cluster from the previous break to this one. For 121 letters the breaks
      // stand at 60 and 120 and both pieces count 60; the remaining single letter follows from the
      // number of breaks checked above.
      while (clusters.position() < at && clusters.toNextBoundary() != -1)
        ++count;
      EXPECT_EQ(count, 60) << row.name << " at " << at;
      previous = at;
    }
  }
}

// The optional last argument of is_allowed names the window acted on. The renderer may close
// itself, by default or by its own label, but not "main". Unknown labels and unknown operations
// are refused rather than reported as errors.
TEST(AppContext, WindowsAndTheirPermissions) {
  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const auto& main = context->windows.at("main");
  EXPECT_EQ(main.title.toStdString(), "Nimbrel");
  EXPECT_EQ(main.size, QSize(1040, 760));
  EXPECT_EQ(main.minimum, QSize(860, 640));
  EXPECT_EQ(context->windows.at("preferences").title.toStdString(), "Nimbrel Settings");
  EXPECT_EQ(context->windows.at("preview").size, QSize(1280, 820));
  const auto& renderer = context->windows.at("formula-renderer");
  EXPECT_TRUE(renderer.visible) << "Chromium throttles hidden pages";
  EXPECT_FALSE(renderer.closable);

  for (const char* label : {"main", "preferences", "preview"}) {
    EXPECT_TRUE(is_allowed(*context, label, "invoke")) << label;
    EXPECT_TRUE(is_allowed(*context, label, "window_create")) << label;
  }
  EXPECT_TRUE(is_allowed(*context, "formula-renderer", "event_emit"));
  EXPECT_TRUE(is_allowed(*context, "formula-renderer", "window_close"));
  EXPECT_TRUE(is_allowed(*context, "formula-renderer", "window_close", "formula-renderer"));
  EXPECT_FALSE(is_allowed(*context, "formula-renderer", "window_close", "main"));
  EXPECT_FALSE(is_allowed(*context, "formula-renderer", "window_create"));
  EXPECT_FALSE(is_allowed(*context, "formula-renderer", "invoke"));
  EXPECT_FALSE(is_allowed(*context, "formula-renderer", "clipboard_read"));
  EXPECT_FALSE(is_allowed(*context, "unknown", "event_emit"));
  EXPECT_FALSE(is_allowed(*context, "main", "no_such_operation"));
}

// The front end's HostOperationMap and the host's table name the same
// operations, and every window's permissions come from the table.
TEST(HostOperations, FrontEndIndexAndHostTableAgree) {
  // Reads the TypeScript source from the source tree named at compile time, so the test needs that
  // tree when it runs.
  const std::string source =
      testing::read_file(NIMBREL_SOURCE_DIR "/frontend/src/framework/operations.ts");
  const auto open = source.find("export interface HostOperationMap {");
  ASSERT_NE(open, std::string::npos);
  // The body ends at the first closing brace in column zero; braces of nested types are indented
  // and do not end it.
  const std::string body = source.substr(open, source.find("\n}", open) - open);
  // Only members indented by exactly two spaces match, so fields of a nested payload type are
  // passed over. Names must be lower case with digits or underscores and be followed directly by a
  // colon; a member written otherwise would be left out of the set and fail the comparison.
  const std::regex member(R"(\n  ([a-z][a-z0-9_]*):)");
  std::set<std::string> front_end;
  for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it)
    front_end.insert((*it)[1]);

  std::set<std::string> host;
  // Inserting into the set reports a duplicate, so a name listed twice in the host's table fails
  // here instead of vanishing in the set.
  for (const auto& op : host_operation_table())
    EXPECT_TRUE(host.emplace(op.name).second) << op.name;
  EXPECT_EQ(front_end, host);

  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  // Scopes narrow by window: main gets every operation, preview loses those of main_window, and
  // the renderer also loses those of shell_windows. A new table row is therefore checked against
  // all three windows without a change here.
  for (const auto& op : host_operation_table()) {
    EXPECT_TRUE(is_allowed(*context, "main", std::string(op.name))) << op.name;
    EXPECT_EQ(is_allowed(*context, "preview", std::string(op.name)),
              op.scope != OperationScope::main_window)
        << op.name;
    EXPECT_EQ(is_allowed(*context, "formula-renderer", std::string(op.name)),
              op.scope != OperationScope::shell_windows && op.scope != OperationScope::main_window)
        << op.name;
  }
  // Spelled out in full, so giving the renderer one more operation by way of its scope fails until
  // this list is changed too. The ":own" suffix is what limits closing to the window itself.
  EXPECT_EQ(context->permissions.at("formula-renderer"),
            (PermissionSet{"event_emit", "event_emit_to", "page_ready", "window_close:own"}));
}

// The scheme decides, compared without regard to case. Text without a scheme, the empty string
// included, is refused.
TEST(DesktopOpener, OnlyWebMailAndPhoneLinksLeaveTheApplication) {
  const std::pair<const char*, bool> rows[] = {
      {"https://example.org/help", true},
      {"http://example.org", true},
      {"mailto:support@example.org", true},
      {"tel:+15550100", true},
      {"HTTPS://example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"nimbrel://localhost/", false},
      {"smb://server/share", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : rows) {
    EXPECT_EQ(is_openable_url(url), allowed) << url;
  }
}

// The word LLVM alone proves nothing: the AMD driver names it too, beside a real GPU. An empty
// name counts as hardware.
TEST(SceneGraph, OnlyRasterisersOnTheCpuCountAsSoftware) {
  // GL_RENDERER texts as Mesa, the vendors' drivers and Chromium's
  // SwiftShader give them; a GPU must keep its OpenGL scene graph.
  const std::pair<const char*, bool> rows[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) UHD Graphics 620 (KBL GT2))", false},
      {"", false},
  };
  for (const auto& [renderer, software] : rows) {
    EXPECT_EQ(is_software_rasteriser(renderer), software) << renderer;
  }
}

// Runs the window thread's loop until `done` holds or `ms` have passed.
template <class F>
bool pump_until(F done, int ms) {
  // The condition is tested before the clock and once more at the end, so a result that arrives in
  // the last pass still counts. Each pass works on pending events for about 20 ms at most.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// A real window host on an off-screen display; one per test process, so
// this one test checks the main window and the renderer window in turn.
TEST(WindowHost, RaisedWindowLosesItsFlagAndTheRendererWindowKeepsItsShape) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  // Chromium refuses its sandbox as root.
  if (::getuid() == 0)
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // Its home folder holds the files written further down, and its app handle serves both the
  // dispatcher and the window host.
  testing::TestApp t;
  // The main window's page asks for the vendor's notice once it has loaded.
  ASSERT_TRUE(init_config().ok());
  // Qt WebEngine needs custom schemes registered, and shared OpenGL contexts switched on, before
  // the application object exists.
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // QApplication keeps references to argc and argv, so they are locals that outlive it.
  int argc = 1;
  char name[] = "platform_tests";
  char* argv[] = {name, nullptr};
  QApplication qt_app(argc, argv);

  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  auto* profile = create_app_profile(&qt_app);
  // Declared after the QApplication, which owns the profile, so the host is destroyed first and
  // the profile outlasts the host.
  WindowHost host(t.app, std::move(context).value(), profile);
  auto created = host.create_window("main");
  ASSERT_TRUE(created.ok()) << created.error();
  AppWindow* window = *created;
  ASSERT_NE(window->windowHandle(), nullptr);
  // Reads the QWindow's flags, not the widget's, since the two keep separate copies.
  auto on_top = [&] { return window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint); };

  std::optional<CommandOutcome> answer;
  CommandCall call;
  call.name = "bring_window_to_front";
  call.window = window->handle();
  call.respond = [&answer](CommandOutcome outcome) {
    // The answer is queued to the application's thread, so only the thread that pumps the loop
    // writes the variable, whichever thread responds.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&answer, outcome] { answer = outcome; },
        Qt::QueuedConnection);
  };
  ASSERT_TRUE(dispatch_command(t.app, std::move(call)));
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }, 10'000));
  ASSERT_TRUE(answer->ok()) << answer->error();
  EXPECT_EQ(answer->value(), "Window brought to front successfully");
  // The command answered with its window on top; 100 ms later the flag goes.
  EXPECT_TRUE(pump_until([&] { return !on_top(); }, 2'000));

  // The file size from metadata: a path that is gone, a folder or an
  // unreadable file is refused rather than given a size.
  const auto folder = t.home.root() / "size check";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "Bücher 1.PDF", std::string(1536, 'x'));
  testing::write_file(folder / "locked.pdf", "x");
  // Root can read a file without any permission bits, so the last row below expects success or
  // refusal depending on the user running the test.
  std::filesystem::permissions(folder / "locked.pdf", std::filesystem::perms::none);
  const bool root_reads_all = ::getuid() == 0;
  const std::tuple<std::filesystem::path, bool, std::int64_t> size_rows[] = {
      {folder / "Bücher 1.PDF", true, 1536},
      {folder / "gone.pdf", false, 0},
      {folder, false, 0},
      {folder / "locked.pdf", root_reads_all, 1},
  };
  for (const auto& [path, ok, size] : size_rows) {
    std::optional<Result<json::Json, std::string>> sized;
    // The result is asserted without pumping the loop: file_size must answer before run_operation
    // returns.
    host.run_operation(*window, "file_size", json::Json{{"path", path.string()}},
                       [&sized](Result<json::Json, std::string> r) { sized = std::move(r); });
    ASSERT_TRUE(sized.has_value()) << path;
    EXPECT_EQ(sized->ok(), ok) << path;
    if (ok && sized->ok()) {
      EXPECT_EQ(sized->value().get<std::int64_t>(), size) << path;
    }
  }
  {
    // A fresh context, because the first one was moved into the host.
    auto editor = build_app_context();
    ASSERT_TRUE(editor.ok());
    EXPECT_TRUE(is_allowed(*editor, "main", "file_size"));
    EXPECT_FALSE(is_allowed(*editor, "preview", "file_size"));
    EXPECT_FALSE(is_allowed(*editor, "preferences", "file_size"));
  }

  // Files dragged over the window reach its page with their local paths;
  // a drag of text stays the web view's own.
  std::vector<std::pair<std::string, json::Json>> drags;
  QObject::connect(window->bridge(), &Bridge::eventDelivered, window,
                   [&drags](const QString& event, const QString& payload, const QString& source) {
                     // Only events without a source are recorded, so those that name one stay out
                     // of the comparison.
                     if (source.isEmpty())
                       drags.emplace_back(event.toStdString(),
                                          json::Json::parse(payload.toStdString()));
                   });
  // QWebEngineView shows its page through a child widget, its focus proxy, and that child is what
  // real drags reach.
  QWidget* target =
      window->view()->focusProxy() != nullptr ? window->view()->focusProxy() : window->view();
  const std::string dropped = (folder / "Bücher 1.PDF").string();
  QMimeData files;
  // One local file and one web address: the expected paths hold only the file.
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped)),
                 QUrl(QStringLiteral("https://example.org/book.pdf"))});
  QMimeData text;
  text.setText(QStringLiteral("just words"));
  const QPoint at(20, 20);
  QDragEnterEvent text_enter(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  // To the window itself: the web view's own handling needs a real drag.
  QCoreApplication::sendEvent(window, &text_enter);
  QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(target, &leave);
  // The leave ended the first drag, so a second enter precedes the drop, as it would for a user.
  QDragEnterEvent again(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &again);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  const json::Json paths = json::Json::array({dropped});
  const std::vector<std::pair<std::string, json::Json>> expected = {
      {kDragDropEvent, json::Json{{"type", "enter"}, {"paths", paths}}},
      {kDragDropEvent, json::Json{{"type", "leave"}}},
      {kDragDropEvent, json::Json{{"type", "enter"}, {"paths", paths}}},
      {kDragDropEvent, json::Json{{"type", "drop"}, {"paths", paths}}},
  };
  // Comparing the whole list also catches an entry caused by the text drag, a repeated event or a
  // wrong order.
  EXPECT_EQ(drags, expected);

  // The renderer window as the back end builds it.
  QtDesktopWindows windows(host);
  std::vector<int> gone;
  // Registered before the window exists; the notice must still arrive for the window built
  // afterwards.
  windows.watch_gone("formula-renderer", [&gone] { gone.push_back(1); });
  ASSERT_TRUE(windows.build(pdf::renderer_window_settings()).ok());
  EXPECT_FALSE(windows.build(pdf::renderer_window_settings()).ok()) << "one per label";
  AppWindow* renderer = host.find("formula-renderer");
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->windowTitle().toStdString(), "Formula Renderer");
  EXPECT_EQ(renderer->size(), QSize(420, 260));
  EXPECT_EQ(renderer->minimumSize(), renderer->maximumSize()) << "fixed size";
  EXPECT_TRUE(renderer->isVisible());
  const Qt::WindowFlags flags = renderer->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  // Window types share bits, Qt::Tool containing those of Qt::Dialog, so the type is masked out
  // and compared whole.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool) << "no task-bar entry";
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_EQ(renderer->view()->url().toString().toStdString(),
            "nimbrel://localhost/formula-renderer.html");
  auto monitor = windows.monitor_size("formula-renderer");
  auto outer = windows.outer_size("formula-renderer");
  ASSERT_TRUE(monitor && outer);
  EXPECT_GE(outer->width, 420u);
  ASSERT_TRUE(windows.set_position("formula-renderer", {30, 40}).ok());
  EXPECT_EQ(renderer->pos(), QPoint(30, 40));

  // The user's close is refused; the page's own close request goes through.
  QCloseEvent user_close;
  QCoreApplication::sendEvent(renderer, &user_close);
  EXPECT_FALSE(user_close.isAccepted());
  // The condition never holds, so this waits the full 100 ms and gives a close wrongly set going
  // time to show.
  pump_until([] { return false; }, 100);
  ASSERT_NE(host.find("formula-renderer"), nullptr);
  EXPECT_TRUE(gone.empty());
  std::optional<Result<json::Json, std::string>> closed;
  host.run_operation(*renderer, "window_close", json::Json::object(),
                     [&closed](Result<json::Json, std::string> r) { closed = r; });
  ASSERT_TRUE(closed && closed->ok());
  // The operation answers before the window has gone, hence the pumping. From here on the window
  // is looked up by label, since the old pointer may no longer be valid.
  EXPECT_TRUE(pump_until([&] { return host.find("formula-renderer") == nullptr; }, 2'000));
  EXPECT_EQ(gone.size(), 1u) << "the gone notice";
  EXPECT_FALSE(windows.exists("formula-renderer"));

  // The process lives as long as one of its windows: the main window closed
  // while the renderer window lingers after a batch keeps the loop running,
  // and the renderer's own close then ends it.
  ASSERT_TRUE(windows.build(pdf::renderer_window_settings()).ok());
  bool ran_after_main = false;
  // The timers fire only inside exec below: main closes at once, the renderer after 500 ms, and at
  // 10 s a guard exits with 7.
  QTimer::singleShot(0, window, [window] { window->destroy_window(); });
  QTimer::singleShot(500, &qt_app, [&] {
    ran_after_main = host.find("main") == nullptr && host.find("formula-renderer") != nullptr;
    (void)windows.close("formula-renderer");
  });
  QTimer::singleShot(10'000, &qt_app, [] { QCoreApplication::exit(7); });
  // Two failures are told apart: a loop that never ends returns 7, while one that ends with the
  // main window returns 0 but leaves ran_after_main false.
  EXPECT_EQ(QApplication::exec(), 0) << "the loop outlived the last window";
  EXPECT_TRUE(ran_after_main);
}

}  // namespace
}  // namespace nimbrel::platform
