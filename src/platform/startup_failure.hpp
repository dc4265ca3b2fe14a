#pragma once
// A failed start-up told in a message box: standard error is not seen by a
// user who starts the application from the desktop.

#include <QString>

#include "main/startup.hpp"

namespace nimbrel::platform {

// The box's label breaks lines at blanks only: a longer run without one (a
// value that a damaged file holds) would widen the box past a small screen.
// A zero-width space after every 60 characters (grapheme clusters) of such a
// run lets it wrap. Paths are left whole, so that a path copied from the box
// is the path; a line may break after each of their slashes.
QString with_break_opportunities(const QString& text);

// Shows `notice` in a message box and returns once the user has closed it;
// returns at once on a platform without a screen (offscreen). When no display
// can be opened, the process ends at once with kExitStartupFailed, and none
// of Qt's own messages is printed.
void show_startup_failure(int& argc, char** argv, const StartupNotice& notice);

}  // namespace nimbrel::platform
