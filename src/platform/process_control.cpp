/*
 * Remembers which program to start next and ends the event loop; after the loop, pending() tells
 * the caller what to hand to exec_executable.
 */
#include "platform/process_control.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/gui_thread.hpp"

namespace nimbrel::platform {

void QtProcessControl::relaunch(const std::filesystem::path& executable) {
  {
    std::lock_guard lock(mutex_);
    // The first request wins; a second one would start the same program.
    if (!executable_)
      executable_ = executable;
  }
  // Posted, because the caller may be on another thread, and only after the path is stored, so
  // pending() finds it once the loop ends.
  post_to_gui_thread([] { QCoreApplication::exit(0); });
}

std::optional<std::filesystem::path> QtProcessControl::pending() const {
  std::lock_guard lock(mutex_);
  return executable_;
}

QtProcessControl& process_control() {
  static QtProcessControl control;
  return control;
}

std::string exec_executable(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  // Reached only when execv failed, so errno holds its reason.
  return std::strerror(errno);
}

}  // namespace nimbrel::platform
