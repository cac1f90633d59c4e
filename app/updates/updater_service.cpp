/*
 * Reads the release feed, downloads a package into a fresh temporary folder and verifies it before
 * it replaces the program's folder. `download` and `install` are linked by the paths kept in the
 * object, so both must be called on the same object, in that order. An install attempt uses the
 * package up whether it succeeds or not. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "app/updates/updater_service.hpp"

#include "app/updates/install.hpp"
#include "app/updates/minisign.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace lanternix::app::updates {

namespace fs = std::filesystem;

namespace {

// The minisign public key that signs Lanternix's releases (the key file, Base64).
constexpr const char* release_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODFCMDMyRDBGNjE5MUNEQwpSV1RjSEJuMjBES3dnZ"
    "XpxdWt1N1FXWTRYUVkwVU5QOElJbytDekdqZktTbjdIaFhzM2NFVFdiYQo=";

constexpr const char* release_feed =
    "https://downloads.lanternix.dev/downloads/lanternix/latest.json";

// An unset or empty variable leaves the setting as it was.
void override_from_env(std::string& setting, const char* name) {
  if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
    setting = value;
  }
}

} // namespace

UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  settings.feed_url = release_feed;
  settings.public_key = release_key;
  settings.platform = feed_platform();
  // Only the presence of the variable counts: an empty value or "0" turns the overrides on as
  // well.
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    override_from_env(settings.feed_url, "LANTERNIX_UPDATE_FEED");
    override_from_env(settings.http.ca_file, "LANTERNIX_UPDATE_CA");
    override_from_env(settings.public_key, "LANTERNIX_UPDATE_KEY");
  }
  return settings;
}

FeedUpdater::FeedUpdater(UpdaterSettings settings, fs::path program)
    : settings_(std::move(settings)), program_(std::move(program)) {}

FeedUpdater::~FeedUpdater() {
  discard_download();
}

// Errors while removing are dropped, because the destructor also comes through here. Clearing
// `file_` makes `install` refuse until the next download.
void FeedUpdater::discard_download() {
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
    file_.clear();
  }
}

std::expected<std::optional<OfferedRelease>, UpdateFailure>
FeedUpdater::newest(std::string_view current) {
  auto text = fetch_feed(settings_.feed_url, settings_.http);
  if (!text) {
    return std::unexpected(text.error());
  }
  // A fetch that succeeds without a document means no update, which is an empty optional and not a
  // failure.
  if (!*text) {
    return std::optional<OfferedRelease>();
  }
  return read_release_feed(**text, current, settings_.platform);
}

std::expected<void, UpdateFailure> FeedUpdater::download(const OfferedRelease& release,
                                                         const OnChunk& on_chunk) {
  discard_download();
  std::error_code error;
  std::string pattern = (fs::temp_directory_path(error) / "lanternix-update-XXXXXX").string();
  // `mkdtemp` writes the final name over the X's in `pattern`, so the string must be writable.
  // `error` is tested first: without a temporary directory nothing is created, and `errno` is read
  // only when `mkdtemp` itself failed.
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        failure(FailureKind::other, fmt::format("cannot create a download folder: {}",
                                                error ? error.message() : std::strerror(errno))));
  }
  // Set before the transfer starts, so a download that breaks off is still removed later.
  folder_ = pattern;
  file_ = folder_ / "package";
  return download_file(release.url, settings_.http, file_, on_chunk);
}

std::expected<void, UpdateFailure> FeedUpdater::install(const OfferedRelease& release) {
  if (file_.empty()) {
    return std::unexpected(failure(FailureKind::other, "nothing was downloaded"));
  }
  // Must come before `install_program_folder`, on the same file. The announced version goes in
  // too, so that a valid signature for another version can be told apart.
  auto verified = verify_update(settings_.public_key, release.signature, release.version, file_);
  if (!verified) {
    discard_download();
    return verified;
  }
  auto installed = install_program_folder(file_, program_);
  discard_download();
  return installed;
}

} // namespace lanternix::app::updates
