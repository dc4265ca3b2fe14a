#include "main/startup.hpp"

#include <iostream>

#include "atomic_file.hpp"
#include "infrastructure/async_runtime.hpp"
#include "infrastructure/concurrency.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/output_file.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/settings.hpp"
#include "pdf/preview/session_leftovers.hpp"
#include "pdf/preview/session_lists.hpp"
#include "pdf/preview/session_root.hpp"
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

namespace {

void fail_interrupted_conversions(storage::DatabaseManager& db) {
  auto log = logging::get("nimbrel");
  // No conversion is between creating its row and locking it while this holds.
  const auto starts = lock_conversion_starts();
  auto ids = db.processing_conversion_ids();
  if (!ids) {
    log->warn("Failed to look for interrupted conversions: {}", ids.error().display());
    return;
  }
  for (const auto& id : *ids) {
    if (history_row_locked(id) || preview::has_pending_checkpoint(id))
      continue;
    auto failed = db.fail_processing_conversion(id, std::string(kConversionInterrupted));
    if (!failed)
      log->warn("Failed to close interrupted conversion {}: {}", id, failed.error().display());
    else if (*failed)
      log->info("Conversion {} was interrupted; its history row now says failed", id);
  }
  if (starts)
    remove_abandoned_history_locks();
}

}  // namespace

void clean_up_interrupted_work(const AppHandle& app) {
  if (app.database_manager)
    fail_interrupted_conversions(*app.database_manager);
  preview::remove_leftovers_of_all_sessions();
  if (app.user_settings) {
    brevane::remove_abandoned_book_temporaries(
        export_folder(settings_snapshot(*app.user_settings).output_directory));
  }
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
