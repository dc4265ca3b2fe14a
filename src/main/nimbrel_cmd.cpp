// nimbrel-cmd: runs start-up steps 1 to 4 as the application does (progress
// lines on standard error), then one
// command through the real dispatcher. The result goes to standard output as
// JSON; an error text goes to standard error with exit code 1; every event
// the back end emits is one JSON line on standard error.
//
//   nimbrel-cmd get_app_version '{}'
//
// NIMBREL_UPDATE_ENDPOINT, NIMBREL_UPDATE_PUBKEY and NIMBREL_UPDATE_APP_DIR
// replace the updater's built-in feed, key and application folder. A relaunch
// after an installed update prints {"relaunch":"<executable>"} on standard
// error and ends with exit code 0 instead of starting anything.
//
// Test-only mode: makes a ready preview session the way a preparation ends,
// without OCR, from a page-marked markdown file and an optional picture
// folder (copied into the session's `images`), and prints its summary:
//
//   nimbrel-cmd --make-session '{"markdown": "book.md", "images": "pictures",
//     "title": "Book", "author": null, "source_pdf_path": "/books/book.pdf",
//     "start_page": 1, "end_page": 3}'
//
// NIMBREL_MISTRAL_API_ROOT, when set to a loopback root (127.0.0.1, ::1,
// localhost), sends the own-key OCR service's requests there instead of the
// real root (tests point it at a loopback fake); any other value is ignored
// with a warning.

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/json_records.hpp"
#include "infrastructure/line_output.hpp"
#include "infrastructure/session_root.hpp"
#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "pdf/preview/session_creation.hpp"
#include "services/mistral_files.hpp"
#include "services/updater/updater.hpp"
#include "storage/database/database_manager.hpp"

namespace {

void stderr_json_line(const nimbrel::json::Json& line) {
  nimbrel::line_output::stderr_line(nimbrel::json::to_compact(line));
}

class StderrEvents final : public nimbrel::EventSink {
 public:
  nimbrel::Result<void, std::string> emit(std::string_view event,
                                          const nimbrel::json::Json& payload) override {
    stderr_json_line({{"event", std::string(event)}, {"payload", payload}});
    return {};
  }
};

// No file manager here: the reveal is reported as an event line instead.
class StderrOpener final : public nimbrel::Opener {
 public:
  nimbrel::Result<void, std::string> reveal_file(const std::filesystem::path& file) override {
    return report("reveal_file", file.string());
  }
  nimbrel::Result<void, std::string> open_path(const std::filesystem::path& path) override {
    return report("open_path", path.string());
  }
  nimbrel::Result<void, std::string> open_url(std::string_view url) override {
    return report("open_url", std::string(url));
  }

 private:
  static nimbrel::Result<void, std::string> report(const char* what, std::string target) {
    stderr_json_line({{"opener", what}, {"target", std::move(target)}});
    return {};
  }
};

// Reports the relaunch instead of starting the installed executable.
class StderrProcess final : public nimbrel::ProcessControl {
 public:
  void relaunch(const std::filesystem::path& executable) override {
    stderr_json_line({{"relaunch", executable.string()}});
    relaunched = true;
  }
  std::atomic<bool> relaunched{false};
};

// A window without a screen: every request succeeds.
class HeadlessWindow final : public nimbrel::WindowHandle {
 public:
  std::string label() const override { return "main"; }
  nimbrel::Result<void, std::string> set_always_on_top(bool) override { return {}; }
  nimbrel::Result<void, std::string> set_focus() override { return {}; }
  nimbrel::Result<void, std::string> show() override { return {}; }
};

struct SessionOrder {
  std::string markdown;
  std::optional<std::string> images;
  std::string title;
  std::optional<std::string> author;
  std::string source_pdf_path;
  std::uint32_t start_page = 1;
  std::uint32_t end_page = 1;
};

}  // namespace

template <>
struct nimbrel::json::Record<SessionOrder> {
  static constexpr std::string_view name = "SessionOrder";
  static constexpr auto fields = std::make_tuple(
      field("markdown", &SessionOrder::markdown), field("images", &SessionOrder::images),
      field("title", &SessionOrder::title), field("author", &SessionOrder::author),
      field("source_pdf_path", &SessionOrder::source_pdf_path),
      field("start_page", &SessionOrder::start_page), field("end_page", &SessionOrder::end_page));
};

