#pragma once
// The self-updater: reads the update feed, downloads the offered package
// with its signature checked before anything is unpacked, and installs it in
// place of the application folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/result.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/update_feed.hpp"

namespace nimbrel::updater {

inline constexpr auto kCheckTimeout = std::chrono::seconds(30);
// A download ends when no byte arrived for this long; its total time is free.
inline constexpr auto kDownloadStallTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kManifestPath = "/release/nimbrel/latest.json";

// The values built into this program (CMake's NIMBREL_UPDATE_ENDPOINT and
// NIMBREL_UPDATE_PUBKEY), with the running executable's folder.
UpdaterSettings built_in_settings();

// Test binaries only: NIMBREL_UPDATE_ENDPOINT and NIMBREL_UPDATE_PUBKEY
// replace the built-in values, loopback http is allowed, and, when
// `with_app_dir`, NIMBREL_UPDATE_APP_DIR names the folder to replace.
void apply_test_overrides(UpdaterSettings& settings, bool with_app_dir);

// A feed address and its key are both given; without them there is nothing
// to check, which is how a build without a feed is meant to run.
bool feed_configured(const UpdaterSettings& settings);

struct DownloadCallbacks {
  // Each chunk's length and the announced total, or none.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk;
  std::function<void()> on_finished;
};

class Updater {
 public:
  // Fails when no feed is configured, or its address or key is unusable.
  static Result<Updater, std::string> build(const UpdaterSettings& settings);

  // None when the feed offers nothing newer than the running version.
  Result<std::optional<UpdateOffer>, std::string> check(std::stop_token stop = {}) const;

  // Downloads, verifies and installs; returns the installed executable.
  // Only one installation runs at a time on this machine's data folder.
  Result<std::filesystem::path, std::string> download_and_install(
      const UpdateOffer& offer, const DownloadCallbacks& callbacks,
      std::stop_token stop = {}) const;

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key)
      : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  MinisignPublicKey key_;
};

}  // namespace nimbrel::updater
