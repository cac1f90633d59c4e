// One gzip part of a model file: fetched from the download site into its part file (resumed with
// a range request when part of it is there), unpacked into the model file at the part's offset
// while its size and SHA-256 digest are checked, and the download's progress reported.
#pragma once

#include "speech-kit/cancel.hpp"
#include "speech-kit/store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lanternix::speech {

// Why a download run ended early; its text is what the status shows.
struct DownloadError {
  enum class Kind { NoSpace, Damaged, Checksum, Stopped, Download, Save };
  Kind kind;
  std::string text;            // Damaged: the part; Checksum: the file; Download, Save: the failure
  std::uint64_t needed = 0;    // NoSpace
  std::uint64_t available = 0; // NoSpace
};

std::string download_error_text(const DownloadError& error);

template <typename T> using Fetched = std::expected<T, DownloadError>;

class ProgressReporter {
public:
  ProgressReporter(ModelStore& store, std::uint64_t total, std::function<void()> notify);

  // Publishes {done, total}, notifies and writes .progress.json; unless forced, at most every
  // half second.
  void report(std::uint64_t done, bool forced);

private:
  ModelStore& store_;
  std::uint64_t total_;
  std::function<void()> notify_;
  std::chrono::steady_clock::time_point last_;
};

// "{base}{part's set, else the manifest's}/{name}".
std::string part_address(const ModelStore& store, const Part& part);

// Afterwards the part file holds exactly "packed" bytes, whose digest the caller checks: the
// answer is that digest when this fetch wrote the whole file, none when it resumed or found the
// file complete.
Fetched<std::optional<std::string>> fetch_part(const ModelStore& store, const Part& part,
                                               const std::filesystem::path& part_file,
                                               const CancelFlag& cancel, ProgressReporter& reporter,
                                               std::uint64_t done_before);

// True when the part is in place in the model file (written at its offset and flushed to disk);
// false when its data is damaged; the I/O error otherwise. The file is never cut: parts of one
// file may be unpacked at the same time, and the caller cuts it back where a part failed.
std::expected<bool, std::string> unpack_part(const std::filesystem::path& part_file,
                                             const std::filesystem::path& model_file,
                                             const Part& part);

} // namespace lanternix::speech
