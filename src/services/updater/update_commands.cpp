/*
 * Carries out the update check and the installation, and decides which download steps become
 * progress events. Both commands build an Updater from the application's settings and ask it for
 * an offer; a step that fails is logged and becomes an unsuccessful result with a message. During
 * an installation the Updater calls back with chunks: count_chunk updates that run's counters and
 * drops most small steps, and send emits what is left. After success, the process control receives
 * the path to relaunch.
 */
#include "services/updater/update_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "infrastructure/logging.hpp"
#include "services/updater/updater.hpp"

namespace nimbrel::updater {
namespace {

constexpr std::uint64_t kUnknownSizeStep = 512 * 1024;

// The other fields keep their defaults, so a failed check also says that no update is available.
UpdateCheckResult failed_check(std::string message) {
  UpdateCheckResult result;
  result.message = std::move(message);
  return result;
}

UpdateInstallResult failed_install(std::string message) {
  return UpdateInstallResult{false, std::move(message)};
}

void send(AppHandle& app, const DownloadProgress& progress) {
  // A window that misses an event still gets the next; the download goes on.
  if (app.events)
    (void)app.events->emit(kDownloadProgressEvent, json::to_json(progress));
}

}  // namespace

std::optional<DownloadProgress> count_chunk(DownloadCounters& counters, std::uint64_t chunk,
                                            std::optional<std::uint64_t> total) {
  // fetch_add returns the old value, so no second read is needed. last_percent is a plain integer,
  // so calls sharing the same counters must not overlap.
  const std::uint64_t before = counters.received.fetch_add(chunk);
  const std::uint64_t received = before + chunk;
  if (!total) {
    // A remainder below the chunk's size means this chunk crossed a step. With 8192-byte chunks,
    // 528192 received leaves 3904 and is reported; 536384 leaves 12096 and is not.
    if (before != 0 && received % kUnknownSizeStep >= chunk)
      return std::nullopt;
    return DownloadProgress{"downloading", received, std::nullopt, std::nullopt};
  }
  std::uint32_t percent = 100;
  if (*total != 0) {
    const double share = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
    // The cast rounds down, so 1999 of 2000 bytes is 99. The clamp holds the value at 100 when
    // more arrives than announced.
    percent = static_cast<std::uint32_t>(std::clamp(share, 0.0, 100.0));
  }
  // Counting starts at 0, so the first report needs a full 1 percent. The test for the maximum
  // keeps the addition from wrapping to 0.
  const std::uint32_t next = counters.last_percent == std::numeric_limits<std::uint32_t>::max()
                                 ? counters.last_percent
                                 : counters.last_percent + 1;
  if (percent != 100 && percent < next)
    return std::nullopt;
  counters.last_percent = percent;
  return DownloadProgress{"downloading", received, total, percent};
}

UpdateCheckResult check_for_updates(AppHandle& app, std::stop_token stop) {
  auto log = logging::get("nimbrel");
  log->info("Checking for updates...");
  auto updater = Updater::build(app.updater);
  if (!updater) {
    // A build without a feed is not at fault: its check ends here, quietly.
    if (feed_configured(app.updater))
      log->error("Failed to get updater: {}", updater.error());
    else
      log->info("Updater not available: {}", updater.error());
    return failed_check(fmt::format("Updater not available: {}", updater.error()));
  }
  auto checked = updater->check(stop);
  if (!checked) {
    log->error("Failed to check for updates: {}", checked.error());
    return failed_check(fmt::format("Failed to check for updates: {}", checked.error()));
  }
  // Two layers: the outer result tells whether the check worked, the inner optional whether it
  // found an offer.
  if (!checked->has_value()) {
    log->info("No updates available");
    UpdateCheckResult result;
    result.success = true;
    result.message = "You're using the latest version";
    return result;
  }
  const UpdateOffer& offer = **checked;
  log->info("Update available: version {}", offer.version);
  UpdateCheckResult result;
  result.success = true;
  result.message = "Update available";
  result.available = true;
  result.required = offer.required;
  result.version = offer.version;
  result.body = offer.notes;
  result.date = offer.date;
  return result;
}

std::optional<UpdateInstallResult> install_update(AppHandle& app, std::stop_token stop) {
  auto log = logging::get("nimbrel");
  log->info("Installing update...");
  auto updater = Updater::build(app.updater);
  if (!updater) {
    log->error("Failed to get updater for installation: {}", updater.error());
    return failed_install(fmt::format("Updater not available: {}", updater.error()));
  }
  // Asks the feed again instead of relying on an earlier check's answer.
  auto checked = updater->check(stop);
  if (!checked) {
    log->error("Failed to check for updates before installing: {}", checked.error());
    return failed_install(fmt::format("Failed to check for updates: {}", checked.error()));
  }
  if (!checked->has_value())
    return failed_install("No updates available to install");
  const UpdateOffer& offer = **checked;
  log->info("Downloading and installing update: version {}", offer.version);

  DownloadCounters counters;
  DownloadCallbacks callbacks;
  // Both callbacks hold local variables by reference and are valid only until this function
  // returns.
  callbacks.on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    auto report = count_chunk(counters, chunk, total);
    if (!report)
      return;
    if (report->percent)
      log->info("Update download progress: {}%", *report->percent);
    send(app, *report);
  };
  callbacks.on_finished = [&] {
    log->info("Update download completed");
    const std::uint64_t received = counters.received.load();
    // The byte count received serves as the total, even if the server announced none; with nothing
    // counted, the total is left out.
    send(app, DownloadProgress{"installing", received,
                               received == 0 ? std::nullopt : std::optional(received), 100});
  };
  auto installed = updater->download_and_install(offer, callbacks, stop);
  if (!installed) {
    log->error("Failed to install update: {}", installed.error());
    return failed_install(fmt::format("Failed to install update: {}", installed.error()));
  }
  log->info("Update installed successfully, restarting...");
  if (!app.process) {
    // Nothing here can restart the program; the new version starts next time.
    log->error("Failed to restart: no process control");
    return failed_install("Failed to install update: the application cannot restart itself");
  }
  app.process->relaunch(*installed);
  return std::nullopt;
}

}  // namespace nimbrel::updater
