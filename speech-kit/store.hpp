// One model set on disk, and the state files that the download and the start-up check keep in
// the speech directory.
//
// Layout (SET the set's name, PATH a file's path, NAME a part's name): SET/PATH are installed
// files and SET/verified.json records what a full check saw; .partial/SET/ is a download's work
// area (state.json, files/PATH being assembled, parts/NAME fetched); .progress.json is the
// figures of the process that holds .lock, the flock that lets one process download at a time.
//
// A set is usable when the quick check passes (verified.json matches every file by size and
// modification time); a folder without a matching record gets the full check (sizes and SHA-256
// digests), which records it or deletes it. Every JSON file is written through a temporary
// sibling, flushed and renamed over the target.
#pragma once

#include "speech-kit/digest.hpp"
#include "speech-kit/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lanternix::speech {

// The blocking HTTP client's settings for model downloads.
struct DownloadClient {
  std::string user_agent = "solvance-speech/0.3.1";
  long connect_seconds = 20;
  long read_seconds = 60; // longest wait for the next bytes
  long redirects = 5;
};

// Free bytes for unprivileged users at the nearest existing ancestor; none when unknown.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_space_at(const std::filesystem::path& path);

// A store's download or verification in this process.
struct SetProgress {
  enum class Kind { Downloading, Verifying };
  Kind kind = Kind::Verifying;
  std::uint64_t done = 0; // packed bytes
  std::uint64_t total = 0;
};

class ModelStore {
public:
  ModelStore(std::filesystem::path speech_dir, Manifest manifest, std::string download_base,
             std::vector<Manifest> older, DownloadClient client, FreeSpace free_space)
      : speech_dir(std::move(speech_dir)), manifest(std::move(manifest)),
        download_base(std::move(download_base)), older(std::move(older)), client(std::move(client)),
        free_space(std::move(free_space)) {}

  const std::filesystem::path speech_dir;
  const Manifest manifest;
  const std::string download_base;   // ends with "/"
  const std::vector<Manifest> older; // sets whose identical files may be taken over
  const DownloadClient client;
  const FreeSpace free_space;

  std::filesystem::path set_folder() const { return speech_dir / manifest.set; }

  std::optional<SetProgress> progress() const;
  void publish_set_progress(std::optional<SetProgress> progress);

  // Held around every full check of this store's folder, so the status thread, an engine load
  // and the download never hash or delete the same folder at once.
  std::mutex& check_mutex() const { return check_mutex_; }

private:
  mutable std::mutex mutex_;
  std::optional<SetProgress> progress_;
  mutable std::mutex check_mutex_;
};

// ---- files ----

// Opens a file of the speech folder for writing (`flags` O_WRONLY or O_RDWR, and O_TRUNC when
// wanted), creating it for this user only and never through a symbolic link put in its place;
// -1 with errno on failure.
int open_speech_file(const std::filesystem::path& path, int flags);

// Through "<stem>.tmp-<pid>" beside the target: written, flushed, renamed over it.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Lower-case hexadecimal SHA-256 of the file, read 1 MiB at a time.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);
// Feeds at most `most` bytes of the file from `offset` to the digest; answers how many there were.
std::expected<std::uint64_t, std::string> digest_file_range(const std::filesystem::path& path,
                                                            std::uint64_t offset,
                                                            std::uint64_t most, Sha256& digest);

// Modification time in nanoseconds since 1970; 0 when unknown or earlier.
std::uint64_t mtime_ns(const std::filesystem::path& path);

// ---- checks ----

// The quick check: verified.json of the folder matches the manifest and the disk.
bool verified_record_matches(const std::filesystem::path& folder, const Manifest& manifest);
bool set_is_installed(const ModelStore& store);

// The full check of `folder` against the store's manifest; the paths in `hashed` are only
// measured. Writes verified.json when every file passes.
std::expected<bool, std::string> verify_set_dir(const ModelStore& store,
                                                const std::filesystem::path& folder,
                                                std::span<const std::string> hashed);

// True when the store's set folder is installed, after a full check when needed; a folder that
// fails the check is deleted.
std::expected<bool, std::string> check_existing_set(ModelStore& store);

// The figures of another live process that downloads this store's set.
std::optional<Progress> read_other_progress(const ModelStore& store);

} // namespace lanternix::speech
