#include "main/startup.hpp"

#include <iostream>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/output_file.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_lists.hpp"
#include "storage/database/database_manager.hpp"

namespace nimbrel {

Result<AppHandle, int> run_startup_steps(std::ostream& progress) {
  const storage::OpenConsole console{progress, std::cerr};
  if (auto config = init_config(); !config) {
    std::cerr << "Failed to initialize config: " << config.error() << '\n';
    return fail(kExitStartupFailed);
  }

  AppHandle app;
  app.concurrency_controller = std::make_shared<ConcurrencyController>();

  // The runtime is created here, at its first use, and the main thread waits.
  auto database =
      async_runtime().block_on([console] { return storage::DatabaseManager::create(console); });
  if (!database) {
    std::cerr << "Failed to initialize database manager: " << database.error().display() << '\n';
    return fail(kExitStartupFailed);
  }
  app.database_manager = std::move(database).value();

  auto settings = init_user_settings();
  if (!settings) {
    std::cerr << "Failed to initialize user settings: " << settings.error().display() << '\n';
    return fail(kExitStartupFailed);
  }
  app.user_settings = std::move(settings).value();
  // The Library's history list shows the sessions on disk.
  preview::install_editable_book_source();
  return app;
}

void clean_up_interrupted_work(const AppHandle& app) {
  if (!app.database_manager || !app.user_settings)
    return;
  // The rows are right before the Library first lists them; the sweep of
  // files reads every session folder, so it runs beside the window's start.
  preview::fail_interrupted_conversions(*app.database_manager);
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
