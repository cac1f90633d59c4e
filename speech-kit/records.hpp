// Reading and writing the JSON records of speech input: the model set manifest and the download's
// state files.
//
// Every record reads from a JSON object (keys in any order, unknown keys skipped, a repeated key
// refused with "duplicate field `k`", a missing one with "missing field `k`") or from an array
// of its values in field order; a value of the wrong type names what was expected ("invalid
// type: string \"x\", expected u64", "… expected struct Part"). The texts are for developers
// and logs: a state file that does not read counts as absent.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech {

// ---- the model set ----

struct Part {
  std::string name; // file name on the download site and of the part file
  std::uint64_t offset = 0;
  std::uint64_t size = 0; // unpacked bytes
  std::string sha256;     // of the unpacked bytes
  std::uint64_t packed = 0;
  std::string packed_sha256;
  std::optional<std::string> set; // the site folder that keeps it, when not the manifest's own

  bool operator==(const Part&) const = default;
};

struct SetFile {
  std::string path; // relative to the set folder
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Part> parts;

  bool operator==(const SetFile&) const = default;
};

struct ModelLicense {
  std::string covers;
  std::string model;
  std::string license; // SPDX
  std::string source;

  bool operator==(const ModelLicense&) const = default;
};

struct Manifest {
  std::string set;
  std::string created;
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::vector<SetFile> files;
  std::vector<ModelLicense> licenses;

  bool operator==(const Manifest&) const = default;
};

std::expected<Manifest, std::string> read_manifest(std::string_view text);
boost::json::value manifest_json(const Manifest& manifest);
// The built-in form: pretty-printed, keys in the records' order, with a final line break.
std::string manifest_text(const Manifest& manifest);

// Whether every file and part carries its SHA-256 digests. A set without them can be neither
// downloaded nor checked: a program built without its model files offers no speech input.
bool carries_digests(const Manifest& manifest);

// ---- state files ----

struct Seen {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

// verified.json: what a full check saw.
struct Verified {
  std::string set;
  std::vector<Seen> files;
};

// state.json: the work area of an unfinished download.
struct PartialState {
  std::string set;
  std::vector<std::string> done;   // names of parts in place
  std::vector<std::string> reused; // paths of files taken from an older set
};

// .progress.json: the download of the process that holds the lock.
struct Progress {
  std::string set;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t pid = 0;
};

std::expected<Verified, std::string> read_verified(std::string_view text);
std::expected<PartialState, std::string> read_partial_state(std::string_view text);
std::expected<Progress, std::string> read_progress(std::string_view text);

// verified.json is written pretty-printed (two spaces), the other two compactly.
std::string verified_text(const Verified& verified);
std::string partial_state_text(const PartialState& state);
std::string progress_text(const Progress& progress);

// JSON text with two spaces of indentation.
std::string pretty_json(const boost::json::value& value);

// The text parsed, or the parser's error; "duplicate field `k`" for an object that repeats a key.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);

} // namespace lanternix::speech
