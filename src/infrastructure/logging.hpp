#pragma once
// Loggers named by module path ("nimbrel::storage::database"). Until start-up
// installs the sinks, records are dropped: the configuration that sets the
// level is read before the logger exists.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace nimbrel::logging {

// The logger of a module; created on first use, shared afterwards.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// "error", "warn", "debug", "trace" (any letter case); anything else is info.
spdlog::level::level_enum level_from_config(std::string_view text);

inline constexpr std::size_t kMaxLogFileBytes = 10 * 1024 * 1024;

// Console (standard output, unless `console` is false) and
// `log_dir`/nimbrel.log, at most 10 MiB.
void install(spdlog::level::level_enum level, const std::filesystem::path& log_dir,
             bool console = true);

// Sets the level of every logger, present and future (install does it too).
void set_level(spdlog::level::level_enum level);

// The sinks that install adds: records written whole to a descriptor, and a
// log file that moves to rotated_log_file() past `max_bytes`. Throws
// spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> console_sink(int fd);
std::shared_ptr<spdlog::sinks::sink> file_sink(const std::filesystem::path& file,
                                               std::size_t max_bytes);
std::filesystem::path rotated_log_file(const std::filesystem::path& file);

// For tests: a sink that records what is logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace nimbrel::logging
