// Two measurements of the conversion road against the loopback stand-in:
//   ocr_road_bench upload MEGABYTES RUNS
//     the own-key upload of a file of that size (the stand-in runs as its own
//     process, so only this process's memory is measured): median seconds and
//     the growth of the peak resident set over the runs.
//   ocr_road_bench convert PDF RUNS
//     convert_pdf_to_epub of the whole PDF, the stand-in answering at once
//     with one picture per page: median milliseconds per page for the image
//     stage, the text stages and the EPUB (from the timeline lines).
// bench/ocr_road.sh runs both.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/settings.hpp"
#include "main/dispatcher.hpp"
#include "services/mistral_files.hpp"
#include "storage/database/database_manager.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

// Reads the kernel's high-water mark for this process. The number is followed by a unit, at which
// stol stops; 0 means the line was not found. The mark does not fall when memory is freed, so a
// difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return 0;
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value; for an even count
// it takes the upper of the middle two, index 2 of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Swaps the root inside the default configuration text, so every other setting keeps its default.
// The searched line must match that text exactly: if it is not found, replace throws
// std::out_of_range. The Mistral root is set separately.
void store_config_for(const std::string& root) {
  std::string text(kDefaultConfigText);
  const std::string from = "landing_root = \"https://api.nimbrel.example\"";
  text.replace(text.find(from), from.size(), "landing_root = \"" + root + "\"");
  store_config(parse_config(text, "config.toml").value());
  services::set_mistral_api_root(root);
}

