#include "infrastructure/concurrency.hpp"

#include "infrastructure/logging.hpp"
#include "infrastructure/mistral_key.hpp"
#include "infrastructure/paths.hpp"
#include "infrastructure/unicode_text.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel {

ConversionGuard::ConversionGuard(std::shared_ptr<ConcurrencyController> controller,
                                 std::stop_source source)
    : controller_(std::move(controller)), source_(std::move(source)) {}

ConversionGuard::~ConversionGuard() {
  if (!controller_)
    return;  // moved from
  try {
    // A broken lock leaves the slot Running: no conversion starts again.
    controller_->with_slot(
        [](std::optional<ConcurrencyController::Running>& slot) { slot.reset(); });
  } catch (...) {
    // Releasing never fails; the lock is now broken and says so to the next caller.
  }
}

Result<ConversionGuard, std::string> begin_conversion(
    const std::shared_ptr<ConcurrencyController>& controller) {
  bool running = false;
  std::stop_source source;
  const bool usable =
      controller->with_slot([&](std::optional<ConcurrencyController::Running>& slot) {
        if (slot) {
          running = true;
          return;
        }
        // Slot and guard hold the same source, not a child of it.
        slot = ConcurrencyController::Running{std::nullopt, source, {}};
      });
  if (!usable)
    return fail(std::string(kConversionStateUnavailable));
  if (running)
    return fail(std::string(kConversionRunning));
  return ConversionGuard(controller, std::move(source));
}

Result<std::optional<std::string>, std::string> cancel_conversion(
    ConcurrencyController& controller) {
  std::optional<std::string> job_id;
  const bool usable =
      controller.with_slot([&](std::optional<ConcurrencyController::Running>& slot) {
        if (!slot)
          return;
        slot->cancel.request_stop();
        job_id = slot->job_id;
      });
  if (!usable)
    return fail(std::string(kConversionStateUnavailable));
  return job_id;
}

std::optional<std::string> current_job_id(ConcurrencyController& controller) {
  std::optional<std::string> job_id;
  try {
    controller.with_slot([&](std::optional<ConcurrencyController::Running>& slot) {
      if (slot)
        job_id = slot->job_id;
    });
  } catch (...) {
    return std::nullopt;
  }
  return job_id;
}

void set_job_id(ConcurrencyController& controller, std::string job_id) {
  try {
    controller.with_slot([&](std::optional<ConcurrencyController::Running>& slot) {
      if (slot)
        slot->job_id = std::move(job_id);
    });
  } catch (...) {
    // Never fails; a broken lock discards the id.
  }
}

void keep_until_conversion_ends(ConcurrencyController& controller, FileLock lock) {
  try {
    controller.with_slot([&](std::optional<ConcurrencyController::Running>& slot) {
      if (slot)
        slot->locks.push_back(std::move(lock));
    });
  } catch (...) {
    // Never fails; a broken lock lets the file lock go at once.
  }
}

std::filesystem::path conversion_locks_dir() {
  return paths::data_root() / "conversion_locks";
}

namespace {

std::filesystem::path history_lock_path(const std::string& history_id) {
  return conversion_locks_dir() / (history_id + ".lock");
}

// The folder's own lock, shared by starting conversions, exclusive for the repair.
std::optional<FileLock> lock_locks_dir(LockMode mode) {
  std::error_code ec;
  std::filesystem::create_directories(conversion_locks_dir(), ec);
  auto lock = wait_for_lock(conversion_locks_dir(), mode);
  if (!lock)
    return std::nullopt;
  return std::move(lock).value();
}

}  // namespace

AppResult<std::string> create_locked_history_row(
    ConcurrencyController& controller, const std::function<AppResult<std::string>()>& create_row) {
  const auto starting = lock_locks_dir(LockMode::shared);
  auto id = create_row();
  if (!id)
    return id;
  auto lock = wait_for_lock(history_lock_path(*id), LockMode::exclusive);
  if (!lock) {
    logging::get("nimbrel")->warn("Failed to lock conversion history {}: {}", *id,
                                  lock.error().message());
    return id;
  }
  // History ids are never used again: nobody else will wait on this file.
  lock->remove_file_on_release();
  keep_until_conversion_ends(controller, std::move(lock).value());
  return id;
}

std::optional<FileLock> lock_conversion_starts() {
  return lock_locks_dir(LockMode::exclusive);
}

bool history_row_locked(const std::string& history_id) {
  // An id from the database names a file only when it is what the rows hold.
  return uuid::parse(history_id) && is_locked(history_lock_path(history_id));
}

void remove_abandoned_history_locks() {
  std::error_code ec;
  std::filesystem::directory_iterator it(conversion_locks_dir(), ec);
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".lock") && uuid::parse(name.substr(0, name.size() - 5)))
      files.push_back(it->path());
  }
  for (const auto& file : files) {
    if (auto unheld = try_lock(file, LockMode::exclusive, false))
      unheld->remove_file_on_release();
  }
}

Result<std::optional<std::string>, std::string> resolve_ocr_api_key(
    const UserSettingsState& settings) {
  auto key = load_mistral_api_key(settings);
  if (!key)
    return fail(key.error().display());
  if (!key->has_value() || unicode::trim(std::string_view(**key)).empty())
    return std::optional<std::string>();
  return std::move(key).value();
}

}  // namespace nimbrel
