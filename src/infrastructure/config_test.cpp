/*
 * Checks the parsing of config.toml texts and the trimming of the landing root. Most cases take
 * the built-in default text and change one spot with a replace helper, so each result can be put
 * down to that single change. Only strings are parsed; no file is read and the global
 * configuration is never stored.
 */
#include "infrastructure/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// Replaces the first occurrence only. If `from` is absent, the expectation reports it, and replace
// then throws out_of_range, which ends the test.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

TEST(Config, DefaultTextLoadsWithTheDefaultValues) {
  auto config = parse_config(kDefaultConfigText, "config.toml");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(config->epub.include_toc);
  EXPECT_EQ(config->epub.toc_depth, 1);
  EXPECT_EQ(config->storage.temp_dir, "temp");
  EXPECT_EQ(config->timeouts.http_request_timeout, 300u);
  EXPECT_EQ(config->timeouts.file_upload_timeout, 120u);
  EXPECT_FLOAT_EQ(config->pdf.post_processor.temperature, 0.1F);
  EXPECT_TRUE(config->pdf.post_processor.enable_heading_correction);
  EXPECT_EQ(config->presigned_url.download_expires_seconds, 3600u);
  EXPECT_EQ(std::string(kDefaultConfigText).back(), '\n');
  // Three newlines in a row would mean two blank lines between tables.
  EXPECT_EQ(std::string(kDefaultConfigText).find("\n\n\n"), std::string::npos);
}

TEST(Config, EveryTableAndKeyIsRequiredAndTyped) {
  const std::string base(kDefaultConfigText);
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The integer cases sit on the limits: 255 is the largest u8 and 256 the first refused;
  // 4294967296 is 2^32, one above the largest u32. The unknown key and table must be ignored, and
  // the misspelt boolean is a syntax error, matched only by the file name in its text.
  const Case cases[] = {
      {with(base, "toc_depth = 1", "toc_depth = 255"), ""},
      {with(base, "toc_depth = 1", "toc_depth = 256"),
       "invalid value: integer `256`, expected u8 for key `epub.toc_depth`"},
      {with(base, "toc_depth = 1", "toc_depth = -1"), "invalid value: integer `-1`"},
      {with(base, "toc_depth = 1", "toc_depth = \"1\""), "invalid type: string \"1\""},
      {with(base, "max_tokens = 4096", "max_tokens = 4294967296"), "expected u32"},
      {with(base,
            "[presigned_url]\nupload_expires_seconds = 3600\ndownload_expires_seconds = 3600\n",
            ""),
       "missing field `presigned_url`"},
      {with(base, "keep_temp_files = false\n", ""), "missing field `keep_temp_files`"},
      {with(base, "[auth]\n", "[auth]\nextra = 1\n") + "\n[extra_table]\nkey = 1\n", ""},
      {with(base, "include_toc = true", "include_toc = tru"), "config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_config(c.text, "config.toml");
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << config.error();
    } else {
      ASSERT_FALSE(config.ok());
      // Expected errors are matched as substrings, so a case may give just the telling part of a
      // message.
      EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
    }
  }
}

TEST(Config, LandingRootLosesAllTrailingSlashes) {
  for (const char* root : {"https://h.example", "https://h.example/", "https://h.example//"}) {
    AppConfig config;
    config.auth.landing_root = root;
    EXPECT_EQ(landing_root_base(config), "https://h.example");
    // Trimming works on a copy; the configured value keeps its slashes.
    EXPECT_EQ(config.auth.landing_root, root);
  }
}

}  // namespace
}  // namespace nimbrel
