// Lines written at once from many threads, through every writer of the
// process that other programs read: each line read back is whole.
#include "infrastructure/line_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/json_records.hpp"
#include "infrastructure/logging.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

// A JSON line naming its writer and number, padded to `size` bytes; some
// are longer than a pipe takes at once.
std::string numbered_line(int writer, int number) {
  const std::size_t size = 60 + static_cast<std::size_t>((writer * 7919 + number * 104729) % 9000);
  json::Json line = {{"writer", writer}, {"number", number}, {"pad", std::string(size, 'x')}};
  return json::to_compact(line);
}

// Every line of `text` parses, and each writer's numbers come in order, all of them.
void expect_whole_lines(const std::string& text, int writers, int per_writer) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<int, int> next;
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto parsed = json::Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "line " << count << ": " << line.substr(0, 200);
    const int writer = parsed["writer"].get<int>();
    EXPECT_EQ(parsed["number"].get<int>(), next[writer]++) << "writer " << writer;
    ++count;
  }
  EXPECT_EQ(count, writers * per_writer);
}

std::shared_ptr<spdlog::logger> bare_logger(const std::string& name,
                                            std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(spdlog::level::trace);
  return logger;
}

TEST(LineOutput, LinesAndLogRecordsFromManyThreadsIntoOnePipeArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A slow reader keeps the pipe full, so a long line enters it in parts.
  std::string received;
  std::thread reader([&] {
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
      received.append(chunk, static_cast<std::size_t>(n));
  });

  constexpr int kLineWriters = 6;
  constexpr int kLogWriters = 4;
  constexpr int kPerWriter = 150;
  auto log = bare_logger("nimbrel::test::line_output", logging::console_sink(fds[1]));
  std::vector<std::thread> writers;
  for (int w = 0; w < kLineWriters + kLogWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (w < kLineWriters)
          EXPECT_TRUE(line_output::write_line(fds[1], numbered_line(w, i)));
        else
          log->info("{}", numbered_line(w, i));
      }
    });
  }
  for (auto& t : writers)
    t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  expect_whole_lines(received, kLineWriters + kLogWriters, kPerWriter);
}

TEST(LineOutput, TwoWritersOfOneLogFileKeepEveryRecordWholeAndTheFileRotates) {
  testing::TempHome home;
  const auto file = home.root() / "nimbrel.log";
  // Two sinks on one file, as the application and nimbrel-cmd write it.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::shared_ptr<spdlog::logger>> logs = {
      bare_logger("nimbrel::test::first", logging::file_sink(file, 1 << 30)),
      bare_logger("nimbrel::test::second", logging::file_sink(file, 1 << 30))};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        logs[t % 2]->debug("{}", numbered_line(t, i));
    });
  }
  for (auto& t : threads)
    t.join();
  expect_whole_lines(testing::read_file(file), kThreads, kPerThread);

  // Past its size the file moves aside, whole records on both sides.
  const auto small = home.root() / "small.log";
  auto rotating = bare_logger("nimbrel::test::rotating", logging::file_sink(small, 4096));
  for (int i = 0; i < 40; ++i)
    rotating->info(
        "{}", json::to_compact({{"writer", 0}, {"number", i}, {"pad", std::string(200, 'y')}}));
  const auto moved = logging::rotated_log_file(small);
  EXPECT_EQ(moved.filename(), "small.1.log");
  const std::string older = testing::read_file(moved);
  const std::string newer = testing::read_file(small);
  EXPECT_LE(newer.size(), 4096u);
  EXPECT_LE(older.size(), 4096u);
  // The newest records, in order, end the current file.
  const std::string both = older + newer;
  std::istringstream lines(newer);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    last = line;
  EXPECT_EQ(json::Json::parse(last)["number"], 39);
  for (const std::string& part : {older, newer}) {
    std::istringstream in(part);
    for (std::string line; std::getline(in, line);)
      EXPECT_FALSE(json::Json::parse(line, nullptr, false).is_discarded()) << line;
  }
  EXPECT_NE(both.find(R"("number":22)"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
