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
// NIMBREL_MISTRAL_API_ROOT, when set, sends the own-key OCR service's requests
// to that root instead of the real one (tests point it at a loopback fake).

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

#include "infrastructure/json_records.hpp"
#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "services/mistral_files.hpp"
#include "services/updater/updater.hpp"

namespace {

std::mutex g_stderr_mutex;

class StderrEvents final : public nimbrel::EventSink {
 public:
  nimbrel::Result<void, std::string> emit(std::string_view event,
                                          const nimbrel::json::Json& payload) override {
    nimbrel::json::Json line = {{"event", std::string(event)}, {"payload", payload}};
    std::lock_guard lock(g_stderr_mutex);
    std::cerr << nimbrel::json::to_compact(line) << '\n';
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
    nimbrel::json::Json line = {{"opener", what}, {"target", std::move(target)}};
    std::lock_guard lock(g_stderr_mutex);
    std::cerr << nimbrel::json::to_compact(line) << '\n';
    return {};
  }
};

// Reports the relaunch instead of starting the installed executable.
class StderrProcess final : public nimbrel::ProcessControl {
 public:
  void relaunch(const std::filesystem::path& executable) override {
    nimbrel::json::Json line = {{"relaunch", executable.string()}};
    std::lock_guard lock(g_stderr_mutex);
    std::cerr << nimbrel::json::to_compact(line) << '\n';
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: nimbrel-cmd COMMAND [JSON-ARGUMENTS]\n";
    return 2;
  }
  if (const char* root = std::getenv("NIMBREL_MISTRAL_API_ROOT"); root && *root)
    nimbrel::services::set_mistral_api_root(root);
  // The database step's progress lines go to standard error, so standard
  // output holds only the answer.
  auto started = nimbrel::run_startup_steps(std::cerr);
  if (!started)
    return started.error();
  nimbrel::AppHandle app = std::move(started).value();
  app.events = std::make_shared<StderrEvents>();
  app.opener = std::make_shared<StderrOpener>();
  auto process = std::make_shared<StderrProcess>();
  app.process = process;
  app.updater = nimbrel::updater::built_in_settings();
  nimbrel::updater::apply_test_overrides(app.updater, true);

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
    std::cerr << nimbrel::command_not_found(argv[1]) << '\n';
    return 1;
  }
  auto result = outcome.get();
  // An installed update ends the run here, as the application would end.
  if (process->relaunched)
    return 0;
  if (!result) {
    std::lock_guard lock(g_stderr_mutex);
    std::cerr << result.error() << '\n';
    return 1;
  }
  std::cout << nimbrel::json::to_compact(result.value()) << '\n';
  return 0;
}
