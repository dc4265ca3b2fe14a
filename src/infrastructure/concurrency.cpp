#include "infrastructure/concurrency.hpp"

#include "infrastructure/mistral_key.hpp"
#include "infrastructure/unicode_text.hpp"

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
        slot = ConcurrencyController::Running{std::nullopt, source};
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
