#include "logger.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace brevane {

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  std::string key(name);
  if (auto registered = spdlog::get(key)) {
    return registered;
  }
  // The stand-in is never registered: the application must stay free to
  // register its own logger under the same name later.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> silent;
  std::lock_guard lock(mutex);
  auto& slot = silent[key];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(key);
  }
  return slot;
}

}  // namespace brevane
