/*
 * Builds model sets in memory for tests and hands them on. make_test_set fills a manifest and two
 * maps in one pass: whole files keyed by their path, and gzip parts keyed by the site path a
 * client would request. serve then publishes the parts on a SpeechSite, while lay_out writes the
 * whole files to disk.
 */
#include "testing/peers/speech_sets.hpp"

#include "speech-kit/digest.hpp"
#include "speech-kit/release/model_set.hpp"

#include <fmt/format.h>
#include <fstream>
#include <random>

namespace lanternix::testing {

using speech::Part;
using speech::SetFile;
using speech::sha256_hex;

namespace fs = std::filesystem;

TestSet make_test_set(const std::string& set, const std::vector<TestFile>& files,
                      std::size_t part_size) {
  TestSet made;
  made.manifest.set = set;
  made.manifest.created = "2026-12-01T00:00:00Z";
  for (std::size_t position = 0; position < files.size(); ++position) {
    const auto& file = files[position];
    // Each file has a generator of its own, so within one run a path yields the same bytes in
    // whichever set it appears.
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(file.path)));
    std::string bytes(file.size, '\0');
    for (auto& byte : bytes) {
      byte = static_cast<char>(random() % 16); // compressible, like model weights are somewhat
    }
    SetFile entry{file.path, file.size, sha256_hex(bytes), {}};
    // With size 10 and part_size 4 the slices start at 0, 4 and 8 and hold 4, 4 and 2 bytes. An
    // empty file gets no parts; part_size must be above 0 for the loop to advance.
    for (std::size_t offset = 0, i = 0; offset < file.size; offset += part_size, ++i) {
      const std::string slice = bytes.substr(offset, part_size);
      auto packed = speech::release::pack_slice(slice);
      Part part{speech::release::part_name(position, i),
                offset,
                slice.size(),
                std::move(packed.sha256),
                packed.gzip.size(),
                std::move(packed.packed_sha256),
                std::nullopt};
      // Read the packed size before the next statement moves the bytes away.
      made.manifest.packed += packed.gzip.size();
      made.parts[fmt::format("/speech/{}/{}", set, part.name)] = std::move(packed.gzip);
      entry.parts.push_back(std::move(part));
    }
    made.manifest.size += file.size;
    made.manifest.files.push_back(std::move(entry));
    made.contents[file.path] = std::move(bytes);
  }
  return made;
}

Manifest with_release_digests(Manifest manifest) {
  for (auto& file : manifest.files) {
    if (file.sha256.empty()) {
      file.sha256 = sha256_hex(file.path);
    }
    for (auto& part : file.parts) {
      if (part.sha256.empty()) {
        // A lone part spans the whole file, so both digests must agree; this relies on the file's
        // digest having been filled in above.
        part.sha256 = file.parts.size() == 1 ? file.sha256 : sha256_hex(file.path + part.name);
      }
      if (part.packed_sha256.empty()) {
        part.packed_sha256 = sha256_hex("packed " + file.path + part.name);
      }
    }
  }
  return manifest;
}

void serve(SpeechSite& site, const TestSet& set) {
  for (const auto& [path, bytes] : set.parts) {
    site.put(path, {bytes});
  }
}

void lay_out(const TestSet& set, const fs::path& folder) {
  for (const auto& [path, bytes] : set.contents) {
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary) << bytes;
  }
}

} // namespace lanternix::testing
