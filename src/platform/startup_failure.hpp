#pragma once
// A failed start-up told in a message box: standard error is not seen by a
// user who starts the application from the desktop.

#include "main/startup.hpp"

namespace nimbrel::platform {

// Shows `notice` in a message box and returns once the user has closed it;
// returns at once on a platform without a screen (offscreen). When no display
// can be opened, the process ends at once with kExitStartupFailed, and none
// of Qt's own messages is printed.
void show_startup_failure(int& argc, char** argv, const StartupNotice& notice);

}  // namespace nimbrel::platform