int upload(long megabytes, int runs, const fs::path& self) {
  nimbrel::testing::TempHome home;
  const fs::path file = home.root() / "big.pdf";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    // Replaces eight characters with eight, so the block stays exactly 1 MiB and the file opens
    // with a PDF header.
    block.replace(0, 8, "%PDF-1.4");
    for (long i = 0; i < megabytes; ++i)
      out << block;
  }
  // Two levels up from the program is the build folder: build/bench/ocr_road_bench leads to
  // build/src/testing/nimbrel-fake-services.
  const fs::path fake = self.parent_path().parent_path() / "src/testing/nimbrel-fake-services";
  const fs::path port_file = home.root() / "port";
  // posix_spawn wants pointers to mutable characters, so the arguments live in named strings that
  // outlast the call.
  std::string a0 = fake.string(), a1 = "--port-file", a2 = port_file.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's output out of the figures printed here.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int stdin_pipe[2];
  if (::pipe(stdin_pipe) != 0)
    return 1;
  // The child reads its stdin from this pipe, whose write end this process holds open during the
  // runs.
  posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
  if (posix_spawn(&pid, fake.c_str(), &actions, nullptr, argv, environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", fake.string());
    return 1;
  }
  // Waits up to 500 * 10 ms = 5 s for the port file to appear.
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The file can exist a moment before the number is in it, hence the extra pause before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(port_file);
  int port = 0;
  in >> port;
  store_config_for(fmt::format("http://127.0.0.1:{}", port));

  // Read after the big file is written and the child started, so that setup does not count as
  // upload growth.
  const long before = peak_rss_kib();
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto uploaded = services::upload_pdf_to_mistral(file, "sk-bench", {});
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!uploaded) {
      fmt::print(stderr, "{}\n", uploaded.error().display());
      // Leaves the loop rather than the function, so that the child is still stopped and reaped
      // below.
      break;
    }
  }
  const long growth = peak_rss_kib() - before;
  ::close(stdin_pipe[1]);  // the stand-in ends when its input closes
  ::close(stdin_pipe[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fmt::print(
      "own-key upload {} MB: median_s={:.3f} runs={} peak_rss_growth_mib={:.1f} (goal < 16)\n",
      megabytes, median(seconds), seconds.size(), growth / 1024.0);
  return 0;
}

// Builds by hand the parts of the application the command needs, then runs it `runs` times and
// takes the stage times from the log.
int convert(const fs::path& pdf, int runs) {
  nimbrel::testing::TempHome home;
  testing::FakeServices fake;
  fake.set_scenario({{"ocr", {{"images_per_page", 1}}}});
  store_config_for(fake.root());
  // Without the environment variable the resources are looked for under "build" in the working
  // directory.
  resource_dir_cell().set(
      fs::path(getenv("NIMBREL_TEST_BINARY_DIR") ? getenv("NIMBREL_TEST_BINARY_DIR") : "build") /
      "resources");
  AppHandle app;
  app.concurrency_controller = std::make_shared<ConcurrencyController>();
  app.user_settings = init_user_settings().value();
  app.database_manager = storage::DatabaseManager::open_at(home.root() / "nimbrel.db").value();
  app.events = std::make_shared<nimbrel::testing::RecordingEvents>();
  app.opener = std::make_shared<nimbrel::testing::RecordingOpener>();

  std::ostringstream captured;
  // The sink keeps a reference to `captured`, so it has to be removed before that stream goes out
  // of scope.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%v");
  logging::add_sink(sink);
  int pages = 0;
  std::vector<double> image_ms, text_ms, epub_ms;
  std::string stage_timings;  // the image stage's own summary of the last run
  // Group 1 is the seconds and group 2 the rest of the line: "PDF timeline +1.250s: Preprocessed
  // OCR pages" becomes that label at 1,250 ms.
  const std::regex line(R"(PDF timeline \+([0-9.]+)s: (.*))");
  for (int r = 0; r < runs; ++r) {
    // Emptied for each run, so marks of an earlier run are not read again.
    captured.str("");
    // A promise can be fulfilled only once and cannot be copied, so each run makes a new one and
    // the callback shares its ownership.
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    CommandCall call;
    call.name = "convert_pdf_to_epub";
    call.args_json = json::to_compact({{"request",
                                        {{"pdf_path", pdf.string()},
                                         {"ebook_title", fmt::format("Bench {}", r)},
                                         {"start_page", 1},
                                         {"end_page", 100},
                                         {"render_formulas", false}}}});
    call.window = std::make_shared<nimbrel::testing::FakeWindow>();
    call.respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
    const auto start = std::chrono::steady_clock::now();
    dispatch_command(app, std::move(call));
    // Blocks until the command calls respond, after which the captured log is read.
    auto outcome = future.get();
    const double total =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!outcome) {
      fmt::print(stderr, "{}\n", outcome.error());
      return 1;
    }
    // Must agree with end_page in the request; the per-page figures assume that all 100 pages are
    // converted.
    pages = 100;
    // Timeline marks of the pipeline (its own clock) and of the command.
    double preprocessed = 0, images = 0, formulas = 0;
    std::istringstream lines(captured.str());
    std::string l;
    std::vector<std::pair<std::string, double>> marks;
    while (std::getline(lines, l)) {
      if (const auto at = l.find("Timings: Render="); at != std::string::npos)
        stage_timings = l.substr(at);
      std::smatch m;
      if (std::regex_search(l, m, line))
        marks.emplace_back(m[2], std::stod(m[1]) * 1000);
    }
    double step1 = 0, step2 = 0;
    // Labels are compared whole, so rewording a timeline message in the pipeline leaves its mark
    // at 0 here. If a label occurs twice, the later time counts.
    for (auto& [label, ms] : marks) {
      if (label == "Preprocessed OCR pages")
        preprocessed = ms;
      if (label == "Reconstructed local images and combined page markdown")
        images = ms;
      if (label == "Extracted formulas and inserted placeholders")
        formulas = ms;
      if (label == "Completed Step 1 (OCR + markdown extraction)")
        step1 = ms;
      if (label == "Completed Step 2 (rendering + EPUB generation)")
        step2 = ms;
    }
    image_ms.push_back((images - preprocessed) / pages);
    // Text time is everything up to the formulas mark except the image stage. With marks at 200,
    // 1,200 and 1,500 ms, images take 1,000 ms and text 1,500 - 1,200 + 200 = 500 ms, or 10 and 5
    // ms per page.
    text_ms.push_back((formulas - images + preprocessed) / pages);
    // Both marks come from the command's clock; do not subtract them from the pipeline's marks.
    epub_ms.push_back((step2 - step1) / pages);
    (void)total;
  }
  logging::remove_sink(sink);
  // The local total is the sum of the three medians, not the median of the runs' totals.
  fmt::print(
      "convert {} pages: per page median image_ms={:.1f} text_ms={:.1f} epub_ms={:.1f} "
      "local_total_ms={:.1f} (goal < 50)\n",
      pages, median(image_ms), median(text_ms), median(epub_ms),
      median(image_ms) + median(text_ms) + median(epub_ms));
  fmt::print("image stage of the last run: {}\n", stage_timings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "upload")
    return upload(std::stol(argv[2]), std::stoi(argv[3]), fs::canonical("/proc/self/exe"));
  if (argc == 4 && std::string(argv[1]) == "convert")
    return convert(argv[2], std::stoi(argv[3]));
  fmt::print(stderr, "usage: ocr_road_bench upload MB RUNS | convert PDF RUNS\n");
  return 2;
}
