#pragma once
// Relaunching the application: the event loop ends, the windows and the web
// profile are dropped (so the profile's files are complete and no second
// process opens them meanwhile), then the process image is replaced by the
// executable asked for.

#include <filesystem>
#include <mutex>
#include <optional>

#include "infrastructure/app_handle.hpp"

namespace nimbrel::platform {

class QtProcessControl final : public ProcessControl {
 public:
  // Any thread: records the executable and ends the event loop.
  void relaunch(const std::filesystem::path& executable) override;
  // The executable to start once the loop has ended, if one was asked for.
  std::optional<std::filesystem::path> pending() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_;
};

QtProcessControl& process_control();

// Replaces this process by `executable`, without arguments, with the same
// environment. Returns only when that fails, with the system's reason.
std::string exec_executable(const std::filesystem::path& executable);

}  // namespace nimbrel::platform
