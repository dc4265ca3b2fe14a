// nimbrel-render: a test harness, never installed. The real platform layer
// and back end without the main window: it stores a pending conversion for
// the given formulas, runs Step 2 (which builds the renderer window), prints
// the resolved markdown on standard output and every back-end event as one
// JSON line on standard error.
//
//   nimbrel-render [options] FORMULA...
//     a FORMULA in $$...$$ is a display formula, anything else (in $...$ or
//     bare) an inline one
//   --formulas FILE       the formulas as a JSON list of {latex, is_block}
//   --work-dir DIR        the conversion's work directory (default: a new
//                         folder under the temporary folder)
//   --reply-timeout-ms N  shortens the 60 s wait for one formula
//   --ready-timeout-ms N  shortens the 10 s wait for the page to be ready
//   --warm-up N           renders N formulas of its own in a batch before
//                         (a benchmark's warm-up)
//   --open-first FILE     builds the renderer window first and starts
//                         Step 2 only once FILE exists (a test patches the
//                         page meanwhile)
//
// Remote debugging opens as in the application (NIMBREL_REMOTE_DEBUGGING_PORT).
// Besides the events, standard error gets the renderer page's replies (the
// picture's base64 left out) and the formula renderer's log lines, one JSON
// object a line.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <QApplication>
#include <QWebEngineProfile>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "infrastructure/json_records.hpp"
#include "infrastructure/line_output.hpp"
#include "infrastructure/logging.hpp"
#include "main/startup.hpp"
#include "pdf/formula_resolution.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/gui_thread.hpp"
#include "platform/scene_graph.hpp"
#include "platform/web_profile.hpp"
#include "platform/window_host.hpp"

namespace {

using namespace nimbrel;

void stderr_line(const json::Json& line) {
  line_output::stderr_line(json::to_compact(line));
}

// The formula renderer's log records as JSON lines.
class StderrLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    stderr_line({{"log", std::string(spdlog::level::to_string_view(msg.level).data())},
                 {"target", std::string(msg.logger_name.data(), msg.logger_name.size())},
                 {"message", std::string(msg.payload.data(), msg.payload.size())}});
  }
  void flush_() override {}
};

// Every back-end event goes to the windows and to standard error.
class TeeEvents final : public EventSink {
 public:
  explicit TeeEvents(std::shared_ptr<EventSink> windows) : windows_(std::move(windows)) {}
  Result<void, std::string> emit(std::string_view event, const json::Json& payload) override {
    stderr_line({{"event", std::string(event)}, {"payload", payload}});
    return windows_->emit(event, payload);
  }

 private:
  std::shared_ptr<EventSink> windows_;
};

struct Options {
  std::vector<pdf::ExtractedFormula> formulas;
  std::filesystem::path work_dir;
  std::optional<std::filesystem::path> open_first;
  long warm_up = 0;
  services::RendererWaits waits;
};

std::optional<long> number_arg(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0)
    return std::nullopt;
  return value;
}

Result<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--formulas") {
      const char* file = value();
      if (file == nullptr)
        return fail(std::string("--formulas needs a file"));
      // Plain read: a file named on the harness's command line.
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      auto list = json::from_text<std::vector<pdf::ExtractedFormula>>(text.str());
      if (!list)
        return fail("--formulas: " + list.error());
      o.formulas.insert(o.formulas.end(), list->begin(), list->end());
    } else if (arg == "--work-dir") {
      const char* dir = value();
      if (dir == nullptr)
        return fail(std::string("--work-dir needs a folder"));
      o.work_dir = dir;
    } else if (arg == "--open-first") {
      const char* file = value();
      if (file == nullptr)
        return fail(std::string("--open-first needs a file"));
      o.open_first = file;
    } else if (arg == "--warm-up") {
      const char* text = value();
      auto n = text != nullptr ? number_arg(text) : std::nullopt;
      if (!n)
        return fail(std::string("--warm-up needs a positive number"));
      o.warm_up = *n;
    } else if (arg == "--reply-timeout-ms" || arg == "--ready-timeout-ms") {
      const char* text = value();
      auto ms = text != nullptr ? number_arg(text) : std::nullopt;
      if (!ms)
        return fail(arg + " needs a positive number");
      (arg == "--reply-timeout-ms" ? o.waits.reply : o.waits.ready) =
          std::chrono::milliseconds(*ms);
    } else if (arg.rfind("--", 0) == 0) {
      return fail("unknown option " + arg);
    } else if (arg.size() >= 4 && arg.rfind("$$", 0) == 0 && arg.substr(arg.size() - 2) == "$$") {
      o.formulas.push_back({arg.substr(2, arg.size() - 4), true});
    } else if (arg.size() >= 2 && arg.front() == '$' && arg.back() == '$') {
      o.formulas.push_back({arg.substr(1, arg.size() - 2), false});
    } else {
      o.formulas.push_back({arg, false});
    }
  }
  if (o.work_dir.empty()) {
    std::random_device rd;
    o.work_dir = std::filesystem::temp_directory_path() /
                 ("nimbrel-render-" + std::to_string(rd()) + std::to_string(rd()));
  }
  return o;
}

