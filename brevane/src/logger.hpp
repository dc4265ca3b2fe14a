#pragma once
// The package's log lines go to the application's loggers by name; the
// package registers none of its own.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace brevane {

// The logger registered under `name` (e.g. "brevane::epub_generator"), or a
// logger without sinks when the application has not registered one yet, so
// the package's lines are dropped until logging is set up.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

}  // namespace brevane
