#pragma once
// Start-up steps 1 to 4, shared by the application and the command harness:
// configuration, conversion slot, database, user settings. A failed step
// prints its message to standard error and yields exit code 1.

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel {

inline constexpr int kExitStartupFailed = 1;
inline constexpr int kExitFatal = 101;

// The file each of the failing start-up steps loads.
enum class StartupFile { config, database, settings };

// A failed start-up step, after its line went to standard error.
struct StartupFailure {
  int exit_code = kExitStartupFailed;
  StartupFile file = StartupFile::config;
  // Where that file is; none when no folder for it could be determined.
  std::optional<std::filesystem::path> path;
  // The standard-error line, without its line feed.
  std::string message;
};

// `progress` takes the database step's progress lines (standard output in the
// application; the command harness keeps its standard output for the answer).
Result<AppHandle, StartupFailure> run_startup_steps(std::ostream& progress = std::cout);

// What a window says about a failed start to a desktop user, who never sees
// standard error: the file, the failure, and what to do about it.
struct StartupNotice {
  std::string title;
  std::string text;
  std::string details;
};
StartupNotice startup_notice(const StartupFailure& failure);

// The most characters of a text quoted in a failure's message (the JSON
// reader quotes a value of the file it failed on) that the window shows.
inline constexpr std::size_t kMaxQuotedCharacters = 200;
// And of the whole message, whatever it quotes.
inline constexpr std::size_t kMaxNoticeMessageCharacters = 1000;
// `message` with each text in double or single quotes cut after
// kMaxQuotedCharacters characters (an escape counts as one) and "…" in place
// of the rest, then cut after kMaxNoticeMessageCharacters.
std::string with_short_quotes(std::string_view message);

// The last step before main returns: the asynchronous runtime is stopped and
// its threads joined, so no task runs on into the process's exit clean-up
// (the TLS library's among it). Then `last` runs, when given, and may change
// the exit code (the application's relaunch after an update). A task that
// ignores its stop token past a short grace period is cut off: the process
// ends here, after `last`, without that clean-up. Returns the exit code.
int shut_down_before_exit(int exit_code, const std::function<int(int)>& last = {});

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