// The page-marked markdown of one page holding every formula's placeholder.
std::string placeholder_markdown(const std::vector<pdf::ExtractedFormula>& formulas) {
  std::string markdown = "<!--NIMBREL_PAGE:1-->";
  for (const auto& f : formulas)
    markdown += fmt::format("\n\n__FORMULA_{}_{}__", f.is_block ? "BLOCK" : "INLINE",
                            pdf::formula_hash(f.latex));
  return markdown;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "nimbrel-render: " << options.error() << '\n';
    return 2;
  }
  auto started = run_startup_steps(std::cerr);
  if (!started)
    return started.error().exit_code;
  static AppHandle app = std::move(started).value();
  app.opener = std::make_shared<platform::DesktopOpener>();
  services::set_renderer_waits(options->waits);
  auto sink = std::make_shared<StderrLogSink>();
  sink->set_level(spdlog::level::debug);
  logging::add_sink(sink);
  for (const char* target : {"nimbrel::services::formula_renderer_service", "nimbrel::pdf::pdf"})
    logging::get(target)->set_level(spdlog::level::debug);

  std::error_code ec;
  std::filesystem::create_directories(options->work_dir, ec);
  if (ec) {
    std::cerr << "nimbrel-render: cannot create " << options->work_dir << ": " << ec.message()
              << '\n';
    return 1;
  }
  stderr_line({{"work_dir", options->work_dir.string()}});

  auto context = platform::build_app_context_on_large_stack();
  if (!context)
    return context.error();
  platform::register_app_scheme();
  platform::enable_remote_debugging_if_asked();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setApplicationName(platform::kProductName);
  QApplication::setOrganizationName("Tarnwick");
  QApplication qt_app(argc, argv);
  platform::use_software_scene_graph_without_gpu();
  // The renderer is a tool window; its closing must not end the loop early.
  QApplication::setQuitOnLastWindowClosed(false);

  int exit_code = 0;
  {
    auto* profile = platform::create_app_profile(&qt_app);
    platform::WindowHost host(app, std::move(context).value(), profile);
    app.events = std::make_shared<TeeEvents>(std::make_shared<platform::QtEventSink>(host));
    app.listeners = std::make_shared<EventListeners>();
    app.windows = std::make_shared<platform::QtDesktopWindows>(host);
    app.listeners->listen(services::kFormulaRenderedEvent, "", [](const PageEvent& event) {
      json::Json line = {{"page_event", event.name}, {"source", event.source}};
      auto payload = json::Json::parse(event.payload_json, nullptr, false);
      if (payload.is_object() && payload.contains("base64") && payload["base64"].is_string()) {
        payload["base64_length"] = payload["base64"].get<std::string>().size();
        payload.erase("base64");
      }
      line["payload"] = std::move(payload);
      stderr_line(line);
    });

    const std::string id = "nimbrel-render";
    pdf::PendingConversion pending;
    pending.conversion_id = id;
    pending.temp_path = options->work_dir;
    pending.markdown_content = placeholder_markdown(options->formulas);
    pending.ebook_title = "Formulas";
    pending.source_pdf_path = "formulas.pdf";
    pending.start_page = 1;
    pending.end_page = 1;
    pdf::pending_conversions::insert(pending);

    // Step 2 on a thread of its own, as its callers run it off the window
    // thread; the loop ends once the window has gone after the batch.
    std::thread step2([&options, id, &exit_code, &pending] {
      if (options->open_first) {
        if (auto ready = pdf::ensure_renderer_window(app); !ready)
          stderr_line({{"error", ready.error()}});
        while (!std::filesystem::exists(*options->open_first))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (options->warm_up > 0) {
        std::vector<pdf::ExtractedFormula> warm_up;
        for (long i = 0; i < options->warm_up; ++i)
          warm_up.push_back({fmt::format("\\frac{{a_{{{}}}}}{{b}} + \\sqrt{{x}}", i), i % 2 == 0});
        pdf::PendingConversion first = pending;
        first.conversion_id = "nimbrel-render-warm-up";
        first.temp_path = options->work_dir / "warm-up";
        first.markdown_content = placeholder_markdown(warm_up);
        pdf::pending_conversions::insert(first);
        (void)pdf::resume_pdf_conversion(app, first.conversion_id, warm_up, true);
        stderr_line({{"warm_up", "done"}});
      }
      auto resolved = pdf::resume_pdf_conversion(app, id, options->formulas, true);
      if (resolved) {
        line_output::stdout_line(resolved->markdown_content);
      } else {
        stderr_line({{"error", resolved.error().display()}});
        exit_code = 1;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (app.windows->exists(services::kRendererLabel) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stderr_line({{"renderer_window",
                    app.windows->exists(services::kRendererLabel) ? "still open" : "closed"}});
      platform::post_to_gui_thread([] { QCoreApplication::quit(); });
    });
    QApplication::exec();
    step2.join();
  }
  return exit_code;
}
