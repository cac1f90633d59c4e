// Making a model set for release: a folder of model files becomes the manifest that the program
// builds in and the gzip parts that the download site serves, laid out as the site keeps them
// (SITE/SET/NAME). A file that an older set already published unchanged is not packed again:
// the new manifest lists the older set's parts, each naming the set whose folder keeps it.
//
// What goes in is a plan: the set's name, when it was made, its files' paths in order and the
// licences of its models. Without the files the plan's own sizes make an outline: the manifest
// of a program built without its model files, whose empty digests tell it that it has no speech
// model to offer.
#pragma once

#include "speech-kit/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech::release {

constexpr std::uint64_t default_part_size = 268435456; // 256 MiB unpacked

struct PlanFile {
  std::string path;
  // What an outline writes: the file's length, and the bytes of all its parts together.
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> packed;
};

struct Plan {
  std::string set;
  std::string created;
  std::vector<PlanFile> files;
  std::vector<ModelLicense> licenses;
};

// {"set", "created", "files": [{"path", "size"?, "packed"?}], "licenses": [{"covers", "model",
// "license", "source"}]}; the error names what is wrong.
std::expected<Plan, std::string> read_plan(std::string_view text);

struct Options {
  std::uint64_t part_size = default_part_size;
  // The model files, each at its plan path; none makes an outline.
  std::optional<std::filesystem::path> files;
  // The download site's folder, into which the new parts are written; none writes no parts.
  std::optional<std::filesystem::path> site;
  // Sets already on the site, newest first, whose unchanged files are listed rather than packed.
  std::vector<Manifest> older;
};

// The manifest of the plan's set; the error says which file could not be read or written.
std::expected<Manifest, std::string> make_model_set(const Plan& plan, const Options& options);

// One slice of a model file as the site serves it: gzip (one member, no name or time, so the
// same bytes always pack the same), with the digests of the slice and of the packed bytes.
struct PackedSlice {
  std::string sha256;
  std::string gzip;
  std::string packed_sha256;
};
PackedSlice pack_slice(std::string_view bytes);

// The built-in naming: the file's position, a hyphen, the part's position, ".gz".
std::string part_name(std::size_t file_position, std::size_t part_position);

} // namespace lanternix::speech::release