namespace {

// The end of a preparation without its OCR: the history row, the pictures
// Step 1 would have stored, the session, the row set to "preview".
int make_session(nimbrel::AppHandle& app, const std::string& order_json) {
  auto order = nimbrel::json::from_text<SessionOrder>(order_json);
  if (!order) {
    std::cerr << "invalid session order: " << order.error() << '\n';
    return 2;
  }
  // Plain read: a file named on the command line.
  auto markdown = nimbrel::read_file_bytes(order->markdown);
  if (!markdown) {
    std::cerr << "cannot read " << order->markdown << ": " << markdown.error().message() << '\n';
    return 1;
  }
  auto& db = *app.database_manager;
  auto history_id = db.create_conversion_history(order->title, "pdf", std::nullopt, std::nullopt,
                                                 std::nullopt, "processing", std::nullopt);
  if (!history_id) {
    std::cerr << history_id.error().display() << '\n';
    return 1;
  }
  auto dir = nimbrel::preview::preview_session_dir(*history_id).value();
  if (order->images) {
    std::error_code ec;
    std::filesystem::create_directories(dir / "images", ec);
    // Plain read: the pictures folder named on the command line.
    std::filesystem::copy(*order->images, dir / "images",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec) {
      std::cerr << "cannot copy " << *order->images << ": " << ec.message() << '\n';
      return 1;
    }
  }
  nimbrel::pdf::ResolvedConversion resolved;
  resolved.conversion_id = *history_id;
  resolved.temp_path = dir;
  resolved.markdown_content = std::move(markdown).value();
  resolved.ebook_title = order->title;
  resolved.ebook_author = order->author;
  resolved.source_pdf_path = order->source_pdf_path;
  resolved.start_page = order->start_page;
  resolved.end_page = order->end_page;
  auto summary = nimbrel::preview::create_preview_session(std::move(resolved), *history_id);
  if (!summary) {
    std::cerr << summary.error().display() << '\n';
    return 1;
  }
  if (auto row = db.update_conversion_history(*history_id, std::nullopt, std::nullopt, "preview",
                                              std::nullopt);
      !row) {
    std::cerr << row.error().display() << '\n';
    return 1;
  }
  nimbrel::line_output::stdout_line(nimbrel::json::to_compact(nimbrel::json::to_json(*summary)));
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: nimbrel-cmd COMMAND [JSON-ARGUMENTS]\n";
    return 2;
  }
  if (auto warning = nimbrel::services::apply_mistral_api_root_override(
          std::getenv("NIMBREL_MISTRAL_API_ROOT")))
    std::cerr << *warning << '\n';
  // The database step's progress lines go to standard error, so standard
  // output holds only the answer.
  auto started = nimbrel::run_startup_steps(std::cerr);
  if (!started)
    return started.error().exit_code;
  // Outlives run: tasks still running at its end reach it until they are joined.
  static nimbrel::AppHandle app = std::move(started).value();
  // The log file as the application writes it; standard output stays the answer's.
  nimbrel::install_logger(false);
  app.events = std::make_shared<StderrEvents>();
  app.opener = std::make_shared<StderrOpener>();
  auto process = std::make_shared<StderrProcess>();
  app.process = process;
  app.updater = nimbrel::updater::built_in_settings();
  nimbrel::updater::apply_test_overrides(app.updater, true);
  if (std::string_view(argv[1]) == "--make-session")
    return argc == 3 ? make_session(app, argv[2]) : 2;

  std::promise<nimbrel::CommandOutcome> answered;
  auto outcome = answered.get_future();
  nimbrel::CommandCall call;
  call.name = argv[1];
  call.args_json = argc == 3 ? argv[2] : "{}";
  call.window = std::make_shared<HeadlessWindow>();
  call.respond = [&answered](nimbrel::CommandOutcome result) {
    answered.set_value(std::move(result));
  };
  if (!nimbrel::dispatch_command(app, std::move(call))) {
    nimbrel::line_output::stderr_line(nimbrel::command_not_found(argv[1]));
    return 1;
  }
  auto result = outcome.get();
  // An installed update ends the run here, as the application would end.
  if (process->relaunched)
    return 0;
  if (!result) {
    nimbrel::line_output::stderr_line(result.error());
    return 1;
  }
  nimbrel::line_output::stdout_line(nimbrel::json::to_compact(result.value()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return nimbrel::shut_down_before_exit(run(argc, argv));
}
