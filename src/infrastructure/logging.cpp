#include "infrastructure/logging.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

namespace nimbrel::logging {
namespace {

// Every module logger writes through this one fan-out sink, so installing the
// sinks later reaches loggers that were created before.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::mutex g_mutex;
spdlog::level::level_enum g_level = spdlog::level::info;

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard lock(g_mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name))
    return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(g_level);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::level::level_enum level_from_config(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error")
    return spdlog::level::err;
  if (lower == "warn")
    return spdlog::level::warn;
  if (lower == "debug")
    return spdlog::level::debug;
  if (lower == "trace")
    return spdlog::level::trace;
  return spdlog::level::info;
}

void set_level(spdlog::level::level_enum level) {
  {
    std::lock_guard lock(g_mutex);
    g_level = level;
  }
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void install(spdlog::level::level_enum level, const std::filesystem::path& log_dir, bool console) {
  {
    std::lock_guard lock(g_mutex);
    g_level = level;
  }
  auto sink = shared_sink();
  if (console)
    sink->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  try {
    sink->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / "nimbrel.log").string(), kMaxLogFileBytes, 1));
  } catch (const spdlog::spdlog_ex&) {
    // Without a writable log folder the console is the only target.
  }
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(level);
    l->flush_on(spdlog::level::info);
  });
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  shared_sink()->add_sink(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

}  // namespace nimbrel::logging
