#pragma once
// The deployment configuration: config.toml in the data folder, created at the
// first start and loaded once into a process-wide read-only AppConfig.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/result.hpp"

namespace nimbrel {

struct EpubConfig {
  bool include_toc = true;
  std::uint8_t toc_depth = 1;
};
struct StorageConfig {
  std::string temp_dir = "temp";
};
struct LoggingConfig {
  std::string level = "info";
};
struct TimeoutConfig {
  std::uint64_t http_request_timeout = 300;
  std::uint64_t url_fetch_timeout = 30;
  std::uint64_t file_upload_timeout = 120;
  std::uint64_t file_download_timeout = 120;
};
struct DebugConfig {
  bool keep_temp_files = false;
};
struct AuthConfig {
  std::string landing_root;
};
struct PostProcessorConfig {
  std::string llm_api_endpoint;
  std::uint32_t max_tokens = 4096;
  float temperature = 0.1F;
  bool enable_content_cleaning = true;
  bool enable_heading_correction = true;
};
struct PdfConfig {
  PostProcessorConfig post_processor;
  std::string ocr_bridge_url;
  bool include_images = true;
};
struct PresignedUrlConfig {
  std::uint64_t upload_expires_seconds = 3600;
  std::uint64_t download_expires_seconds = 3600;
};

struct AppConfig {
  EpubConfig epub;
  StorageConfig storage;
  LoggingConfig logging;
  TimeoutConfig timeouts;
  DebugConfig debug;
  AuthConfig auth;
  PdfConfig pdf;
  PresignedUrlConfig presigned_url;
};

// The text written as config.toml when no ready-made file is found.
extern const std::string_view kDefaultConfigText;

// Parses a config.toml text; every table and key is required, others ignored.
// `file_name` names the file in error texts.
Result<AppConfig, std::string> parse_config(std::string_view text, std::string_view file_name);
Result<AppConfig, std::string> load_config_file(const std::filesystem::path& path);

// Start-up's first step: make sure config.toml exists, load it, store it.
// Progress lines go to standard error.
Result<void, std::string> init_config();

// The loaded configuration; stops the process when nothing was stored yet.
const AppConfig& get_config();
bool config_loaded();
// Stores the value once; false (and nothing changed) when one is stored already.
bool store_config(AppConfig config);

// `landing_root` without its trailing "/" characters, ready for a path.
std::string landing_root_base(const AppConfig& config);
std::string landing_root_base(std::string_view landing_root);

}  // namespace nimbrel
