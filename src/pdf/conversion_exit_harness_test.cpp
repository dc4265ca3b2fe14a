// The direct conversion through nimbrel-cmd ends with its own status while
// its failure report is still on its way: the process stops its runtime and
// joins its workers before it ends, and the report passes the stop on.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "infrastructure/config.hpp"
#include "infrastructure/json_records.hpp"
#include "pdf/testing/test_pdf.hpp"
#include "testing/fake_services.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kReportPath = "/api/pdf/error-log";

struct Ended {
  int status = 0;
  bool ended = false;
  Clock::time_point at;
};

// Waits up to `within` for the child; `ended` false when it still runs (it is then killed).
Ended wait_for_exit(pid_t pid, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  Ended result;
  while (Clock::now() < until) {
    if (::waitpid(pid, &result.status, WNOHANG) == pid) {
      result.ended = true;
      result.at = Clock::now();
      return result;
    }
    std::this_thread::sleep_for(2ms);
  }
  nimbrel::testing::kill_and_reap(pid);
  return result;
}

class ConversionExit : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_build_resources();
    std::string text(kDefaultConfigText);
    const std::string from = "landing_root = \"https://api.nimbrel.example\"";
    text.replace(text.find(from), from.size(), "landing_root = \"" + fake_.root() + "\"");
    nimbrel::testing::write_file(home_.data_dir() / "config.toml", text);
    nimbrel::testing::write_file(
        pdf_, testing::make_test_pdf(
                  {testing::TestPage{300, 400, 0, {}}, testing::TestPage{300, 400, 0, {}}}));
  }
  void TearDown() override { fake_.release_hanging(); }

  // A direct conversion in the background, on a disk that the seam reports
  // full when `full_disk`.
  pid_t start_conversion(bool full_disk, const std::string& tag = "run") {
    const std::string args = json::to_compact({{"request",
                                                {{"pdf_path", pdf_.string()},
                                                 {"ebook_title", "Full"},
                                                 {"start_page", 1},
                                                 {"end_page", 2},
                                                 {"render_formulas", false}}}});
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home_.root().string()}, {"XDG_DATA_HOME", (home_.root() / "data").string()}};
    if (full_disk) {
      env.emplace_back("LD_PRELOAD", NIMBREL_FULL_DISK_PRELOAD);
      env.emplace_back("NIMBREL_TEST_FULL_DISK", home_.data_dir().string());
    }
    return nimbrel::testing::spawn_nimbrel_cmd("convert_pdf_to_epub", args, env,
                                               home_.root() / (tag + ".out"),
                                               home_.root() / (tag + ".err"), home_.root());
  }

  std::string err(const std::string& tag = "run") const {
    return nimbrel::testing::read_file(home_.root() / (tag + ".err"));
  }

  bool seen(std::string_view path_end) const {
    for (const auto& entry : fake_.journal())
      if (entry.path.ends_with(path_end))
        return true;
    return false;
  }

  nimbrel::testing::TempHome home_;
  nimbrel::testing::FakeServices fake_;
  fs::path pdf_ = home_.root() / "book.pdf";
};

TEST_F(ConversionExit, AReportHeldOpenDoesNotHoldTheProcess) {
  // The managed OCR fails; the job's closing waits until the report's request
  // is open at the stand-in, which never answers it.
  fake_.set_scenario(
      {{"faults",
        {{{"method", "POST"}, {"path", "/api/jobs/*/ocr"}, {"status", 500}, {"body", "{}"}},
         {{"method", "POST"}, {"path", "/api/jobs/*/complete"}, {"after", kReportPath}},
         {{"method", "POST"}, {"path", kReportPath}, {"hang", true}}}}});
  const pid_t pid = start_conversion(false);
  ASSERT_GT(pid, 0);
  const auto until = Clock::now() + 30s;
  while (!seen(kReportPath) && Clock::now() < until)
    std::this_thread::sleep_for(2ms);
  const auto sent = Clock::now();
  const Ended ended = wait_for_exit(pid, 10s);
  ASSERT_TRUE(seen(kReportPath)) << err();
  ASSERT_TRUE(ended.ended) << "still running 10 s after the report was sent\n" << err();
  ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
  EXPECT_EQ(WEXITSTATUS(ended.status), 1);
  EXPECT_LT(ended.at - sent, 1s);
  EXPECT_TRUE(seen("/complete"));
  EXPECT_EQ(nimbrel::testing::last_line(err()),
            "API Error: Managed OCR failed with status 500 Internal Server Error: {}");
}

TEST_F(ConversionExit, EveryRunOnAFullDiskEndsWithTheCommandsOwnStatus) {
  // Each run's report leaves as its process ends; answers delayed by a
  // different time each round, and runs side by side, make the ends fall at
  // every moment of the report's way.
  constexpr int kRounds = 12;
  constexpr int kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    fake_.set_scenario(
        {{"faults", {{{"method", "POST"}, {"path", kReportPath}, {"delay_ms", 5 * round}}}}});
    std::vector<pid_t> pids;
    for (int i = 0; i < kAtOnce; ++i)
      pids.push_back(start_conversion(true, std::to_string(i)));
    for (int i = 0; i < kAtOnce; ++i) {
      ASSERT_GT(pids[i], 0);
      const Ended ended = wait_for_exit(pids[i], 30s);
      const std::string run = fmt::format("round {} run {}", round, i);
      ASSERT_TRUE(ended.ended) << run << ": still running";
      ASSERT_TRUE(WIFEXITED(ended.status)) << run << ": ended by signal " << WTERMSIG(ended.status);
      EXPECT_EQ(WEXITSTATUS(ended.status), 1) << run;
      EXPECT_EQ(nimbrel::testing::last_line(err(std::to_string(i))),
                "File operation error: Not enough disk space. Free at least 1 GiB on the "
                "conversion drive and try again.")
          << run;
    }
  }
}

}  // namespace
}  // namespace nimbrel::pdf
