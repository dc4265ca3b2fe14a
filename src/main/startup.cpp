#include "main/startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/output_file.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/settings.hpp"
#include "infrastructure/unicode_text.hpp"
#include "pdf/preview/exported_book.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_lists.hpp"
#include "services/http_client.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel {

namespace {

// A failing step's line on standard error, and the failure that carries it on.
StartupFailure failed_step(StartupFile file, std::optional<std::filesystem::path> path,
                           std::string message) {
  std::cerr << message << '\n';
  return StartupFailure{kExitStartupFailed, file, std::move(path), std::move(message)};
}

std::optional<std::filesystem::path> in_app_data_dir(std::string_view name) {
  if (auto dir = paths::app_data_dir())
    return *dir / name;
  return std::nullopt;
}

// The end of a quoted text that starts at `open` (its opening quote): the
// position of its closing quote, or the message's end. In double quotes a
// backslash escapes the character after it, as the JSON reader writes a
// value; a single quote closes only where no letter or digit follows it (the
// parser's "last read: '...'" holds the file's text as it is, apostrophes
// and all).
std::size_t quote_end(std::string_view message, std::size_t open) {
  const char quote = message[open];
  for (std::size_t pos = open + 1; pos < message.size(); ++pos) {
    if (quote == '"' && message[pos] == '\\') {
      ++pos;
    } else if (message[pos] == quote) {
      const bool closes = quote == '"' || pos + 1 == message.size() ||
                          std::isalnum(static_cast<unsigned char>(message[pos + 1])) == 0;
      if (closes)
        return pos;
    }
  }
  return message.size();
}

// The first `limit` characters of a quoted text: whole characters, and an
// escape of a double-quoted one with the character it stands for.
std::size_t quoted_prefix(std::string_view quoted, char quote, std::size_t limit) {
  std::size_t cut = 0;
  for (std::size_t characters = 0; cut < quoted.size() && characters < limit; ++characters) {
    if (quote == '"' && quoted[cut] == '\\')
      cut = std::min(quoted.size(), cut + (quoted.substr(cut + 1).starts_with('u') ? 6 : 2));
    else
      (void)unicode::next_code_point(quoted, cut);
  }
  return cut;
}

}  // namespace

std::string with_short_quotes(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), std::size_t{4096}));
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find_first_of("\"'", pos);
    if (open == std::string_view::npos) {
      out += message.substr(pos);
      break;
    }
    out += message.substr(pos, open + 1 - pos);
    const std::size_t close = quote_end(message, open);
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    const std::size_t cut = quoted_prefix(quoted, message[open], kMaxQuotedCharacters);
    out += quoted.substr(0, cut);
    if (cut < quoted.size())
      out += "…";
    if (close < message.size())
      out += message[close];
    pos = close + 1;
  }
  // Whatever quoting the message was not seen as such: the window still fits.
  if (unicode::code_point_count(out) > kMaxNoticeMessageCharacters) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < kMaxNoticeMessageCharacters; ++i)
      (void)unicode::next_code_point(out, cut);
    out.resize(cut);
    out += "…";
  }
  return out;
}

Result<AppHandle, StartupFailure> run_startup_steps(std::ostream& progress) {
  const storage::OpenConsole console{progress, std::cerr};
  if (auto config = init_config(); !config) {
    return fail(failed_step(StartupFile::config, in_app_data_dir("config.toml"),
                            fmt::format("Failed to initialize config: {}", config.error())));
  }

  AppHandle app;
  app.concurrency_controller = std::make_shared<ConcurrencyController>();

  // The runtime is created here, at its first use, and the main thread waits.
  auto database =
      async_runtime().block_on([console] { return storage::DatabaseManager::create(console); });
  if (!database) {
    return fail(failed_step(
        StartupFile::database, storage::resolve_database_path(),
        fmt::format("Failed to initialize database manager: {}", database.error().display())));
  }
  app.database_manager = std::move(database).value();

  auto settings = init_user_settings();
  if (!settings) {
    return fail(failed_step(
        StartupFile::settings, in_app_data_dir("settings.json"),
        fmt::format("Failed to initialize user settings: {}", settings.error().display())));
  }
  app.user_settings = std::move(settings).value();
  // Here on the main thread, not in the first request's task: a report still
  // being sent as the process ends must not be inside this set-up.
  http::set_up_http_library();
  // The Library's history list shows the sessions on disk.
  preview::install_editable_book_source();
  return app;
}

StartupNotice startup_notice(const StartupFailure& failure) {
  struct Wording {
    std::string_view what;
    std::string_view name;
    std::string_view verb;
    std::string_view fresh_start;
  };
  const Wording wording = [&]() -> Wording {
    switch (failure.file) {
      case StartupFile::config:
        return {"configuration file", "config.toml", "loaded", "with the default configuration"};
      case StartupFile::database:
        return {"library database", storage::kDatabaseFileName, "opened",
                "with an empty library; the books' EPUB files on disk are not touched"};
      case StartupFile::settings:
        break;
    }
    return {"settings file", "settings.json", "loaded", "with the default settings"};
  }();
  StartupNotice notice;
  notice.title = "Nimbrel cannot start";
  notice.text = fmt::format("Nimbrel cannot start: its {} {} could not be {}.", wording.what,
                            wording.name, wording.verb);
  // A damaged file's value, quoted whole, can be longer than any screen is
  // tall; the standard-error line keeps all of it.
  notice.details = with_short_quotes(failure.message);
  std::error_code ec;
  // A link counts as there, whatever it points at: it is what stopped the start.
  if (failure.path && std::filesystem::exists(std::filesystem::symlink_status(*failure.path, ec))) {
    // Nothing here changes the file: keeping, moving or deleting it is the user's.
    notice.details += fmt::format(
        "\n\nThe file is {}.\nMove it to another folder, or delete it, and start Nimbrel "
        "again: it then starts {}.",
        failure.path->string(), wording.fresh_start);
  } else if (failure.path) {
    notice.details +=
        fmt::format("\n\nCheck that the folder {} can be written to, then start Nimbrel again.",
                    failure.path->parent_path().string());
  }
  return notice;
}

int shut_down_before_exit(int exit_code, const std::function<int(int)>& last) {
  // Long enough for a request that passes its stop token on to end.
  constexpr std::chrono::milliseconds kGrace{2000};
  const bool joined = shut_down_async_runtime(kGrace);
  if (last)
    exit_code = last(exit_code);
  if (!joined) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

void clean_up_interrupted_work(const AppHandle& app) {
  if (!app.database_manager || !app.user_settings)
    return;
  // The rows are right before the Library first lists them; the sweep of
  // files reads every session folder, so it runs beside the window's start.
  preview::fail_interrupted_conversions(*app.database_manager);
  // Before the Convert page's listing sets a session cut off while exporting
  // back to ready: its book, if it appeared, gets its rows.
  preview::adopt_interrupted_exports(*app.database_manager);
  async_runtime().spawn(
      [folder = export_folder(settings_snapshot(*app.user_settings).output_directory)](
          std::stop_token) { preview::remove_interrupted_leftovers(folder); });
}

std::filesystem::path log_dir() {
  return paths::data_root() / "logs";
}

void install_logger(bool console) {
  logging::install(logging::level_from_config(get_config().logging.level), log_dir(), console);
  // The EPUB writer looks its loggers up by name; registering them here sends
  // its records to the same console and file.
  for (const char* target :
       {"brevane::ebook_processor", "brevane::epub_generator", "brevane::image_processor"}) {
    logging::get(target);
  }
}

}  // namespace nimbrel
