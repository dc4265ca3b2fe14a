#pragma once
// The self-update commands: `check_for_updates`, `install_update`, and the
// progress events of a download.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel::updater {

struct UpdateCheckResult {
  bool success = false;
  std::string message;
  bool available = false;
  bool required = false;
  std::optional<std::string> version;
  std::optional<std::string> body;
  std::optional<std::string> date;
  std::optional<std::string> manual_download_url;
};

struct UpdateInstallResult {
  bool success = false;
  std::string message;
};

// The payload of `update-download-progress`.
struct DownloadProgress {
  std::string phase;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint32_t> percent;
};

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";

// One installation's counters.
struct DownloadCounters {
  std::atomic<std::uint64_t> received{0};
  std::uint32_t last_percent = 0;
};

// Counts a chunk and tells whether it is reported: with a known total at
// each new whole percent (and every chunk at 100), without one at the first
// chunk and at each 512 KiB crossed.
std::optional<DownloadProgress> count_chunk(DownloadCounters& counters, std::uint64_t chunk,
                                            std::optional<std::uint64_t> total);

UpdateCheckResult check_for_updates(AppHandle& app, std::stop_token stop = {});

// None when the installation succeeded and the application is relaunching:
// then nothing is answered.
std::optional<UpdateInstallResult> install_update(AppHandle& app, std::stop_token stop = {});

}  // namespace nimbrel::updater

template <>
struct nimbrel::json::Record<nimbrel::updater::UpdateCheckResult> {
  using R = nimbrel::updater::UpdateCheckResult;
  static constexpr std::string_view name = "UpdateCheckResult";
  static constexpr auto fields = std::make_tuple(
      field("success", &R::success), field("message", &R::message),
      field("available", &R::available), field("required", &R::required),
      field("version", &R::version), field("body", &R::body), field("date", &R::date),
      field("manual_download_url", &R::manual_download_url));
};

template <>
struct nimbrel::json::Record<nimbrel::updater::UpdateInstallResult> {
  using R = nimbrel::updater::UpdateInstallResult;
  static constexpr std::string_view name = "UpdateInstallResult";
  static constexpr auto fields =
      std::make_tuple(field("success", &R::success), field("message", &R::message));
};

template <>
struct nimbrel::json::Record<nimbrel::updater::DownloadProgress> {
  using R = nimbrel::updater::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields =
      std::make_tuple(field("phase", &R::phase), field("downloaded", &R::downloaded),
                      field("total", &R::total), field("percent", &R::percent));
};
