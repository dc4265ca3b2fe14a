#pragma once
// Start-up steps 1 to 4, shared by the application and the command harness:
// configuration, conversion slot, database, user settings. A failed step
// prints its message to standard error and yields exit code 1.

#include <filesystem>
#include <iostream>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel {

inline constexpr int kExitStartupFailed = 1;
inline constexpr int kExitFatal = 101;

// On failure the error is the process exit code (the message is already printed).
// `progress` takes the database step's progress lines (standard output in the
// application; the command harness keeps its standard output for the answer).
Result<AppHandle, int> run_startup_steps(std::ostream& progress = std::cout);

// Step 5's logger: level from the configuration, console (unless `console` is
// false, as for the command harness) and logs/nimbrel.log
// in the data folder.
void install_logger(bool console = true);

// Once at the application's start, after steps 1 to 4 and the logger: what
// killed processes left in the history rows (at once), the sessions folder
// and the export folder of the settings (in the background).
void clean_up_interrupted_work(const AppHandle& app);

// The folder of the log file.
std::filesystem::path log_dir();

}  // namespace nimbrel
