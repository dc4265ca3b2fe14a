#pragma once
// Test fixtures for command tests: a throw-away home folder, an application
// handle with recording event sink and opener, and a blocking command call.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "infrastructure/app_handle.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/settings.hpp"
#include "main/dispatcher.hpp"
#include "testing/harness_process.hpp"

namespace nimbrel::testing {

// Points HOME and XDG_DATA_HOME at a fresh folder for the test's lifetime,
// with neither the developer's desktop configuration nor Downloads folder.
class TempHome {
 public:
  TempHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("nimbrel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    save("HOME", old_home_);
    save("XDG_DATA_HOME", old_data_);
    save("XDG_CONFIG_HOME", old_config_);
    save("XDG_DOWNLOAD_DIR", old_download_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_data_);
    restore("XDG_CONFIG_HOME", old_config_);
    restore("XDG_DOWNLOAD_DIR", old_download_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The application's data folder inside it.
  std::filesystem::path data_dir() const { return root_ / "data" / "Tarnwick" / "Nimbrel"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name))
      slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_data_, old_config_, old_download_;
};

struct RecordedEvent {
  std::string name;
  json::Json payload;
};

class RecordingEvents final : public EventSink {
 public:
  Result<void, std::string> emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
    return {};
  }
  std::vector<RecordedEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<RecordedEvent> events;
};

class RecordingOpener final : public Opener {
 public:
  Result<void, std::string> reveal_file(const std::filesystem::path& file) override {
    return record("reveal:" + file.string());
  }
  Result<void, std::string> open_path(const std::filesystem::path& path) override {
    return record("open:" + path.string());
  }
  Result<void, std::string> open_url(std::string_view url) override {
    return record("url:" + std::string(url));
  }
  std::vector<std::string> calls;
  std::optional<std::string> failure;

 private:
  Result<void, std::string> record(std::string what) {
    calls.push_back(std::move(what));
    if (failure)
      return fail(*failure);
    return {};
  }
};

class FakeWindow final : public WindowHandle {
 public:
  std::string label() const override { return "main"; }
  Result<void, std::string> set_always_on_top(bool on) override {
    std::lock_guard lock(mutex);
    on_top = on;
    on_top_calls.push_back(on);
    return {};
  }
  std::vector<bool> on_top_history() {
    std::lock_guard lock(mutex);
    return on_top_calls;
  }
  Result<void, std::string> set_focus() override {
    if (focus_error)
      return fail(*focus_error);
    return {};
  }
  Result<void, std::string> show() override { return {}; }
  std::mutex mutex;
  bool on_top = false;
  std::vector<bool> on_top_calls;  // every set_always_on_top, in order
  std::optional<std::string> focus_error;
};

// An application handle over a temporary home, without database.
struct TestApp {
  TempHome home;
  AppHandle app;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();

  TestApp() {
    app.concurrency_controller = std::make_shared<ConcurrencyController>();
    app.user_settings = init_user_settings().value();
    app.events = events;
    app.opener = opener;
  }

  // Dispatches and waits for the answer (at most 30 s).
  CommandOutcome call(const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args_json = args;
    c.window = window;
    c.respond = [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); };
    if (!dispatch_command(app, std::move(c)))
      return fail(command_not_found(name));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return fail(std::string("timed out"));
    return future.get();
  }
};

}  // namespace nimbrel::testing

namespace nimbrel::testing {

// Runs `nimbrel-cmd name args` with HOME and XDG_DATA_HOME of `home`, in `cwd`
// (default: the home folder).
inline HarnessRun run_nimbrel_cmd(const TempHome& home, const std::string& name,
                                  const std::string& args = "{}",
                                  const std::filesystem::path& cwd = {}) {
  return run_nimbrel_cmd(
      name, args,
      {{"HOME", home.root().string()}, {"XDG_DATA_HOME", (home.root() / "data").string()}},
      home.root(), cwd.empty() ? home.root() : cwd);
}

// nimbrel-cmd started in the background with the home's environment, its
// output thrown away; the caller waits for (or kills) the process.
inline pid_t start_nimbrel_cmd(const TempHome& home, const std::string& name,
                               const std::string& args) {
  return spawn_nimbrel_cmd(
      name, args,
      {{"HOME", home.root().string()}, {"XDG_DATA_HOME", (home.root() / "data").string()}},
      "/dev/null", "/dev/null", home.root());
}

// SIGKILLs a process that start_nimbrel_cmd started and waits for it; true
// when the signal ended it (false: it had ended on its own before).
inline bool kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  brevane::read_all(in, bytes);
  return bytes;
}

// The last line of a process's output, without its line feed: where the
// harness writes a command's error text after the start-up lines.
inline std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n')
    trimmed.pop_back();
  const auto pos = trimmed.rfind('\n');
  return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes a file as the application writes its own: a new file renamed over
// the old one, never the old one's bytes changed in place.
inline void replace_file(const std::filesystem::path& path, std::string_view text) {
  auto temporary = path;
  temporary += ".replacing";
  write_file(temporary, text);
  std::filesystem::rename(temporary, path);
}

// Titles whose sanitized file name alone is over the file systems' 255 bytes
// (or near it), one per kind of script: what a book's file name must fit.
struct LongTitle {
  const char* what;
  std::string title;
};

inline std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

inline std::vector<LongTitle> long_titles() {
  return {
      {"251 ASCII characters", std::string(251, 'a')},
      {"126 e-acute", repeated("\u00e9", 126)},
      {"84 CJK characters", repeated("\u4e2d", 84)},
      {"emoji between letters", repeated("\U0001F600\u00e9", 90)},
      {"mixed scripts", repeated("\u00dcn\u00efc\u00f6d\u00e9 ", 30)},
      {"four scripts", repeated("\u0416\u0438\u0437\u043d\u044c \u4e2d\u6587 "
                                "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1 "
                                "\u0639\u0631\u0628\u064a ",
                                12)},
  };
}

}  // namespace nimbrel::testing
