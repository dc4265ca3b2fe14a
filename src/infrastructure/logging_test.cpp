/*
 * Checks the mapping of level words and the path of a record from a named logger through the
 * shared fan-out sink to a sink added later.
 */
#include "infrastructure/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace nimbrel::logging {
namespace {

// Only the exact words count: "warning" is not "warn" and so falls back to info.
TEST(Logging, LevelWordsMapWithoutRegardToCase) {
  const struct {
    const char* word;
    spdlog::level::level_enum level;
  } cases[] = {
      {"error", spdlog::level::err},   {"WARN", spdlog::level::warn},
      {"Debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
      {"info", spdlog::level::info},   {"warning", spdlog::level::info},
      {"", spdlog::level::info},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_from_config(c.word), c.level) << c.word;
}

TEST(Logging, RecordsBeforeASinkIsAddedAreDroppedLaterOnesArrive) {
  auto log = get("nimbrel::test::logging");
  log->info("before");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_sink(sink);
  log->info("after");
  get("nimbrel::test::logging")->info("same logger");
  // The fan-out sink outlives this test while `out` does not, so later records would otherwise go
  // to a destroyed stream.
  remove_sink(sink);
  EXPECT_EQ(out.str().find("before"), std::string::npos);
  EXPECT_NE(out.str().find("after"), std::string::npos);
  EXPECT_NE(out.str().find("same logger"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::logging
