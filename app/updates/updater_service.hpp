// The updater service: what a check and an install ask of the download site and of this
// installation. `FeedUpdater` is the real one: the release feed over verified HTTPS, the
// download into a 0700 folder of its own, the minisign check of exactly those bytes, then the
// installation over the program's folder. Nothing downloaded is unpacked, run or put in place
// before its signature verifies.
#pragma once

#include "app/updates/download.hpp"
#include "app/updates/release_feed.hpp"
#include "app/updates/update_failure.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::app::updates {

class UpdaterService {
public:
  virtual ~UpdaterService() = default;

  // The newest release of the feed for this system that is newer than `current`, or none.
  virtual std::expected<std::optional<OfferedRelease>, UpdateFailure>
  newest(std::string_view current) = 0;

  // Fetches the release's package, reporting every chunk.
  virtual std::expected<void, UpdateFailure> download(const OfferedRelease& release,
                                                      const OnChunk& on_chunk) = 0;

  // Verifies what `download` fetched and installs it in place of this installation.
  virtual std::expected<void, UpdateFailure> install(const OfferedRelease& release) = 0;
};

// The updater's settings (the shell configuration's, or their test overrides).
struct UpdaterSettings {
  std::string feed_url;   // HTTPS address of the release feed
  std::string public_key; // Base64 of the minisign public-key file
  HttpSettings http;
  std::string platform; // the feed's key for this system
};

// The settings of this build: the vendor's feed and key; with `LANTERNIX_ALLOW_ENV` set,
// `LANTERNIX_UPDATE_FEED`, `LANTERNIX_UPDATE_CA` and `LANTERNIX_UPDATE_KEY` replace the feed,
// the authorities to trust and the key.
UpdaterSettings updater_settings();

class FeedUpdater : public UpdaterService {
public:
  FeedUpdater(UpdaterSettings settings, std::filesystem::path program);
  ~FeedUpdater() override; // removes the download folder

  std::expected<std::optional<OfferedRelease>, UpdateFailure>
  newest(std::string_view current) override;
  std::expected<void, UpdateFailure> download(const OfferedRelease& release,
                                              const OnChunk& on_chunk) override;
  std::expected<void, UpdateFailure> install(const OfferedRelease& release) override;

private:
  void discard_download();

  UpdaterSettings settings_;
  std::filesystem::path program_;
  std::filesystem::path folder_; // the private download folder, once made
  std::filesystem::path file_;   // the downloaded package in it
};

} // namespace lanternix::app::updates
